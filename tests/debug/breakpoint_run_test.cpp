// Breakpoints change nothing of a run: stopping at them again and again, in
// a called function and in a polling loop that the core otherwise skips
// through to the next event, ends where a run without them ends, cycle for
// cycle.
#include <gtest/gtest.h>

#include <map>

#include "board/board.h"

namespace nerk {
namespace {

constexpr Picos kEnd = ms(1500);

// How often each instruction of one function runs.
struct Counter : CpuObserver {
    uint32_t begin = 0, size = 0;
    std::map<uint32_t, uint64_t> runs;
    void on_instruction(uint32_t pc, uint32_t, bool) override {
        if (pc - begin < size) ++runs[pc];
    }
};

// The calibration screen's busiest instruction: the head of its wait for a touch.
uint32_t busiest_in(const std::string& function) {
    Board board;
    board.load_elf(NERK_FIRMWARE_ELF);
    const auto f = board.symbols().find(function);
    Counter counter;
    counter.begin = f->address;
    counter.size = f->size;
    board.cpu().add_observer(counter, Cpu::kInstructions);
    board.run_until(kEnd);
    uint32_t best = 0;
    uint64_t most = 0;
    for (auto [pc, n] : counter.runs)
        if (n > most) best = pc, most = n;
    return best;
}

TEST(Breakpoints, ARunThatStopsAtThemEndsAsOneWithout) {
    Board plain;
    plain.load_elf(NERK_FIRMWARE_ELF);
    ASSERT_EQ(plain.run_until(kEnd).stop, RunResult::Stop::TimeReached);

    Board stopped;
    stopped.load_elf(NERK_FIRMWARE_ELF);
    const uint32_t polling = busiest_in("ts_calibrate");
    const uint32_t called = stopped.symbols().find("lcd_putchar")->address;
    stopped.cpu().set_breakpoint(called, true);
    stopped.cpu().set_breakpoint(polling, true);
    int at_polling = 0, at_called = 0;
    for (;;) {
        const RunResult r = stopped.run_until(kEnd);
        if (r.stop != RunResult::Stop::Debug) break;
        const uint32_t pc = stopped.cpu().debug_stop().pc;
        ASSERT_TRUE(pc == polling || pc == called) << hex32(pc);
        if (pc == called) ++at_called;
        // A thousand passes of the loop, then it runs on without the breakpoint.
        if (pc == polling && ++at_polling == 1000) stopped.cpu().set_breakpoint(polling, false);
    }
    EXPECT_EQ(at_polling, 1000);
    EXPECT_GT(at_called, 10);
    EXPECT_EQ(stopped.cpu().cycles(), plain.cpu().cycles());
    EXPECT_EQ(stopped.cpu().instructions(), plain.cpu().instructions());
    EXPECT_EQ(stopped.cpu().pc(), plain.cpu().pc());
    EXPECT_EQ(stopped.clock().now(), plain.clock().now());
}

// A breakpoint set in the calibration's wait once that has run often (and
// is translated) stops at each of its next passes, and the run still ends
// as one without it.
TEST(Breakpoints, OneSetWhileItsCodeRunsTranslatedStopsThere) {
    const uint32_t polling = busiest_in("ts_calibrate");
    struct Ended {
        int stops = 0;
        uint64_t cycles = 0, instructions = 0;
    };
    auto run = [polling](bool with_breakpoint) {
        Board board;
        board.load_elf(NERK_FIRMWARE_ELF);
        board.run_until(ms(700));
        Ended e;
        if (with_breakpoint) board.cpu().set_breakpoint(polling, true);
        while (board.run_until(kEnd).stop == RunResult::Stop::Debug) {
            EXPECT_EQ(board.cpu().debug_stop().pc, polling);
            if (++e.stops == 200) board.cpu().set_breakpoint(polling, false);
        }
        e.cycles = board.cpu().cycles();
        e.instructions = board.cpu().instructions();
        return e;
    };
    const Ended plain = run(false);
    const Ended translated = run(true);
    EXPECT_EQ(translated.stops, 200);
    EXPECT_EQ(translated.cycles, plain.cycles);
    EXPECT_EQ(translated.instructions, plain.instructions);
}

}  // namespace
}  // namespace nerk
