// The core's own branch coverage (Cpu::count_edges) and its write hooks.
//
// Counting: a ride of the firmware from power-on (the calibration, the
// entries, two pages, the wheel's and the timers' interrupts) gives the
// same counters, byte for byte, however the core runs it: interpreted,
// translated, or through its observed loop, and the same as the plain
// observer (EdgeCoverage) that states what is counted. The observer sees
// every pass of a polling loop, so it is held to the runs without the
// fast-forward; with it, the interpreter and the translator still agree.
//
// Write hooks: every store into the hooked bytes is heard, with its value
// and its instruction, and nothing stops, interpreted or translated.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/clock.h"
#include "core/diagnostics.h"
#include "cpu/arm7tdmi.h"
#include "profile/edge_coverage.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"
#include "test_folder.h"

namespace nerk {
namespace {

constexpr const char* kRide = R"(name: edge counting ride
steps:
  - wait-text: {text: "Pulse la esquina superior izquierda:", x: 10, y: 216, timeout: 3s}
  - touch: {x: 1, y: 1, hold: 150ms}
  - wait-text: {text: "Pulse la esquina inferior derecha:", x: 10, y: 216, timeout: 3s}
  - touch: {x: 318, y: 238, hold: 150ms}
  - wait-text: {text: "Pulse sobre la cruz:", x: 10, y: 216, timeout: 3s}
  - touch: {x: 160, y: 120, hold: 150ms}
  - wait-text: {text: "Introduzca la hora inicial", x: 20, y: 16, timeout: 3s}
  - type: "1200010615"
  - key: F
  - wait-text: {text: "Introduzca radio de la rueda", x: 20, y: 16, timeout: 2s}
  - type: "35"
  - key: F
  - wait-text: {text: "Introduzca su peso", x: 20, y: 16, timeout: 2s}
  - type: "075"
  - key: F
  - wait-text: {text: "HORA", x: 210, y: 120, size: 2, timeout: 2s}
  - button: {button: right, hold: 300ms}
  - touch: {x: 160, y: 120}
  - key: C
  - wait: 300ms
)";

enum class Way { Interpreted, Translated, Observed, Observer };

struct Ran {
    std::vector<uint8_t> counters;
    uint64_t instructions = 0;
};

// Watches every instruction and does nothing: the core's observed loop.
struct Idle : CpuObserver {};

Ran ride(Way way, bool fast_forward) {
    Board board(NERK_MONITOR_BIN,
                way == Way::Interpreted ? CpuKind::Arm7tdmi : CpuKind::Translator);
    board.load_elf(NERK_FIRMWARE_ELF);
    board.load_backgrounds(NERK_ASSETS_DIR);
    Cpu& cpu = board.cpu();
    cpu.set_fast_forward(fast_forward);
    Ran ran;
    ran.counters.assign(1 << 16, 0);
    const uint32_t begin = board.symbols().find("_code_start")->address;
    const uint32_t end = board.symbols().find("_code_end")->address;
    EdgeCoverage observer(cpu, ran.counters.data(), ran.counters.size(), begin, end);
    Idle idle;
    if (way == Way::Observer) {
        cpu.add_observer(observer, Cpu::kInstructions | Cpu::kExceptions);
    } else {
        EXPECT_TRUE(cpu.count_edges(ran.counters.data(), ran.counters.size(), begin, end));
        if (way == Way::Observed) cpu.add_observer(idle, Cpu::kInstructions);
    }
    ScenarioError error;
    const auto scenario = parse_scenario(kRide, ".", "the edge counting ride", &error);
    EXPECT_TRUE(scenario) << error.what();
    if (!scenario) return ran;
    RunnerOptions options;
    options.out_dir = test_folder();
    const ScenarioOutcome outcome = ScenarioRunner(board, *scenario, options).run();
    EXPECT_TRUE(outcome.passed) << outcome.failure;
    cpu.remove_observer(observer);
    cpu.remove_observer(idle);
    cpu.count_edges(nullptr, 0, 0, 0);
    ran.instructions = cpu.instructions();
    return ran;
}

size_t reached(const std::vector<uint8_t>& counters) {
    size_t n = 0;
    for (uint8_t c : counters) n += c != 0;
    return n;
}

// The first counter that differs, for the message.
std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "counter " + std::to_string(i) + ": " + std::to_string(a[i]) + " against " +
                   std::to_string(b[i]);
    return "none";
}

