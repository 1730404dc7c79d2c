// The timer driver on the model, in virtual time: the idle state and the
// calibration of timers_init, the loop and timer-3 delays, the stopwatch and
// timeout, and timer 0's interrupts.
#include <gtest/gtest.h>

#include "devices/intc.h"
#include "tests/firmware/bsp_support.h"

namespace nerk {
namespace {

using namespace bsp_test;

constexpr uint32_t kTCFG0 = 0x01d50000, kTCFG1 = 0x01d50004, kTCON = 0x01d50008;
// Each timer's registers are 12 bytes apart, the count buffer first and the compare buffer 4 bytes
// after it: timer 3 is at 0x0c + 36 = 0x30 within the block.
constexpr uint32_t kTCNTB0 = 0x01d5000c, kTCNTB3 = 0x01d50030;
constexpr uint32_t kINTMSK = 0x01e0000c;
// A set bit in INTMSK blocks its source, and the global bit blocks them all. An interrupt gets
// through only when both its own bit and the global one are clear.
constexpr uint32_t kBIT_TIMER0 = 1u << 13, kBIT_GLOBAL = 1u << 26;
// This is a word in RAM that holds the address of timer 0's handler; opening the timer stores the
// handler there and closing it puts a dummy back.
constexpr uint32_t kPISR_TIMER0 = 0x0c7fff54;
constexpr uint32_t kTIMER_ONE_SHOT = 0, kTIMER_INTERVAL = 1;

class Timers : public ::testing::Test {
  protected:
    void SetUp() override {
        boot(t);
        t.call("timers_init");
    }
    // Virtual time that one call takes.
    Picos duration_of(const char* function, uint32_t arg, uint64_t budget = 200'000'000) {
        // The clock is the model's, so the result does not depend on the host's speed. It includes
        // the cost of the call itself, and `budget` bounds the run if the firmware never returns.
        const Picos start = t.board().clock().now();
        t.call(function, {arg}, budget);
        return t.board().clock().now() - start;
    }
    Target t{NERK_FIRMWARE_ELF};
};

TEST_F(Timers, InitLeavesEveryTimerIdleAndTheLoopCalibrated) {
    // 199 in bits 8 to 15 divides by 200, and the 4 in TCFG1 divides by another 32. At 64 MHz that
    // gives timer 3 a rate of 10 kHz, one tick every tenth of a millisecond.
    EXPECT_EQ(peek(t, kTCFG0), 199u << 8);
    EXPECT_EQ(peek(t, kTCFG1), 0x4000u);
    EXPECT_EQ(peek(t, kTCON), 0u);
    EXPECT_EQ(peek(t, kTCNTB3), 0xffffu);
    for (uint32_t n = 0; n < 5; n++) {
        // Timer 3 is skipped because its count buffer is left at 0xffff, not at zero. Timer 5 lies
        // beyond the loop and has its count buffer checked apart.
        if (n == 3) continue;
        EXPECT_EQ(peek(t, kTCNTB0 + 12 * n), 0u) << "TCNTB" << n;
        EXPECT_EQ(peek(t, kTCNTB0 + 12 * n + 4), 0u) << "TCMPB" << n;
    }
    EXPECT_EQ(peek(t, 0x01d50048), 0u) << "TCNTB5";
    const uint32_t loop_s = t.read32(t.symbol("loop_s"));
    EXPECT_GT(loop_s, 0u);
    EXPECT_EQ(t.read32(t.symbol("loop_ms")), loop_s / 1000);
}

TEST_F(Timers, LoopDelaysLastWhatTheyAskFor) {
    const Picos d = duration_of("sw_delay_ms", 100);
    EXPECT_NEAR(static_cast<double>(d), static_cast<double>(ms(100)), 0.02 * ms(100));
    const Picos s = duration_of("sw_delay_s", 1, 300'000'000);
    EXPECT_NEAR(static_cast<double>(s), static_cast<double>(ms(1000)), 0.02 * ms(1000));
}

TEST_F(Timers, Timer3DelaysLastWhatTheyAskFor) {
    struct Case {
        const char* function;
        uint32_t n;
        Picos expected;
    };
    const Case cases[] = {
        {"timer3_delay_ms", 1, ms(1)},
        {"timer3_delay_ms", 25, ms(25)},
        {"timer3_delay_s", 1, ms(1000)},
    };
    for (const Case& c : cases) {
        const Picos d = duration_of(c.function, c.n, 300'000'000);
        // The tolerance scales with the delay: for 1 ms it is 10 us, a tenth of a timer tick, so a
        // delay that is one tick short or long fails.
        EXPECT_NEAR(static_cast<double>(d), static_cast<double>(c.expected), 0.01 * c.expected)
            << c.function << "(" << c.n << ")";
    }
}

TEST_F(Timers, ZeroLengthDelaysReturnAtOnce) {
    for (const char* function :
         {"sw_delay_ms", "sw_delay_s", "timer3_delay_ms", "timer3_delay_s"}) {
        // Zero needs a test of its own because a loop that counts down before it tests would wrap
        // and run for billions of rounds. 5 us leaves room for the call itself, 320 cycles at 64
        // MHz.
        EXPECT_LT(duration_of(function, 0), us(5)) << function;
    }
}

TEST_F(Timers, StopwatchCountsTenthsOfMillisecondsUpToItsLimit) {
    struct Case {
        Picos run;
        uint32_t reading;
    };
    // 6553 ms is 65530 ticks and still fits in 16 bits. 7000 ms would be 70000, which must read as
    // 65535 and not as the wrapped value 4464.
    const Case cases[] = {{ms(1), 10}, {ms(250), 2500}, {ms(6553), 65530}, {ms(7000), 65535}};
    for (const Case& c : cases) {
        t.call("timer3_start");
        t.run_for(c.run);
        EXPECT_EQ(t.call("timer3_stop"), c.reading) << c.run;
    }
}

TEST_F(Timers, TimeoutRunsOutAfterItsTenthsOfMilliseconds) {
    // 20 tenths are 2 ms. The checks at 1.9 ms and 2.1 ms bracket the deadline by one tick on each
    // side.
    t.call("timer3_start_timeout", {20});
    EXPECT_EQ(t.call("timer3_timeout"), 0u);
    t.run_for(us(1900));
    EXPECT_EQ(t.call("timer3_timeout"), 0u);
    t.run_for(us(200));
    EXPECT_EQ(t.call("timer3_timeout"), 1u);
    // A timeout of nothing has run out at once.
    t.call("timer3_start_timeout", {0}, 10'000);
    EXPECT_EQ(t.call("timer3_timeout"), 1u);
}

TEST_F(Timers, Timer0TickRateFollowsTicksPerSecond) {
    const uint32_t handler = counting_handler(t, kDataArea, kBIT_TIMER0);
    struct Case {
        uint32_t tps, prescaler, mux, count;
    };
    // The prescaler and divider change with the rate so that the count fits in 16 bits yet stays
    // large. From 64 MHz they give 40 kHz up to 10 ticks a second, 400 kHz up to 100, 4 MHz up to
    // 1000 and 32 MHz above. The pairs 10 and 11, 100 and 101, 1000 and 1001 test both sides of
    // each change; 400000 / 11 truncates to 36363.
    const Case cases[] = {
        {1, 0x31, 4, 40000},           {10, 0x31, 4, 4000},
        {11, 4, 4, 400000 / 11},       {100, 4, 4, 4000},
        {101, 0, 3, 4000000 / 101},    {1000, 0, 3, 4000},
        {1001, 0, 0, 32000000 / 1001},
    };
    for (const Case& c : cases) {
        t.call("timer0_open_tick", {handler, c.tps});
        EXPECT_EQ(peek(t, kTCFG0) & 0xff, c.prescaler) << c.tps;
        EXPECT_EQ(peek(t, kTCFG1) & 0xf, c.mux) << c.tps;
        EXPECT_EQ(peek(t, kTCNTB0), c.count) << c.tps;
        // Bit 0 runs the timer and bit 3 reloads it after each expiry, so 9 is a repeating timer
        // and 1, as in the one-shot case further on, runs once.
        EXPECT_EQ(peek(t, kTCON) & 0xf, 0x9u) << c.tps;
        EXPECT_EQ(t.read32(kPISR_TIMER0), handler);
        EXPECT_EQ(peek(t, kINTMSK) & (kBIT_TIMER0 | kBIT_GLOBAL), 0u);
        t.call("timer0_close");
    }
    // Timer 3's fields are left alone.
    EXPECT_EQ(peek(t, kTCFG0) & 0xff00, 199u << 8);
    EXPECT_EQ(peek(t, kTCFG1) & 0xf000, 0x4000u);

    t.call("timer0_open_tick", {handler, 100});
    // The extra half millisecond lets the handler finish the hundredth tick, and is far too short
    // for the next one, 10 ms later.
    t.run_for(ms(1000) + us(500));
    EXPECT_EQ(t.read32(kDataArea), 100u);

    // 0 ticks a second: opened again at the rate it had; with no rate to go
    // on (after a close), opened but not started.
    t.call("timer0_open_tick", {handler, 0});
    EXPECT_EQ(peek(t, kTCNTB0), 4000u);
    EXPECT_EQ(peek(t, kTCON) & 0xf, 0x9u);
    t.write32(kDataArea, 0);
    t.run_for(ms(100) + us(500));
    EXPECT_EQ(t.read32(kDataArea), 10u);
    t.call("timer0_close");
    t.call("timer0_open_tick", {handler, 0});
    EXPECT_EQ(peek(t, kTCON) & 0xf, 0u);
    EXPECT_EQ(t.read32(kPISR_TIMER0), handler);
    t.run_for(ms(10));
    EXPECT_EQ(t.read32(kDataArea), 10u);
    t.call("timer0_close");
}

TEST_F(Timers, Timer0OpeningDropsARequestThatCameWhileClosed) {
    const uint32_t handler = counting_handler(t, kDataArea, kBIT_TIMER0);
    // Source 13 is the bit of kBIT_TIMER0. If opening left this old request pending, the handler
    // would run as soon as the mask is lifted and the count would already be 1 after 10 ms.
    t.board().intc().request(13);  // TIMER0
    t.call("timer0_open_ms", {handler, 100, kTIMER_ONE_SHOT});
    t.run_for(ms(10));
    EXPECT_EQ(t.read32(kDataArea), 0u);
    t.run_for(ms(100));
    EXPECT_EQ(t.read32(kDataArea), 1u);
}

TEST_F(Timers, Timer0MillisecondInterruptOnceOrEvery) {
    const uint32_t counter = kDataArea;
    const uint32_t handler = counting_handler(t, counter, kBIT_TIMER0);

    t.call("timer0_open_ms", {handler, 500, kTIMER_INTERVAL});
    // The millisecond mode divides by 200 and 32, giving 10 ticks per millisecond, so 500 ms is a
    // count of 5000.
    EXPECT_EQ(peek(t, kTCNTB0), 5000u);
    EXPECT_EQ(peek(t, kTCFG0) & 0xff, 0xc7u);
    EXPECT_EQ(peek(t, kTCON) & 0xf, 0x9u);
    t.run_for(ms(2000) + us(500));
    EXPECT_EQ(t.read32(counter), 4u);

    t.call("timer0_close");
    EXPECT_EQ(t.read32(kPISR_TIMER0), t.symbol("isr_TIMER0_dummy"));
    EXPECT_EQ(peek(t, kINTMSK) & kBIT_TIMER0, kBIT_TIMER0);
    EXPECT_EQ(peek(t, kTCON) & 0xf, 0u);
    // Two more periods would fit in this second; the count staying at 4 shows that closing stopped
    // the interrupts.
    t.run_for(ms(1000));
    EXPECT_EQ(t.read32(counter), 4u);

    t.write32(counter, 0);
    t.call("timer0_open_ms", {handler, 10, kTIMER_ONE_SHOT});
    EXPECT_EQ(peek(t, kTCON) & 0xf, 0x1u);
    // Ten times the period passes, so a timer that reloaded itself would have counted about ten
    // interrupts instead of one.
    t.run_for(ms(100));
    EXPECT_EQ(t.read32(counter), 1u);
    t.call("timer0_close");

    // Counts it cannot hold are held to what it can: 0 ms to one tick,
    // 7000 ms to 65535 ticks.
    t.call("timer0_open_ms", {handler, 0, kTIMER_ONE_SHOT});
    EXPECT_EQ(peek(t, kTCNTB0), 1u);
    t.call("timer0_close");
    t.call("timer0_open_ms", {handler, 7000, kTIMER_ONE_SHOT});
    EXPECT_EQ(peek(t, kTCNTB0), 65535u);
    t.call("timer0_close");
}

}  // namespace
}  // namespace nerk
