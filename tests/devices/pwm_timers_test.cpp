#include "devices/pwm_timers.h"

#include "chip_test_support.h"
#include "devices/clock_power.h"

namespace nerk {
namespace {

constexpr uint32_t TCFG0 = 0x00, TCFG1 = 0x04, TCON = 0x08;
constexpr uint32_t TCNTB(int n) {
    return n < 5 ? 0x0c + 12 * n : 0x48;
}
constexpr uint32_t TCNTO(int n) {
    return n < 5 ? 0x14 + 12 * n : 0x4c;
}

class PwmTimersTest : public testing::ChipTest {
  protected:
    PwmTimersTest() { timers.reset(); }
    // Timer 4 as the wheel emulator sets it: 64 MHz / 256 / 16 = 15625 Hz.
    void wheel_timer(uint32_t count) {
        wr(timers, TCFG0, 0xff0000);
        wr(timers, TCFG1, 0x30000);
        wr(timers, TCNTB(4), count);
        wr(timers, TCON, 0xa00000);  // manual update, auto-reload
        wr(timers, TCON, 0x900000);  // start, auto-reload
    }
    // Timer 3 as the stopwatch sets it: 64 MHz / 200 / 32 = 10 kHz, one-shot.
    void stopwatch(uint32_t count) {
        wr(timers, TCFG0, 199u << 8);
        wr(timers, TCFG1, 0x4000);
        wr(timers, TCNTB(3), count);
        wr(timers, TCON, 0x20000);
        wr(timers, TCON, 0x10000);
    }
    static constexpr Picos kWheelTick = us(64);
    PwmTimers timers{clock, diag, intc};
};

TEST_F(PwmTimersTest, AutoReloadRequestsEveryCountOfTicks) {
    wheel_timer(11250);  // 0.72 s
    EXPECT_EQ(timers.rate_hz(4), 15625.0);
    run_to(ms(720) - 1);
    EXPECT_FALSE(pending(Intc::kTimer4));
    EXPECT_EQ(rd(timers, TCNTO(4)), 1u);
    run_to(ms(720));
    EXPECT_TRUE(pending(Intc::kTimer4));
    EXPECT_EQ(rd(timers, TCNTO(4)), 11250u) << "reloaded";
    acknowledge(Intc::kTimer4);
    run_to(ms(1440) - 1);
    EXPECT_FALSE(pending(Intc::kTimer4));
    run_to(ms(1440));
    EXPECT_TRUE(pending(Intc::kTimer4));
}

TEST_F(PwmTimersTest, ReloadTakesTheBufferAtThatMoment) {
    wheel_timer(100);
    run_for(50 * kWheelTick);
    wr(timers, TCNTB(4), 10);  // the running period is not cut short
    EXPECT_EQ(rd(timers, TCNTO(4)), 50u);
    run_for(50 * kWheelTick);
    EXPECT_TRUE(pending(Intc::kTimer4));
    acknowledge(Intc::kTimer4);
    run_for(10 * kWheelTick);
    EXPECT_TRUE(pending(Intc::kTimer4));
}

TEST_F(PwmTimersTest, OneShotStopsAtZero) {
    stopwatch(10);  // 1 ms
    EXPECT_EQ(rd(timers, TCNTO(3)), 10u) << "the count shows at once";
    run_to(us(1000) - 1);
    EXPECT_EQ(rd(timers, TCNTO(3)), 1u);
    EXPECT_FALSE(pending(Intc::kTimer3));
    run_to(us(1000));
    EXPECT_TRUE(pending(Intc::kTimer3));
    acknowledge(Intc::kTimer3);
    wr(timers, TCON, 0x10000);  // rewriting the start bit does not restart it
    run_for(ms(10));
    EXPECT_EQ(rd(timers, TCNTO(3)), 0u);
    EXPECT_FALSE(pending(Intc::kTimer3));
}

TEST_F(PwmTimersTest, StopwatchReadsElapsedTenthsOfMillisecondsAndFreezesOnStop) {
    stopwatch(0xffff);
    run_for(ms(1));
    wr(timers, TCON, 0);  // stop
    EXPECT_EQ(0xffff - rd(timers, TCNTO(3)), 10u);
    run_for(ms(5));
    EXPECT_EQ(0xffff - rd(timers, TCNTO(3)), 10u);
    stopwatch(0xffff);
    run_for(ms(7000));
    EXPECT_EQ(0xffff - rd(timers, TCNTO(3)), 65535u) << "stopped at 0 after 6.5535 s";
}

TEST_F(PwmTimersTest, PrescalerAndDividerSetTheRate) {
    struct Case {
        uint32_t prescaler0, mux0;
        double hz;
    };
    for (auto c : {Case{49, 4, 40e3}, Case{4, 4, 400e3}, Case{0, 3, 4e6}, Case{0, 0, 32e6},
                   Case{0, 1, 16e6}, Case{0, 2, 8e6}, Case{199, 4, 10e3}, Case{0, 7, 2e6}}) {
        wr(timers, TCON, 0);
        wr(timers, TCFG0, c.prescaler0);
        wr(timers, TCFG1, c.mux0);
        wr(timers, TCNTB(0), 40000);
        wr(timers, TCON, 0xa);
        wr(timers, TCON, 0x9);
        EXPECT_EQ(timers.rate_hz(0), c.hz);
        // 1000 timer clocks later the count is 1000 down.
        run_for(static_cast<Picos>(1000 * 1e12 / c.hz));
        EXPECT_EQ(rd(timers, TCNTO(0)), 39000u) << c.prescaler0 << "/" << c.mux0;
    }
}

TEST_F(PwmTimersTest, EachTimerRequestsItsOwnBit) {
    uint32_t updates = 0;
    for (int n = 0; n < 6; ++n) {
        wr(timers, TCNTB(n), 5);
        updates |= n == 0 ? 0x2 : n == 5 ? 0x2000000 : 0x2u << (4 + 4 * n);
    }
    wr(timers, TCON, updates);
    wr(timers, TCON, updates >> 1);         // every start bit
    run_for(5 * clock.cycles_to_picos(2));  // 5 clocks of MCLK / 2
    EXPECT_EQ(intc.pending(), 0x3f00u);     // TIMER5..TIMER0: bits 8..13
}

TEST_F(PwmTimersTest, ManualUpdateHoldsTheCounter) {
    wheel_timer(500);
    run_for(100 * kWheelTick);
    wr(timers, TCON, 0xb00000);  // manual update with start: loaded and held
    run_for(100 * kWheelTick);
    EXPECT_EQ(rd(timers, TCNTO(4)), 500u);
    EXPECT_TRUE(diag.contains("starts timer 4 with its manual-update bit still set"));
    wr(timers, TCON, 0x900000);
    run_for(100 * kWheelTick);
    EXPECT_EQ(rd(timers, TCNTO(4)), 400u);
}

TEST_F(PwmTimersTest, CountOfZeroRequestsOnEveryTimerClockAndIsLogged) {
    wheel_timer(0);
    run_for(kWheelTick);
    EXPECT_TRUE(pending(Intc::kTimer4));
    acknowledge(Intc::kTimer4);
    run_for(kWheelTick);
    EXPECT_TRUE(pending(Intc::kTimer4));
    EXPECT_TRUE(diag.contains("count of 0"));
}

TEST_F(PwmTimersTest, MclkChangeReanchorsTheCount) {
    clock.set_mclk_hz(8'000'000);
    wr(timers, TCNTB(1), 1000);
    wr(timers, TCON, 0x200);
    wr(timers, TCON, 0x100);  // 4 MHz
    run_for(us(100));
    EXPECT_EQ(rd(timers, TCNTO(1)), 600u);
    clock.set_mclk_hz(64'000'000);  // 32 MHz from here
    run_for(us(10));
    EXPECT_EQ(rd(timers, TCNTO(1)), 280u);
}

TEST_F(PwmTimersTest, TimersStopWithoutTheirClock) {
    ClockPower power{clock, diag};
    power.gate(timers, ClockPower::kTimer, [this] { timers.clock_gate_changed(); });
    wheel_timer(1000);
    run_for(100 * kWheelTick);
    wr(power, 0x4, 0x7ff8 & ~(1u << ClockPower::kTimer));
    run_for(500 * kWheelTick);
    EXPECT_EQ(timers.count(4), 900u);
    EXPECT_EQ(rd(timers, TCNTO(4)), 0u);
    EXPECT_TRUE(diag.contains("TIMERS clock is off"));
    wr(power, 0x4, 0x7ff8);
    run_for(100 * kWheelTick);
    EXPECT_EQ(rd(timers, TCNTO(4)), 800u);
}

TEST_F(PwmTimersTest, ExternalClockOnTimersFourAndFiveIsNotFitted) {
    wr(timers, TCFG1, 0x40000);
    wr(timers, TCNTB(4), 10);
    wr(timers, TCON, 0xa00000);
    wr(timers, TCON, 0x900000);
    run_for(ms(10));
    EXPECT_EQ(rd(timers, TCNTO(4)), 10u);
    EXPECT_TRUE(diag.contains("external clock"));
}

}  // namespace
}  // namespace nerk
