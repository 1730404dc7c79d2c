// System start-up on the model: the start-up report, the chip state sys_init
// leaves, the handler table, the fatal-error path of every default handler,
// and getmem.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "devices/intc.h"
#include "tests/firmware/bsp_support.h"

namespace nerk {
namespace {

using namespace bsp_test;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string kb_and_bytes(uint32_t bytes) {
    return std::to_string(bytes / 1024) + "KB (" + std::to_string(bytes) + " B";
}

// The compiler version that the image's .comment section names, as in
// "GCC: (...) 12.2.1 20221205".
std::string compiler_of(const char* elf_path) {
    std::ifstream in(elf_path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    static const std::regex version("GCC: \\([^)]*\\) ([0-9]+\\.[0-9]+\\.[0-9]+)");
    return std::regex_search(image, m, version) ? m[1].str() : "?";
}

std::string hex(uint32_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

TEST(SystemStartup, ReportMatchesTheImageLineByLine) {
    Target t(NERK_FIRMWARE_ELF);
    boot(t);
    const std::string& console = t.board().uart0().transcript();

    const uint32_t code_start = t.symbol("_code_start"), code_end = t.symbol("_code_end");
    const uint32_t data_start = t.symbol("_data_start"), data_end = t.symbol("_data_end");
    const uint32_t code_size = t.symbol("_code_size"), data_size = t.symbol("_data_size");
    const uint32_t total = t.symbol("_total_size");
    ASSERT_EQ(code_size, code_end - code_start);
    ASSERT_EQ(total, code_size + data_size);
    ASSERT_EQ(data_start, code_end);
    ASSERT_EQ(data_end, t.symbol("_image_end"));

    const std::string stars(43, '*');
    // Exact lines, or (between slashes) a pattern.
    const std::vector<std::string> expected = {
        stars,
        "",
        "Nerk Firmware 0.01",
        "Copyright (C) 2026 Equipo Nerk",
        "",
        "/Compilado: (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]? [0-9]{4} "
        "\\([0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\)/",
        "- Compilador ......... GCC " + compiler_of(NERK_FIRMWARE_ELF),
        "- Plataforma ......... Embest S3CEV40",
        "- CPU ................ S3C44B0X (ARM7TDMI)",
        "- Memoria ROM ........ 2 MB",
        "- Memoria RAM ........ 8 MB",
        "- Memoria Cache ...... desactivada",
        "- Reloj .............. 64 MHz",
        "",
        "Memoria total usada: " + kb_and_bytes(total) + ", " +
            std::to_string(uint64_t{total} * 100 / 0x800000) + "%)",
        "- Programa ........... " + kb_and_bytes(code_size) + ")",
        "    Dir. de inicio ... 0x" + hex(code_start),
        "    Dir. de fin ...... 0x" + hex(code_end - 1),
        "- Datos globales ..... " + kb_and_bytes(data_size) + ")",
        "    Dir. de inicio ... 0x" + hex(data_start),
        "    Dir. de fin ...... 0x" + hex(data_end - 1),
        stars,
    };
    const std::vector<std::string> got = lines_of(console);
    ASSERT_EQ(got.size(), expected.size()) << console;
    for (size_t i = 0; i < expected.size(); i++) {
        const std::string& e = expected[i];
        if (e.size() > 1 && e.front() == '/' && e.back() == '/') {
            EXPECT_TRUE(std::regex_match(got[i], std::regex(e.substr(1, e.size() - 2))))
                << "line " << i << ": " << got[i];
        } else {
            EXPECT_EQ(got[i], e) << "line " << i;
        }
    }
    EXPECT_EQ(console.back(), '\n');
    EXPECT_EQ(code_start, 0x0c100000u);
    EXPECT_EQ(t.symbol("main"), 0x0c100000u);
}

TEST(SystemStartup, LeavesTheChipAsEveryDriverAssumes) {
    Target t(NERK_FIRMWARE_ELF);
    boot(t);
    EXPECT_EQ(t.read32(t.symbol("mclk")), 64000000u);
    struct Case {
        const char* name;
        uint32_t addr, mask, value;
    };
    const Case cases[] = {
        {"WTCON", 0x01d30000, 0xffff, 0},
        {"INTMSK", 0x01e0000c, 0x07ffffff, 0x07ffffff},
        {"INTMOD", 0x01e00008, 0x03ffffff, 0},
        {"INTCON", 0x01e00000, 0x7, 1},
        {"PLLCON", 0x01d80000, 0xfffff, 0x38021},
        {"CLKSLOW", 0x01d80008, 0x3f, 8},
        {"CLKCON", 0x01d80004, 0x7fff, 0x7ff8},
        {"SYSCFG", 0x01c00000, 0xff, 0},
        {"PCONA", 0x01d20000, 0x3ff, 0xfe},
        {"PCONB", 0x01d20008, 0x7ff, 0x14f},
        {"PCONC", 0x01d20010, 0xffffffff, 0x5ff555ff},
        {"PUPC", 0x01d20018, 0xffff, 0x94fb},
        {"PCOND", 0x01d2001c, 0xffff, 0xaaaa},
        {"PUPD", 0x01d20024, 0xff, 0xff},
        {"PCONE", 0x01d20028, 0x3ffff, 0x255a9},
        {"PUPE", 0x01d20030, 0x1ff, 0x1ff},  // uart0_init then switches PE2's pull-up off
        {"PCONF", 0x01d20034, 0x3fffff, 0x251a},
        {"PUPF", 0x01d2003c, 0x1ff, 0x74},
        {"PCONG", 0x01d20040, 0xffff, 0xf5ff},
        {"PUPG", 0x01d20048, 0xff, 0x30},
        {"EXTINT", 0x01d20050, 0x77777777, 0x22000220},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(peek(t, c.addr) & c.mask, c.value) << c.name;
    }
    // IRQs taken, FIQs refused, supervisor mode.
    const uint32_t cpsr = t.cpsr();
    EXPECT_EQ(cpsr & 0x1f, 0x13u);
    EXPECT_EQ(cpsr & 0x80, 0u);
    EXPECT_EQ(cpsr & 0x40, 0x40u);
}

struct Slot {
    uint32_t addr;
    std::string handler;
};

// Every slot but pISR_RESET and the unnamed word, with its default handler.
const std::vector<Slot>& default_slots() {
    static const std::vector<Slot> slots = [] {
        std::vector<Slot> s = {{0x0c7fff04, "isr_UNDEF_dummy"},  {0x0c7fff08, "isr_SWI_dummy"},
                               {0x0c7fff0c, "isr_PABORT_dummy"}, {0x0c7fff10, "isr_DABORT_dummy"},
                               {0x0c7fff18, "isr_IRQ_dummy"},    {0x0c7fff1c, "isr_FIQ_dummy"}};
        const char* sources[] = {"ADC",    "RTC",    "UTXD1",  "UTXD0",  "SIO",      "IIC",
                                 "URXD1",  "URXD0",  "TIMER5", "TIMER4", "TIMER3",   "TIMER2",
                                 "TIMER1", "TIMER0", "UERR01", "WDT",    "BDMA1",    "BDMA0",
                                 "ZDMA1",  "ZDMA0",  "TICK",   "PB",     "ETHERNET", "TS",
                                 "KEYPAD", "USB"};
        for (uint32_t k = 0; k < 26; k++) {
            s.push_back({0x0c7fff20 + 4 * k, std::string("isr_") + sources[k] + "_dummy"});
        }
        return s;
    }();
    return slots;
}

TEST(SystemStartup, FillsEverySlotWithItsDefaultHandler) {
    Target t(NERK_FIRMWARE_ELF);
    t.write32(0x0c7fff00, 0x12345678);  // pISR_RESET
    t.write32(0x0c7fff14, 0x9abcdef0);  // the unnamed word
    boot(t);
    for (const Slot& s : default_slots()) {
        EXPECT_EQ(t.read32(s.addr), t.symbol(s.handler)) << s.handler;
    }
    EXPECT_EQ(t.read32(0x0c7fff00), 0x12345678u);
    EXPECT_EQ(t.read32(0x0c7fff14), 0x9abcdef0u);
}

// --- the fatal-error path ----------------------------------------------------

constexpr uint32_t kINTCON = 0x01e00000, kINTMOD = 0x01e00008, kINTMSK = 0x01e0000c;
constexpr uint32_t kUnmapped = 0x20000000;

// Makes the default handler of `slot` run; the fatal path never returns, so
// the call runs out of its budget.
void fire(Target& t, const Slot& slot, uint64_t budget) {
    const uint32_t index = (slot.addr - 0x0c7fff00) / 4;
    auto run = [&](uint32_t address, std::initializer_list<uint32_t> args) {
        EXPECT_THROW(t.call_address(address, args, budget, slot.handler), TargetError);
    };
    if (slot.addr >= 0x0c7fff20) {
        const int bit = static_cast<int>(index) - 8;
        // Some sources request by themselves once open (UTXD0): open it in
        // the routine that waits.
        t.board().intc().request(bit);
        run(routine(t, kPokeSpin), {kINTMSK, ~((1u << 26) | (1u << bit)) & 0x07ffffff});
        return;
    }
    switch (index) {
        case 1:
            run(routine(t, kUndefined), {});
            break;
        case 2:
            run(routine(t, kSwi), {});
            break;
        case 3:
            run(kUnmapped, {});
            break;
        case 4:
            run(routine(t, kLoadSpin), {kUnmapped});
            break;
        case 6:  // non-vectored: every IRQ through the IRQ slot
            poke(t, kINTCON, 0x5);
            poke(t, kINTMSK, ~((1u << 26) | 1u) & 0x07ffffff);
            t.board().intc().request(0);
            run(routine(t, kSpin), {});
            break;
        case 7:  // the ADC routed to FIQ, FIQs let in
            poke(t, kINTMOD, 1);
            poke(t, kINTCON, 0x0);
            poke(t, kINTMSK, ~((1u << 26) | 1u) & 0x07ffffff);
            t.board().intc().request(0);
            run(routine(t, kFiqOnSpin), {});
            break;
        default:
            FAIL() << "no way to fire " << slot.handler;
    }
}

class DefaultHandler : public ::testing::TestWithParam<size_t> {};

TEST_P(DefaultHandler, ReportsItsNameAndBlinksForEver) {
    const Slot& slot = default_slots()[GetParam()];
    Target t(NERK_FIRMWARE_ELF);
    boot(t);
    const size_t report_end = t.board().uart0().transcript().size();
    {
        IndicatorSampler sampler(t, ms(5));
        fire(t, slot, 40'000'000);
        EXPECT_TRUE(sampler.saw({0x70, true, true})) << "segments lit with both LEDs";
        EXPECT_TRUE(sampler.saw({0xff, false, false})) << "all dark";
    }
    EXPECT_EQ(t.board().uart0().transcript().substr(report_end),
              std::string("\n\n*** ERROR FATAL: ejecutando ") + slot.handler);
}

INSTANTIATE_TEST_SUITE_P(AllSlots, DefaultHandler, ::testing::Range<size_t>(0, 32),
                         [](const auto& info) { return default_slots()[info.param].handler; });

// The core idles from the store that sets IDLE and, woken, goes on after it.
TEST(Sleep, IdlesTheCoreUntilAnInterrupt) {
    Target t(NERK_FIRMWARE_ELF);
    boot(t);
    const uint32_t counter = kDataArea;
    t.call("timer0_open_ms", {counting_handler(t, counter, 1u << 13), 50, 0});
    const Picos start = t.board().clock().now();
    t.call("sleep");
    const Picos slept = t.board().clock().now() - start;
    EXPECT_EQ(t.read32(counter), 1u);
    EXPECT_GT(slept, ms(49));
    EXPECT_LT(slept, ms(51));
    EXPECT_EQ(peek(t, 0x01d80004) & 0x4, 0u) << "IDLE left";
}

// --- getmem ------------------------------------------------------------------

TEST(Getmem, HandsOutAlignedBlocksBelowTheHandlerTable) {
    Target t(NERK_FIRMWARE_ELF);
    const uint32_t heap_base = t.symbol("heap_base");
    const uint32_t image_end = t.symbol("_image_end");
    ASSERT_EQ(t.read32(heap_base), image_end);

    // Three one-byte blocks on an aligned heap: 4 apart; 0 bytes take nothing.
    const uint32_t first = t.call("getmem", {1});
    EXPECT_EQ(first, (image_end + 3) & ~3u);
    EXPECT_EQ(t.call("getmem", {1}), first + 4);
    EXPECT_EQ(t.call("getmem", {1}), first + 8);
    EXPECT_EQ(t.call("getmem", {0}), first + 12);
    EXPECT_EQ(t.call("getmem", {0}), first + 12);

    struct Case {
        uint32_t heap, nbytes, result, heap_after;
    };
    const Case cases[] = {
        {0x0c200001, 4, 0x0c200004, 0x0c200008},   // rounded up
        {0x0c7ffef0, 16, 0x0c7ffef0, 0x0c7fff00},  // up to the table
        {0x0c7ffef0, 17, 0, 0x0c7ffef0},           // would reach into it
        {0x0c7ffefd, 1, 0, 0x0c7ffefd},            // rounded up, it would
        {0x0c7fff00, 0, 0x0c7fff00, 0x0c7fff00},   // nothing taken
        {0x0c200000, 0xffffffff, 0, 0x0c200000},   // no wrap-around
    };
    for (const Case& c : cases) {
        t.write32(heap_base, c.heap);
        EXPECT_EQ(t.call("getmem", {c.nbytes}), c.result) << std::hex << c.heap << " " << c.nbytes;
        EXPECT_EQ(t.read32(heap_base), c.heap_after) << std::hex << c.heap << " " << c.nbytes;
    }
}

}  // namespace
}  // namespace nerk
