// Every exception and every interrupt path through the boot monitor, on the
// small image tests/arm/exceptions.S: the handler is entered in the right
// mode, on that mode's stack, with the interrupted registers untouched and
// the architecture's link register and SPSR; after its return the
// interrupted code finds its registers, flags and mode as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "board/board.h"
#include "cpu/cpu.h"
#include "debug/trace.h"
#include "devices/clock_power.h"
#include "devices/intc.h"
#include "devices/watchdog.h"
#include "test_folder.h"
#include "testing/target.h"

namespace nerk {
namespace {

const std::string kImage = std::string(NERK_ARM_TEST_DIR) + "/exceptions.elf";

// The monitor's mode stacks.
constexpr uint32_t kUndStack = 0x0c7fff00, kAbtStack = 0x0c7ffb00, kFiqStack = 0x0c7ff700;
constexpr uint32_t kIrqStack = 0x0c7ff300, kSvcStack = 0x0c7fe300;
constexpr uint32_t kUnmapped = 0x20000000;
// Slots as the image numbers them.
constexpr uint32_t kSlotUndef = 1, kSlotSwi = 2, kSlotPabort = 3, kSlotDabort = 4, kSlotIrq = 6,
                   kSlotFiq = 7;
constexpr uint32_t kSlotBit0 = 0x20;

constexpr uint32_t pattern(int n) {
    return 0x11u * (n + 1);
}

struct Seen {
    std::array<uint32_t, 13> regs;
    uint32_t sp, lr, cpsr, spsr, slot, extra;
};

struct After {
    std::array<uint32_t, 13> regs;
    uint32_t sp, cpsr;
};

class ExceptionsTest : public ::testing::Test {
  protected:
    void SetUp() override { t.call("install_handlers"); }

    Seen seen() {
        Seen s;
        uint32_t at = t.symbol("seen");
        for (auto& r : s.regs) r = t.read32(at), at += 4;
        for (uint32_t* f : {&s.sp, &s.lr, &s.cpsr, &s.spsr, &s.slot, &s.extra})
            *f = t.read32(at), at += 4;
        return s;
    }
    After after() {
        After a;
        uint32_t at = t.symbol("after");
        for (auto& r : a.regs) r = t.read32(at), at += 4;
        a.sp = t.read32(at);
        a.cpsr = t.read32(at + 4);
        return a;
    }
    uint32_t handled() { return t.read32(t.symbol("handled")); }

    // The interrupted code's view after the return: every register as it was.
    void expect_restored(uint32_t sp_expected) {
        After a = after();
        for (int n = 0; n < 13; ++n)
            EXPECT_EQ(a.regs[n], pattern(n)) << "r" << n << " after the return";
        EXPECT_EQ(a.sp, sp_expected);
        EXPECT_EQ(a.cpsr & Cpu::kModeMask, static_cast<uint32_t>(CpuMode::Supervisor));
    }

