// The translator against the interpreter on random ARMv4T loops.
//
// A stream is a loop of random instructions (data processing of every
// opcode, condition and operand form, the S bit; LDR, STR, LDRB, STRB with
// every addressing mode into a data window and a device window; multiplies,
// halfword and block transfers, MRS and MSR; forward branches over a few),
// run on two cores from the same start: the interpreter and the translator.
// A clock event raises the IRQ line now and then (its handler returns at
// once), a device write schedules another, and a device read gives the time
// it is made at, so that the two agree only when every instruction takes its
// cycles, every access is made at its cycle and every interrupt is taken
// between the same two instructions. The run stops at random times; after
// each stop the registers of every mode, the cycles, the instructions, the
// memory and the device's log must be alike.
//   NERK_TRANSLATOR_STREAMS=5000   streams (300)
//   NERK_TRANSLATOR_STREAM=<seed>  that stream alone
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/line.h"
#include "core_state.h"
#include "cpu/arm7tdmi.h"

namespace nerk {
namespace {

constexpr uint32_t kCodeBase = 0x0, kCodeSize = 0x4000;
constexpr uint32_t kDataBase = 0x00100000, kDataSize = 0x1000;
constexpr uint32_t kDeviceBase = 0x01c00000, kDeviceSize = 0x1000;
constexpr uint32_t kLoopHead = 0x100;

constexpr Picos ns(uint64_t n) {
    return n * 1000;
}

// A device whose reads tell the time and whose writes are logged; a write at
// offset 0x10 raises the IRQ line a little later.
class Device : public IoRegion {
  public:
    Device(Clock& clock, Line& irq) : clock_(clock), irq_(irq) {}
    uint32_t io_read(uint32_t offset, unsigned) override {
        return static_cast<uint32_t>(clock_.now() / 1000) ^ offset;
    }
    void io_write(uint32_t offset, unsigned size, uint32_t value) override {
        log.push_back({clock_.now(), offset, size, value});
        if (offset == 0x10) clock_.schedule_in(ns(value & 0xff), [this] { irq_.set(true); });
    }
    struct Write {
        Picos when;
        uint32_t offset, size, value;
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> log;

  private:
    Clock& clock_;
    Line& irq_;
};

// One core with its own clock, memory, device and interrupt line.
struct Machine {
    explicit Machine(bool translate, uint32_t code_size = kCodeSize)
        : core(clock, diag), device(clock, irq) {
        clock.set_mclk_hz(64'000'000);
        if (translate) {
            EXPECT_TRUE(core.enable_translation());
        }
        data.assign(kDataSize, 0);
        code.assign(code_size, 0);
        core.map_memory(kDataBase, kDataSize, data.data(), true);
        core.map_memory(kCodeBase, code_size, code.data(), true);
        core.map_io(kDeviceBase, kDeviceSize, device);
        core.connect_irq(irq, [this] {
            irq.set(false);
            return 0x18u;
        });
    }
    void tick(Picos period) {
        clock.schedule_in(period, [this, period] {
            irq.set(true);
            tick(period);
        });
    }
    Clock clock;
    Diagnostics diag;
    Arm7tdmi core;
    Line irq;
    Device device;
    std::vector<uint8_t> data, code;
};

class Generator {
  public:
    explicit Generator(uint64_t seed) : g_(seed) {}
    uint32_t bits() { return static_cast<uint32_t>(g_() >> 16); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(g_() % n); }
    bool percent(unsigned p) { return below(100) < p; }

    // A destination: not the bases r7..r12 nor the pc.
    unsigned rd() {
        static constexpr unsigned kRegs[] = {0, 1, 2, 3, 4, 5, 6, 13, 14};
        return kRegs[below(9)];
    }
    unsigned any() { return below(15); }
    uint32_t cond() { return percent(60) ? 14u : below(15); }

    uint32_t data_processing() {
        const uint32_t op = below(16);
        const bool test = op >= 8 && op <= 11;
        const uint32_t s = test || percent(50) ? 1u : 0u;
        uint32_t insn =
            (cond() << 28) | (op << 21) | (s << 20) | (any() << 16) | ((test ? 0 : rd()) << 12);
        switch (below(3)) {
            case 0:  // a rotated immediate
                return insn | (1u << 25) | (below(16) << 8) | (bits() & 0xff);
            case 1:  // a register shifted by an immediate
                return insn | (below(32) << 7) | (below(4) << 5) | any();
            default: {  // a register shifted by a register
                static constexpr unsigned kAmounts[] = {0, 1, 2, 3, 4, 5, 6, 12};
                return insn | (kAmounts[below(8)] << 8) | (below(4) << 5) | (1u << 4) | any();
            }
        }
    }

