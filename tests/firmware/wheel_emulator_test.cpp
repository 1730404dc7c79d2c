// The wheel sensor emulator on the model: pulse timing from the speed index,
// the push buttons' steps, auto-repeat and debounce, the bounds, the
// standing wheel at index 0 and the press too short to count.
#include <gtest/gtest.h>

#include "tests/firmware/app_support.h"

namespace nerk::app_test {
namespace {

constexpr uint32_t kTCNTB4 = 0x01d5003c;
constexpr uint32_t kBIT_TIMER5 = 1u << 8;

class Wheel : public App {
  protected:
    void start(uint8_t index) {
        t.call("timers_init", {}, 100'000'000);
        const uint32_t handler = bsp_test::counting_handler(t, kCounter, kBIT_TIMER4);
        t.call("startWheelEmulator", {handler, index});
    }
    uint32_t pulses() { return t.read32(kCounter); }
    uint8_t index() { return get8("ci"); }

    static constexpr uint32_t kCounter = kDataArea + 0x200;
};

TEST_F(Wheel, FirstPulseComesOneReloadAfterTheStart) {
    start(10);  // 11250 ticks of 64 us: 0.72 s
    t.run_for(ms(715));
    EXPECT_EQ(pulses(), 0u);
    t.run_for(ms(10));
    EXPECT_EQ(pulses(), 1u);
    t.run_for(ms(710));
    EXPECT_EQ(pulses(), 1u);
    t.run_for(ms(10));
    EXPECT_EQ(pulses(), 2u);
}

TEST_F(Wheel, HoldingRightRepeatsAfterOneSecond) {
    start(10);
    // Steps at 0.03 s, 1.03 s and then every 0.1 s up to 2.03 s.
    button_press(Button::Right, ms(10), ms(2100));
    t.run_for(ms(30));
    EXPECT_EQ(index(), 10);
    t.run_for(ms(20));
    EXPECT_EQ(index(), 11);
    t.run_for(ms(950));
    EXPECT_EQ(index(), 11);
    t.run_for(ms(100));
    EXPECT_EQ(index(), 12);
    t.run_for(ms(1500));
    EXPECT_EQ(index(), 22);
    EXPECT_EQ(reg(kTCNTB4), 5114u);
}

TEST_F(Wheel, ReleaseWithinTheFirstSecondMakesOneStep) {
    start(10);
    button_press(Button::Right, ms(10), ms(600));
    t.run_for(ms(3000));
    EXPECT_EQ(index(), 11);
    EXPECT_EQ(t.read32(kPISR_PB), t.symbol("pbs_down_isr")) << "idle again";
    // The next press counts again.
    button_press(Button::Left, ms(10), ms(100));
    t.run_for(ms(500));
    EXPECT_EQ(index(), 10);
}

TEST_F(Wheel, PressWithinTheReleaseDebounceIsNotSeen) {
    start(10);
    // Step at 0.04 s, release at 0.11 s: its debounce runs to 0.21 s.
    button_press(Button::Right, ms(10), ms(100));
    // Pressed again at 0.15 s and held past a second: neither a step nor the
    // auto-repeat.
    button_press(Button::Right, ms(150), ms(1500));
    t.run_for(ms(2000));
    EXPECT_EQ(index(), 11);
    EXPECT_EQ(t.read32(kPISR_PB), t.symbol("pbs_down_isr"));
    // The next press after that release counts again.
    button_press(Button::Right, ms(10), ms(100));
    t.run_for(ms(300));
    EXPECT_EQ(index(), 12);
}

// Every step of the auto-repeat restarts the wheel's period, also when the
// index stays at a bound.
TEST_F(Wheel, AutoRepeatRestartsTheWheelAtEveryStep) {
    // Index 99, 1136 ticks (72.7 ms): free-running from the step at 0.04 s
    // to the first repeat at 1.04 s, 13 pulses; then one pulse 72.7 ms
    // after each repeat, 100 ms apart: 10 from 1.04 s to 2.04 s.
    start(99);
    button_press(Button::Right, ms(10), ms(2500));
    t.run_for(ms(1050));
    EXPECT_EQ(pulses(), 13u);
    t.run_for(ms(1000));
    EXPECT_EQ(pulses(), 23u);
    EXPECT_EQ(index(), 99);
    t.run_for(ms(600));  // released, back to idle

    // From index 20 down: 19 at 0.04 s (5921 ticks, 0.379 s: pulses at
    // 0.419 s and 0.798 s), 18 at 1.04 s and one less every 0.1 s to 13 at
    // 1.54 s. Periods of 0.4 s and more, restarted every 0.1 s: no pulse
    // until 1.54 s + 8654 ticks = 2.094 s.
    start(20);
    button_press(Button::Left, ms(10), ms(1600));
    t.run_for(ms(1000));
    EXPECT_EQ(pulses(), 2u);
    t.run_for(ms(1050));
    EXPECT_EQ(pulses(), 2u);
    EXPECT_EQ(index(), 13);
    t.run_for(ms(100));
    EXPECT_EQ(pulses(), 3u);
}

TEST_F(Wheel, BothButtonsGoDown) {
    start(10);
    button_press(Button::Left, ms(10), ms(300));
    button_press(Button::Right, ms(10), ms(300));
    t.run_for(ms(600));
    EXPECT_EQ(index(), 9);
}

TEST_F(Wheel, IndexStopsAtItsBounds) {
    start(99);
    button_press(Button::Right, ms(10), ms(100));
    t.run_for(ms(400));
    EXPECT_EQ(index(), 99);
    EXPECT_EQ(reg(kTCNTB4), 1136u);

    start(1);
    button_press(Button::Left, ms(10), ms(100));
    t.run_for(ms(400));
    EXPECT_EQ(index(), 0);
    button_press(Button::Left, ms(10), ms(100));
    t.run_for(ms(400));
    EXPECT_EQ(index(), 0);
}

TEST_F(Wheel, IndexZeroIsAStandingWheel) {
    start(0);
    t.run_for(ms(5000));
    EXPECT_EQ(pulses(), 0u);

    // Up to index 1: a pulse every 65535 ticks (4.19 s) from the step.
    button_press(Button::Right, ms(10), ms(100));
    t.run_for(ms(40 + 4190));
    EXPECT_EQ(pulses(), 0u);
    t.run_for(ms(20));
    EXPECT_EQ(pulses(), 1u);

    // Back to 0: no more pulses.
    button_press(Button::Left, ms(10), ms(100));
    t.run_for(ms(10'000));
    EXPECT_EQ(pulses(), 1u);
}

TEST_F(Wheel, PressShorterThanTheDebounceDoesNothing) {
    start(10);
    t.board().buttons().press(Button::Right);
    t.run_for(ms(10));
    t.board().buttons().release(Button::Right);
    t.run_for(ms(1500));
    EXPECT_EQ(index(), 10);
    EXPECT_EQ(t.read32(kPISR_PB), t.symbol("pbs_down_isr"));
    EXPECT_NE(reg(kINTMSK) & kBIT_TIMER5, 0u) << "no auto-repeat running";
    // The wheel kept its period: pulses at 0.72 s and 1.44 s.
    EXPECT_EQ(pulses(), 2u);

    button_press(Button::Right, ms(10), ms(100));
    t.run_for(ms(500));
    EXPECT_EQ(index(), 11);
}

}  // namespace
}  // namespace nerk::app_test