    Target t{kImage};
};

struct SyncCase {
    const char* function;
    const char* instruction;  // symbol of the excepting instruction; null: the fetch address
    CpuMode mode;
    uint32_t lr_offset;
    uint32_t slot;
    uint32_t stack;   // the mode's sp at entry
    int changed_reg;  // a register the test code set to kUnmapped before the exception, or -1
    const char* logged;
};

// The functions push r4-r11 and lr (9 words) before setting up the pattern.
constexpr uint32_t kCallerSp = kSvcStack - 36;

TEST_F(ExceptionsTest, SynchronousExceptionsEnterTheirModeThroughTheirSlotAndReturn) {
    const SyncCase cases[] = {
        {"do_undef", "undef_insn", CpuMode::Undefined, 4, kSlotUndef, kUndStack, -1,
         "undefined instruction"},
        {"do_swi", "swi_insn", CpuMode::Supervisor, 4, kSlotSwi, kCallerSp, -1, nullptr},
        {"do_dabort", "dabort_insn", CpuMode::Abort, 8, kSlotDabort, kAbtStack, 12, "data abort"},
        {"do_pabort", nullptr, CpuMode::Abort, 4, kSlotPabort, kAbtStack, 0, "prefetch abort"},
    };
    uint32_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        t.call(c.function);
        Seen s = seen();
        EXPECT_EQ(handled(), ++count);
        EXPECT_EQ(s.slot, c.slot);
        EXPECT_EQ(s.cpsr & Cpu::kModeMask, static_cast<uint32_t>(c.mode));
        EXPECT_TRUE(s.cpsr & Cpu::kCpsrI);
        EXPECT_FALSE(s.cpsr & Cpu::kCpsrT);
        EXPECT_EQ(s.spsr & 0xff, 0xd3u)
            << "SPSR: the caller's SVC mode, IRQ and FIQ off as the monitor left them";
        uint32_t where = c.instruction ? t.symbol(c.instruction) : kUnmapped;
        EXPECT_EQ(s.lr, where + c.lr_offset);
        EXPECT_EQ(s.sp, c.stack);
        for (int n = 0; n < 13; ++n)
            EXPECT_EQ(s.regs[n], n == c.changed_reg ? kUnmapped : pattern(n))
                << "r" << n << " in the handler";
        expect_restored(kCallerSp);
        if (c.logged) {
            EXPECT_TRUE(t.board().diag().contains(c.logged)) << c.logged;
        }
    }
}

TEST_F(ExceptionsTest, SwiHandlerSeesItsNumber) {
    t.call("do_swi");
    EXPECT_EQ(seen().extra, 0x42u);
}

TEST_F(ExceptionsTest, WriteToRomIsIgnoredAndLogged) {
    uint32_t before = t.read32(0x200);
    t.call("do_rom_write");
    EXPECT_EQ(t.read32(0x200), before);
    EXPECT_EQ(handled(), 0u);
    expect_restored(kCallerSp);
    EXPECT_TRUE(t.board().diag().contains("write to ROM at 0x00000200"));
}

TEST_F(ExceptionsTest, RegisterHoleReadsZeroAndIsLoggedAtTheReadingInstruction) {
    EXPECT_EQ(t.call("read_hole"), 0u);
    const std::string site =
        "pc " + hex32(t.symbol("hole_insn")) + ": read of 0x01c10000: no special register";
    EXPECT_TRUE(t.board().diag().contains(site)) << site;
}

TEST_F(ExceptionsTest, MisusedRegistersAreLoggedOncePerSiteWithPcAndName) {
    constexpr uint32_t kIntc = 0x01e00000, kClkcon = 0x01d80004, kAdccon = 0x01d40000;
    constexpr uint32_t kClkconAdc = 1u << 12;
    const struct {
        bool store;
        uint32_t address, value;
        const char* says;
    } cases[] = {
        {true, kIntc + 0x04, 1, "write of 0x00000001 to read-only INTPND (ignored)"},
        {false, kIntc + 0x24, 0, "read of write-only I_ISPC"},
        {false, kIntc + 0x28, 0, "read of unmodelled register INTC + 0x00000028"},
        {true, kIntc + 0x30, 5, "write of 0x00000005 to unmodelled register INTC + 0x00000030"},
        {false, kAdccon, 0, "read of ADCCON while the ADC clock is off"},
        {false, 0x01c10000, 0, "read of 0x01c10000: no special register there"},
        {true, 0x02000000, 3, "write of 0x00000003 to 0x02000000: no bank 1 device there"},
        {false, kUnmapped, 0, "data abort: read of unmapped address 0x20000000"},
        {true, 0x08000000, 0, "data abort: write to unmapped address 0x08000000"},
    };
    const uint32_t clkcon = t.board().clock_power().peek(0x4);
    t.call("store_word", {kClkcon, clkcon & ~kClkconAdc});
    for (const auto& c : cases) {
        const std::string site =
            "pc " + hex32(t.symbol(c.store ? "store_insn" : "load_insn")) + ": " + c.says;
        for (int pass = 0; pass < 2; ++pass)
            t.call(c.store ? "store_word" : "load_word", {c.address, c.value});
        const auto& reports = t.board().diag().reports();
        EXPECT_EQ(
            std::count_if(reports.begin(), reports.end(),
                          [&](const std::string& r) { return r.find(site) != std::string::npos; }),
            1)
            << site;
    }
    t.call("store_word", {kClkcon, clkcon});
    EXPECT_EQ(t.call("load_word", {kAdccon}), 0x20u) << "ADCCON answers again (asleep)";
}

struct InterruptCase {
    const char* name;
    uint32_t intcon;  // F [0] FIQ off, I [1] IRQ off, V [2] non-vectored
    uint32_t intmod;
    int bit;
    uint32_t slot;
    CpuMode mode;
    uint32_t stack;
};

TEST_F(ExceptionsTest, InterruptsComeThroughTheirVectorOrTheCommonSlot) {
    const InterruptCase cases[] = {
        {"vectored TIMER4", 0x1, 0, Intc::kTimer4, kSlotBit0 + 9, CpuMode::Irq, kIrqStack},
        {"vectored EINT0", 0x1, 0, 25, kSlotBit0 + 25, CpuMode::Irq, kIrqStack},
        {"vectored ADC", 0x1, 0, 0, kSlotBit0 + 0, CpuMode::Irq, kIrqStack},
        {"vectored TICK", 0x1, 0, 20, kSlotBit0 + 20, CpuMode::Irq, kIrqStack},
        {"non-vectored TIMER4", 0x5, 0, 9, kSlotIrq, CpuMode::Irq, kIrqStack},
        {"FIQ", 0x4, 1u << 9, 9, kSlotFiq, CpuMode::Fiq, kFiqStack},
    };
    uint32_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.call("setup_intc", {c.intcon, c.intmod});
        // Requested while the core runs with IRQ and FIQ disabled: nothing happens
        // until spin enables them.
        t.board().intc().request(c.bit);
        t.call("install_handlers");
        EXPECT_EQ(handled(), count);
        t.call("spin", {5000});
        Seen s = seen();
        EXPECT_EQ(handled(), ++count);
        EXPECT_EQ(s.slot, c.slot);
        EXPECT_EQ(s.cpsr & Cpu::kModeMask, static_cast<uint32_t>(c.mode));
        EXPECT_TRUE(s.cpsr & Cpu::kCpsrI);
        EXPECT_EQ((s.cpsr & Cpu::kCpsrF) != 0, c.mode == CpuMode::Fiq);
        EXPECT_EQ(s.spsr & 0xff, 0x13u) << "SPSR: SVC with IRQ and FIQ on, as spin runs";
        EXPECT_EQ(s.sp, c.stack);
        EXPECT_EQ(s.extra, 1u << c.bit);
        EXPECT_EQ(t.board().intc().pending() & (1u << c.bit), 0u) << "acknowledged";
        // spin pushed r4-r11, lr and the CPSR.
        expect_restored(kSvcStack - 40);
    }
}