    // LDR, STR, LDRB or STRB on a data base (r9..r11, moved back at the loop's
    // head) or on the device (r7, never written back).
    uint32_t single_transfer() {
        const bool device = percent(20);
        const unsigned rn = device ? 7 : 9 + below(3);
        const uint32_t pre = device || percent(50) ? 1 : 0;
        const uint32_t wb = device ? 0 : below(2);
        uint32_t insn = (cond() << 28) | (1u << 26) | (pre << 24) | (below(2) << 23) |
                        (below(2) << 22) | (wb << 21) | (below(2) << 20) | (rn << 16) |
                        (rd() << 12);
        if (device) return insn | (1u << 23) | (below(16) * 4);
        if (percent(50)) return insn | below(64);
        return insn | (1u << 25) | (below(3) << 7) | 12;  // r12, shifted left by 0..2
    }

    uint32_t other() {
        const uint32_t c = cond() << 28;
        switch (below(7)) {
            case 0:  // MUL or MLA
                return c | (below(2) << 21) | (below(2) << 20) | (rd() << 16) | (any() << 12) |
                       (any() << 8) | 0x90 | any();
            case 1:  // LDRH or STRH, immediate offset, on a data base
                return c | (1u << 24) | (1u << 23) | (1u << 22) | (below(2) << 20) |
                       ((9 + below(3)) << 16) | (rd() << 12) | 0xb0 | (below(16) & 0xe);
            case 2:  // MRS
                return c | 0x010f0000 | (rd() << 12);
            case 3:  // MSR CPSR_f
                return c | 0x0128f000 | rd();
            case 4:  // STMIA r9!, {r0-r3}
                return c | 0x08a9000f;
            case 5:  // LDMIA r10, {r0, r1, r4}
                return c | 0x089a0013;
            default:  // a device write that raises the IRQ line later
                return c | 0x05870010 | (rd() << 12);
        }
    }

