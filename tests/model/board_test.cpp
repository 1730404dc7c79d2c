// The board on a small C program (tests/arm/devices.c): boot through the
// monitor, PLL, console, a timer interrupt in vectored mode, IDLE between
// interrupts, a watchdog reset; and the same run twice gives the same cycles
// and output.
#include "board/board.h"

#include <gtest/gtest.h>

#include <string>

#include "cpu/cpu.h"
#include "devices/uart.h"

namespace nerk {
namespace {

const std::string kImage = std::string(NERK_ARM_TEST_DIR) + "/devices.elf";

struct Outcome {
    uint64_t cycles, instructions;
    std::string console;
    uint32_t ticks, loops;
    Picos now;
};

Outcome run_image(Picos until, bool watchdog_test = false) {
    Board b;
    b.load_elf(kImage);
    if (watchdog_test) b.write32(b.symbols().find("watchdog_test")->address, 1);
    RunResult r = b.run_until(until);
    EXPECT_EQ(r.stop, RunResult::Stop::TimeReached) << r.reason;
    return {b.cpu().cycles(),
            b.cpu().instructions(),
            b.uart0().transcript(),
            b.read32(b.symbols().find("ticks")->address),
            b.read32(b.symbols().find("loops_in_main")->address),
            b.clock().now()};
}

TEST(BoardTest, ImageBootsTakesTimerInterruptsAndIdlesBetweenThem) {
    Outcome r = run_image(ms(100));
    EXPECT_EQ(r.now, ms(100));
    // 1 kHz from about 0.2 ms on (the console line first).
    EXPECT_GE(r.ticks, 98u);
    EXPECT_LE(r.ticks, 100u);
    EXPECT_EQ(r.console.substr(0, 23), "boot 1\ntick 10\ntick 20\n");
    // The core sleeps between interrupts: one main-loop pass a tick, and far
    // fewer cycles than 100 ms at 64 MHz.
    EXPECT_LE(r.loops, r.ticks + 2);
    EXPECT_LT(r.cycles, 6'400'000u / 4);
}

TEST(BoardTest, SameImageSameRun) {
    Outcome a = run_image(ms(30)), b = run_image(ms(30));
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.instructions, b.instructions);
    EXPECT_EQ(a.console, b.console);
    EXPECT_EQ(a.ticks, b.ticks);
}

TEST(BoardTest, WatchdogResetRebootsThroughTheMonitor) {
    Board b;
    b.load_elf(kImage);
    b.write32(b.symbols().find("watchdog_test")->address, 1);
    b.run_until(ms(60));
    // Time-out after 1000 counts at 62.5 kHz (16 ms); RAM survives the reset.
    EXPECT_EQ(b.uart0().transcript().substr(0, 14), "boot 1\nboot 2\n");
    EXPECT_EQ(b.read32(b.symbols().find("boots")->address), 2u);
    EXPECT_TRUE(b.diag().contains("watchdog reset"));
}

TEST(BoardTest, RunsOfDifferentLengthsAgreeOnTheCommonPart) {
    // Stopping and going on must not change the run: 3 x 10 ms == 30 ms.
    Board b;
    b.load_elf(kImage);
    for (int i = 1; i <= 3; ++i) b.run_until(ms(10 * i));
    Outcome whole = run_image(ms(30));
    EXPECT_EQ(b.cpu().cycles(), whole.cycles);
    EXPECT_EQ(b.uart0().transcript(), whole.console);
}

}  // namespace
}  // namespace nerk