// The trace names an FIQ's source as it does an IRQ's.
TEST_F(ExceptionsTest, TheTraceNamesAnFiqsSource) {
    DebugOptions options;
    options.trace_file = test_folder() + "fiq-trace.txt";
    options.trace.interrupts = true;
    std::string why;
    std::unique_ptr<Trace> trace = Trace::open(t.board(), options, &why);
    ASSERT_TRUE(trace) << why;
    t.call("setup_intc", {0x4, 1u << Intc::kTimer4});
    t.board().intc().request(Intc::kTimer4);
    t.call("install_handlers");
    t.call("spin", {5000});
    ASSERT_TRUE(trace->close(&why)) << why;
    std::ifstream in(options.trace_file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("fiq TIMER4 taken at "), std::string::npos) << text;
    EXPECT_NE(text.find("fiq TIMER4 return to "), std::string::npos) << text;
}

TEST_F(ExceptionsTest, InterruptDuringTheLoopSeesItsRegistersAndTheLoopFinishes) {
    t.call("setup_intc", {0x1, 0});
    t.board().clock().schedule_in(us(20), [&] { t.board().intc().request(Intc::kTimer4); });
    t.call("spin", {20000});
    EXPECT_EQ(handled(), 1u);
    Seen s = seen();
    EXPECT_EQ(s.slot, kSlotBit0 + 9);
    for (int n = 0; n < 13; ++n) EXPECT_EQ(s.regs[n], pattern(n)) << "r" << n << " in the handler";
    expect_restored(kSvcStack - 40);
}

TEST(MonitorTest, EmptySlotFailsTheCallClearly) {
    Target t(kImage);
    try {
        t.call("do_swi");
        FAIL() << "the call returned";
    } catch (const TargetError& e) {
        EXPECT_NE(std::string(e.what()).find("no handler"), std::string::npos) << e.what();
    }
}

TEST(MonitorTest, BootsWithWatchdogOffAndEveryModeStack) {
    Target t(kImage);
    Cpu& cpu = t.board().cpu();
    EXPECT_EQ(cpu.cpsr() & 0xff, 0xd3u);  // SVC, IRQ and FIQ off
    EXPECT_EQ(cpu.reg(13), kSvcStack);
    EXPECT_EQ(cpu.banked(CpuMode::Irq, 13), kIrqStack);
    EXPECT_EQ(cpu.banked(CpuMode::Fiq, 13), kFiqStack);
    EXPECT_EQ(cpu.banked(CpuMode::Abort, 13), kAbtStack);
    EXPECT_EQ(cpu.banked(CpuMode::Undefined, 13), kUndStack);
    EXPECT_LT(cpu.banked(CpuMode::System, 13), kSvcStack);
    EXPECT_EQ(t.board().watchdog().peek(0x0) & (1u << 5), 0u);
}

TEST(TargetTest, BadCallsFailClearly) {
    Target t(kImage);
    EXPECT_THROW(t.call("no_such_function"), TargetError);
    EXPECT_THROW(t.call("spin", {1, 2, 3, 4, 5}), TargetError);
    try {
        t.call("_start", {}, 10000);  // a loop that never returns
        FAIL() << "the call returned";
    } catch (const TargetError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("no return within 10000 cycles"), std::string::npos) << what;
        EXPECT_NE(what.find("_start"), std::string::npos) << what;
    }
    // The target still works after a failed call.
    t.call("install_handlers");
    t.call("do_swi");
    EXPECT_EQ(t.read32(t.symbol("handled")), 1u);
}

}  // namespace
}  // namespace nerk