TEST(EdgeCounting, EveryWayOfRunningCountsWhatTheObserverCounts) {
    const Ran reference = ride(Way::Observer, false);
    EXPECT_GT(reached(reference.counters), 1000u);
    for (Way way : {Way::Interpreted, Way::Translated, Way::Observed}) {
        SCOPED_TRACE(way == Way::Interpreted  ? "interpreted"
                     : way == Way::Translated ? "translated"
                                              : "observed");
        const Ran ran = ride(way, false);
        EXPECT_EQ(ran.instructions, reference.instructions);
        EXPECT_TRUE(ran.counters == reference.counters)
            << first_difference(ran.counters, reference.counters);
    }
}

TEST(EdgeCounting, InterpreterAndTranslatorAgreeWithTheFastForward) {
    const Ran interpreted = ride(Way::Interpreted, true);
    const Ran translated = ride(Way::Translated, true);
    EXPECT_EQ(translated.instructions, interpreted.instructions);
    EXPECT_GT(reached(interpreted.counters), 1000u);
    EXPECT_TRUE(translated.counters == interpreted.counters)
        << first_difference(translated.counters, interpreted.counters);
}

// --- write hooks --------------------------------------------------------------------------

constexpr uint32_t kCode = 0x1000, kData = 0x00100000;

struct Heard : CpuObserver {
    explicit Heard(const Cpu& cpu) : cpu(cpu) {}
    const Cpu& cpu;
    struct Write {
        uint32_t address, size, value, pc;
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> writes;
    void on_write(uint32_t address, unsigned size, uint32_t value) override {
        writes.push_back({address, size, value, cpu.current_pc()});
    }
};

TEST(WriteHooks, EveryStoreIntoTheHookedBytesIsHeardAndNothingStops) {
    // r1 from 40 down to 1: STRB into the hooked byte, STR beside it in the
    // same page, STMIA over it, STRH over the byte after it.
    const uint32_t program[] = {
        0xe3a00601,  //        mov   r0, #0x100000
        0xe3a01028,  //        mov   r1, #40
        0xe3a02007,  //        mov   r2, #7
        0xe5c01001,  // loop:  strb  r1, [r0, #1]     heard
        0xe5801008,  //        str   r1, [r0, #8]     not
        0xe8800006,  //        stmia r0, {r1, r2}     heard: the word at r0
        0xe1c010b2,  //        strh  r1, [r0, #2]     not
        0xe2511001,  //        subs  r1, r1, #1
        0x1afffff9,  //        bne   loop
        0xeafffffe,  //        b     .
    };
    for (bool translated : {false, true}) {
        SCOPED_TRACE(translated ? "translated" : "interpreted");
        Clock clock;
        Diagnostics diag;
        Arm7tdmi core(clock, diag);
        if (translated) {
            ASSERT_TRUE(core.enable_translation());
        }
        std::vector<uint8_t> code(0x2000), data(0x1000);
        std::memcpy(code.data() + kCode, program, sizeof program);
        core.map_memory(0, static_cast<uint32_t>(code.size()), code.data(), true);
        core.map_memory(kData, static_cast<uint32_t>(data.size()), data.data(), true);
        Heard heard(core);
        core.add_write_hook(kData + 1, 1, heard);
        core.set_cpsr(0x13 | Cpu::kCpsrI | Cpu::kCpsrF);
        core.set_pc(kCode);
        EXPECT_EQ(core.run_until(ms(1)), Cpu::Exit::TimeReached);
        std::vector<Heard::Write> expected;
        for (uint32_t r1 = 40; r1 >= 1; --r1) {
            expected.push_back({kData + 1, 1, r1, kCode + 12});
            expected.push_back({kData, 4, r1, kCode + 20});
        }
        EXPECT_EQ(heard.writes, expected);
        EXPECT_EQ(data[0], 1);  // the stores were made
        EXPECT_EQ(data[8], 1);
        core.remove_observer(heard);
        heard.writes.clear();
        core.set_pc(kCode);
        core.run_until(ms(2));
        EXPECT_TRUE(heard.writes.empty());
    }
}

}  // namespace
}  // namespace nerk