  private:
    std::mt19937_64 g_;
};

// The loop at kLoopHead: the bases moved back, the body, the branch back.
std::vector<uint32_t> random_loop(Generator& g) {
    std::vector<uint32_t> code = {0xe1a09008, 0xe1a0a008, 0xe1a0b008};  // MOV r9-r11, r8
    const uint32_t length = 4 + g.below(28);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t kind = g.below(100);
        if (kind < 45) {
            code.push_back(g.data_processing());
        } else if (kind < 80) {
            code.push_back(g.single_transfer());
        } else if (kind < 92) {
            code.push_back(g.other());
        } else if (i + 4 < length) {  // a branch forward over one to three
            code.push_back((g.cond() << 28) | 0x0a000000 | g.below(3));
        }
    }
    const uint32_t back = kLoopHead - (kLoopHead + 4 * static_cast<uint32_t>(code.size()) + 8);
    code.push_back(0xea000000 | ((back >> 2) & 0xffffff));
    return code;
}

// "what: interpreter A translator B" when the two differ.
void compare_count(std::string& d, const char* what, uint64_t a, uint64_t b) {
    if (a == b) return;
    d += what;
    d += ": interpreter " + std::to_string(a);
    d += " translator " + std::to_string(b);
    d += "\n";
}

std::string compare(Machine& a, Machine& b) {
    std::string d =
        differences(capture(a.core, true), capture(b.core, true), "interpreter", "translator");
    compare_count(d, "cycles", a.core.cycles(), b.core.cycles());
    compare_count(d, "instructions", a.core.instructions(), b.core.instructions());
    if (a.data != b.data) d += "the data window differs\n";
    compare_count(d, "device writes", a.device.log.size(), b.device.log.size());
    if (a.device.log != b.device.log) d += "the device's writes differ\n";
    return d;
}

std::string describe_words(const std::vector<uint32_t>& words) {
    std::string text;
    for (uint32_t w : words) {
        text += ' ';
        text += hex32(w);
    }
    return text;
}

std::string run_stream(uint64_t seed) {
    Generator g(seed);
    Machine ours(false), translated(true);
    const std::vector<uint32_t> loop = random_loop(g);
    CoreState start;
    for (int n = 0; n < 15; ++n) start.r[n] = g.bits();
    start.r[7] = kDeviceBase;
    start.r[8] = kDataBase + 0x800;
    start.r[12] = g.below(16);
    start.r[15] = kLoopHead;
    start.cpsr = (g.bits() & 0xf0000000) | 0x13;  // SVC, IRQ enabled
    std::vector<uint32_t> data(kDataSize / 4);
    for (uint32_t& w : data) w = g.bits();
    const Picos period = ns(500 + g.below(20000));
    for (Machine* m : {&ours, &translated}) {
        std::memcpy(m->data.data(), data.data(), kDataSize);
        std::memcpy(m->code.data() + 0x18, "\x04\xf0\x5e\xe2", 4);  // SUBS pc, lr, #4
        std::memcpy(m->code.data() + kLoopHead, loop.data(), 4 * loop.size());
        m->core.invalidate_code(kCodeBase, kCodeSize);
        restore(m->core, start);
        m->tick(period);
    }
    const std::string listing = describe_words(loop);
    Picos at = 0;
    for (int stop = 0; stop < 60; ++stop) {
        at += ns(1 + g.below(20000));
        ours.core.run_until(at);
        translated.core.run_until(at);
        if (std::string d = compare(ours, translated); !d.empty()) {
            std::string report = "stream " + std::to_string(seed);
            report += ", stop " + std::to_string(stop);
            report += " at " + std::to_string(at) + " ps:\n" + d;
            report += "the loop:" + listing;
            report += "\nthis stream alone: NERK_TRANSLATOR_STREAM=" + std::to_string(seed) + "\n";
            return report;
        }
    }
    return "";
}

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

TEST(TranslatorDifferential, RandomLoopsRunAlikeOnBothCores) {
    if (const uint64_t only = env_number("NERK_TRANSLATOR_STREAM", 0)) {
        const std::string failure = run_stream(only);
        ASSERT_TRUE(failure.empty()) << failure;
        return;
    }
    const uint64_t streams = env_number("NERK_TRANSLATOR_STREAMS", 300);
    for (uint64_t seed = 1; seed <= streams; ++seed) {
        const std::string failure = run_stream(seed);
        ASSERT_TRUE(failure.empty()) << failure;
    }
}

// A small program written for one fault, run alike on both cores: its
// pieces of code, its registers at the start (r15 the entry, SVC mode), a
// change made from outside at `midway`, and the end of the run.
struct Program {
    const char* name;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> code;
    std::vector<std::pair<unsigned, uint32_t>> regs;
    unsigned hot = 8;  // the runs before a pc is translated
    uint32_t code_size = kCodeSize;
    Picos midway = 0;
    std::function<void(Arm7tdmi&)> change = nullptr;
    Picos end = ns(200'000);
};

std::string run_program(const Program& p) {
    Machine ours(false, p.code_size), translated(true, p.code_size);
    CoreState start;
    for (const auto& [n, v] : p.regs) start.r[n] = v;
    start.cpsr = 0xd3;  // SVC, interrupts off
    for (Machine* m : {&ours, &translated}) {
        for (const auto& [address, words] : p.code) {
            uint8_t* at = address >= kDataBase ? m->data.data() + (address - kDataBase)
                                               : m->code.data() + address;
            std::memcpy(at, words.data(), 4 * words.size());
        }
        m->core.invalidate_code(kCodeBase, p.code_size);
        restore(m->core, start);
        if (m == &translated) m->core.translator()->set_hot_threshold(p.hot);
        if (p.change) {
            m->core.run_until(p.midway);
            p.change(m->core);
        }
        m->core.run_until(p.end);
    }
    return compare(ours, translated);
}

// Code written by the program's own stores is run as written: in the block
// that stores, and where the translator made its blocks without the
// interpreter having run that page. Code at kDataBase is in SDRAM.
TEST(TranslatorDifferential, StoresIntoTranslatedCodeAreSeen) {
    const uint32_t add_two = 0xe2800002;  // ADD r0, r0, #2
    const Program programs[] = {
        // The loop at 0x100 runs 7 times (its count is shared with 0x40100's),
        // then a translated loop jumps to 0x40100, which is translated on its
        // first run and rewrites its own third instruction.
        {"a page that only ever ran translated",
         {{0x100, {0xe2577001, 0x1afffffd, 0xea00003c}},  // SUBS r7, #1; BNE 0x100; B 0x200
          {0x200, {0xe2544001, 0x01a0f006, 0xeafffffc}},  // SUBS r4, #1; MOVEQ pc, r6; B 0x200
          {0x40100, {0xe5832000, 0xe1a01001, 0xe2800001, 0xeafffffe}}},  // STR r2, [r3]; NOP;
                                                                         // ADD r0, #1; B .
         {{7, 7}, {4, 20}, {6, 0x40100}, {2, add_two}, {3, 0x40108}, {15, 0x100}},
         8,
         0x41000},
        // A loop in SDRAM that rewrites its own ADD on its last pass, after
        // the loop was translated.
        {"in the same block, in SDRAM",
         {{0x00100100,
           {0xe2544001, 0x05832000, 0xe1a01001, 0xe2800001, 0x1afffffa,
            0xeafffffe}}},  // SUBS r4, #1; STREQ r2, [r3]; NOP; ADD r0, #1; BNE 0x100100; B .
         {{4, 10}, {2, add_two}, {3, 0x0010010c}, {15, 0x00100100}}},
        // A loop through two pages; the memory is changed from outside
        // (as a debugger writes) elsewhere in the first page; then the loop
        // rewrites its ADD there.
        {"after a write elsewhere in its page",
         {{0x100, {0xe2800001, 0xea0003bd}},  // ADD r0, #1; B 0x1000
          {0x1000,
           {0xe2544001, 0x1afffc3d, 0xe5832000, 0xe3a03a02, 0xe3a04c01,
            0xeafffc39}}},  // SUBS r4, #1; BNE 0x100; STR r2, [r3]; MOV r3, #0x2000;
                            // MOV r4, #0x100; B 0x100
         {{4, 0x1000}, {2, add_two}, {3, 0x100}, {15, 0x100}},
         8,
         kCodeSize,
         ns(100'000),
         [](Arm7tdmi& core) { core.invalidate_code(0x800, 4); },
         ns(2'000'000)},
    };
    for (const Program& p : programs) {
        const std::string d = run_program(p);
        EXPECT_TRUE(d.empty()) << p.name << ":\n" << d;
    }
}

// The forms of LDM, STM, LDR and STR that the random loops leave out, and
// registers kept in host registers across a change of mode, each
// translated on its first run; a data abort's vector spins.
TEST(TranslatorDifferential, TransfersAndBankedRegistersRunAlike) {
    constexpr uint32_t kSpin = 0xeafffffe;  // B .
    const std::vector<std::pair<unsigned, uint32_t>> regs = {
        {0, 0x00100800}, {1, 0x00100803}, {2, 0x11},       {3, 0x22},        {4, 0x33},
        {5, 0x00100ff8}, {6, 0x00100ffe}, {8, 0x00100800}, {13, 0x00100900}, {15, 0x100}};
    const std::vector<uint32_t> cases[] = {
        {0xe8b80301, 0xe8a80101, 0xe8a00003},  // LDMIA r8!, {r0, r8, r9}; STMIA r8!, {r0, r8};
                                               // STMIA r0!, {r0, r1}
        {0xe8b1001c, 0xe921000c, 0xe5b1300c},  // unaligned: LDMIA r1!, {r2-r4};
                                               // STMDB r1!, {r2, r3}; LDR r3, [r1, #12]!
        {0xe998000f, 0xe818000f, 0xe9a80030, 0xe8280030},  // LDMIB, LDMDA r8, {r0-r3};
                                                           // STMIB, STMDA r8!, {r4, r5}
        {0xe4900004, 0xe5a11004, 0xe4d64001},              // LDR r0, [r0], #4; STR r1, [r1, #4]!;
                                                           // LDRB r4, [r6], #1
        {0xe895000f},  // LDMIA r5, {r0-r3}: past the memory's end
        {0xe885000f},  // STMIA r5, {r0-r3}: past the memory's end
        {0xe28dd001, 0xe28dd001, 0xe2899001, 0xe2899001, 0xe321f0d1,  // ADD r13, r9 twice;
         0xe28dd001, 0xe2899001, 0xe321f0d2, 0xe28dd001, 0xe2899001,  // MSR CPSR_c of FIQ,
         0xe321f0d3, 0xe28dd001, 0xe2899001, 0xe92d0300},             // IRQ, SVC, each with
                                                                      // ADD r13, r9; PUSH
    };
    for (const std::vector<uint32_t>& code : cases) {
        std::vector<uint32_t> with_end = code;
        with_end.push_back(kSpin);
        const Program p{"", {{0x10, {kSpin}}, {0x100, with_end}}, regs, 1};
        const std::string d = run_program(p);
        EXPECT_TRUE(d.empty()) << "the code at 0x100:" << describe_words(code) << "\n" << d;
    }
}

}  // namespace
}  // namespace nerk
