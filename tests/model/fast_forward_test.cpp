// The core's ways of going faster change nothing of a run: the firmware from
// power-on through the calibration's first touch, the wheel emulator's
// timers running, gives the same cycles, instructions, registers, memory,
// console and screen whether polling loops are fast-forwarded and steady
// registers remembered or not, and whether the core runs chained or through
// its observed loop; a code hook, even on a polled loop's head, changes
// nothing either and hears every pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "board/board.h"
#include "cpu/arm7tdmi.h"
#include "devices/lcd_controller.h"
#include "devices/uart.h"
#include "scenario/input_events.h"
#include "testing/target.h"

namespace nerk {
namespace {

struct Outcome {
    uint64_t cycles, instructions;
    Picos now;
    std::array<uint32_t, 16> regs;
    uint32_t cpsr;
    uint64_t ram_hash;
    std::string console;
    std::vector<uint8_t> screen;
    bool operator==(const Outcome&) const = default;
};

struct Watching : CpuObserver {
    uint64_t seen = 0, seen_at_hook = 0, hooked = 0;
    uint32_t hook = 0;
    std::map<uint32_t, uint64_t> runs;  // by address
    void on_instruction(uint32_t pc, uint32_t, bool) override {
        ++seen;
        seen_at_hook += pc == hook;
        ++runs[pc];
    }
    void on_code_hook(uint32_t pc) override { hooked += pc == hook; }
};

// The instruction run most often: one of the calibration's pen-line poll.
uint32_t hottest = 0;

// FNV-1a over the SDRAM.
uint64_t hash(const uint8_t* bytes, size_t size) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h;
}

Outcome run(bool fast_forward, bool observed, uint64_t* skipped = nullptr,
            uint64_t* hooked = nullptr) {
    Board board;
    board.load_elf(NERK_FIRMWARE_ELF);
    board.load_backgrounds(NERK_ASSETS_DIR);
    board.cpu().set_fast_forward(fast_forward);
    Watching watching;
    watching.hook = hottest;
    if (observed) board.cpu().add_observer(watching, Cpu::kInstructions);
    if (hooked) board.cpu().add_code_hook(watching.hook, watching);
    // The calibration screen, a touch on its first corner held 150 ms, the
    // second prompt.
    board.run_until(ms(1500));
    apply(board, InputEvent::touch_press(board.clock().now(), 1, 1));
    board.run_until(ms(1650));
    apply(board, InputEvent::touch_release(board.clock().now()));
    const RunResult r = board.run_until(ms(3500));
    EXPECT_TRUE(r.ok()) << r.reason;
    if (observed) {
        EXPECT_EQ(watching.seen, board.cpu().instructions());
        hottest =
            std::max_element(watching.runs.begin(), watching.runs.end(), [](auto& a, auto& b) {
                return a.second < b.second;
            })->first;
    }
    if (hooked) *hooked = watching.hooked;
    if (hooked && observed) {
        EXPECT_EQ(watching.hooked, watching.seen_at_hook);
    }
    if (skipped) *skipped = dynamic_cast<Arm7tdmi&>(board.cpu()).skipped_instructions();
    Outcome o{
        board.cpu().cycles(), board.cpu().instructions(), board.clock().now(), {}, 0, 0, "", {}};
    for (int n = 0; n < 16; ++n) o.regs[n] = board.cpu().reg(n);
    o.cpsr = board.cpu().cpsr();
    o.ram_hash = hash(board.ram(), Board::kRamSize);
    o.console = board.uart0().transcript();
    o.screen = board.lcd().frame().grey;
    return o;
}

TEST(FastPaths, ChangeNothingInTheRun) {
    uint64_t skipped = 0;
    const Outcome fast = run(true, false, &skipped);
    EXPECT_GT(skipped, fast.instructions / 2) << "the calibration's polling was not skipped";
    EXPECT_NE(fast.console.find("S3C44B0X"), std::string::npos);
    EXPECT_TRUE(run(false, false) == fast) << "without fast-forwarding";
    EXPECT_TRUE(run(true, true) == fast) << "through the observed loop";

    uint64_t hooked = 0, hooked_observed = 0;
    EXPECT_TRUE(run(true, false, nullptr, &hooked) == fast) << "with a code hook";
    EXPECT_TRUE(run(true, true, nullptr, &hooked_observed) == fast) << "hooked, observed";
    EXPECT_GT(hooked, 1000u) << "the poll's passes";
    EXPECT_EQ(hooked, hooked_observed);
}

// The firmware's delay loop counts a word on the stack down: run at once
// or pass by pass, across slices that end inside passes, it takes the same
// cycles and leaves the same registers, flags and count.
TEST(FastPaths, ADelayLoopCountsDownAlike) {
    struct Delay {
        uint64_t cycles, instructions, skipped;
        std::array<uint32_t, 16> regs;
        uint32_t cpsr, count;
    };
    auto delay = [](bool fast_forward) {
        Target t(NERK_FIRMWARE_ELF);
        t.board().cpu().set_fast_forward(fast_forward);
        const uint64_t before = t.board().cpu().instructions();
        t.call("delay_loop", {300'000}, UINT64_C(1) << 32);
        Delay d{t.last_call_cycles(),
                t.board().cpu().instructions() - before,
                dynamic_cast<Arm7tdmi&>(t.board().cpu()).skipped_instructions(),
                {},
                t.cpsr(),
                0};
        for (int n = 0; n < 16; ++n) d.regs[n] = t.reg(n);
        d.count = t.read32(d.regs[13] - 4);  // the counter's slot, below the popped frame
        return d;
    };
    const Delay fast = delay(true), slow = delay(false);
    EXPECT_GT(fast.skipped, fast.instructions * 9 / 10);
    EXPECT_EQ(slow.skipped, 0u);
    EXPECT_EQ(fast.cycles, slow.cycles);
    EXPECT_EQ(fast.instructions, slow.instructions);
    EXPECT_EQ(fast.regs, slow.regs);
    EXPECT_EQ(fast.cpsr, slow.cpsr);
    EXPECT_EQ(fast.count, 0u);
    EXPECT_GT(fast.cycles, 300'000u * 6);
}

}  // namespace
}  // namespace nerk
