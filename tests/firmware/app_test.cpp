// The application's spine on the model: the fixed-point helpers, the page
// cycle driven by the touch screen, the keypad commands reaching `tecla`,
// and the handler installation. The waits of the touch and key handlers are
// timed by timer 2, so the handlers return at once and the clock tick keeps
// counting meanwhile.
#include <gtest/gtest.h>

#include "tests/firmware/app_support.h"

namespace nerk::app_test {
namespace {

constexpr uint32_t kPCONE = 0x01d20028, kPUPE = 0x01d20030, kPDATE = 0x01d2002c;
constexpr uint32_t kPCONG = 0x01d20040, kEXTINT = 0x01d20050;
constexpr uint32_t kPISR_KEYPAD = 0x0c7fff80;

TEST_F(App, FixedPointHelpers) {
    struct Case {
        const char* function;
        uint32_t in, out;
    };
    const Case cases[] = {
        {"getEnt", 63, 0},
        {"getEnt", 64, 1},
        {"getEnt", 0xffffffff, 67108863},
        {"getDec", 0x3f, 63 * 15625},
        {"getDec", 64, 0},
        {"getDec", 0x21, 500000 + 15625},
        {"getDec", 0x7ffffff5, 0x35 * 15625},
        {"HexToDec", 0x25, 25},
        {"HexToDec", 0x0f, 15},
        {"HexToDec", 0xff, 165},
        {"HexToDec", 0x123, 0x12 * 10 + 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.call(c.function, {c.in}), c.out) << c.function << "(" << c.in << ")";
    }
}

// The touch screen as the driver leaves it after calibration, and the
// clock tick counting, so that lost ticks would show.
class Pages : public App {
  protected:
    void SetUp() override {
        App::SetUp();
        t.call("timers_init");
        poke(kPCONE, (reg(kPCONE) & ~0xff00u) | 0x5500);
        poke(kPUPE, reg(kPUPE) | 0xf0);
        poke(kPCONG, reg(kPCONG) | 0x30);
        poke(kEXTINT, (reg(kEXTINT) & ~0x700u) | 0x200);
        poke(kPDATE, 0xb0);
        t.call("rtc_init");
        t.call("rtc_open", {t.symbol("isr_tick"), 4});
        t.call("init_ISR_touchpad", {t.symbol("touchpad_ISR")});
    }
    void touch_for(Picos hold) {
        t.board().touch().touch(100, 100);
        t.run_for(hold);
        t.board().touch().release();
    }
};

TEST_F(Pages, TouchTurnsThePage300msLaterWithoutHoldingTheTicks) {
    const uint32_t ticks_before = get("time");
    touch_for(ms(50));
    t.run_for(ms(248));
    EXPECT_EQ(get8("pantalla"), 0);
    // 300 ms hold about 7.7 ticks of 39.0625 ms: none lost while waiting.
    EXPECT_GE(get("time") - ticks_before, 7u);
    t.run_for(ms(4));
    EXPECT_EQ(get8("pantalla"), 1);
    EXPECT_EQ(get8("clear"), 1);
    EXPECT_EQ(get8("cargaFondo"), 0);
    // Done: timer 2 stops again.
    t.run_for(ms(5));
    EXPECT_NE(reg(kINTMSK) & kBIT_TIMER2, 0u);
}

TEST_F(Pages, TouchesWithinTheWaitAreIgnoredAndFiveTouchesComeBack) {
    touch_for(ms(40));
    t.run_for(ms(60));
    touch_for(ms(40));  // 100 ms after the first
    t.run_for(ms(500));
    EXPECT_EQ(get8("pantalla"), 1);

    for (int page : {2, 3, 4, 0, 1}) {
        touch_for(ms(60));
        t.run_for(ms(400));
        EXPECT_EQ(get8("pantalla"), page);
    }

    // A touch held well past the wait still turns the page once.
    touch_for(ms(1500));
    t.run_for(ms(400));
    EXPECT_EQ(get8("pantalla"), 2);
}

TEST_F(Pages, WaitKeepsItsLengthWhenATimer3UserChangesThePrescaler) {
    touch_for(ms(20));
    t.run_for(ms(80));
    // A delay counted by timer 3 sets the shared prescaler to 0 for good.
    t.call("timer3_delay_ms", {20}, 10'000'000);
    t.run_for(ms(176));
    EXPECT_EQ(get8("pantalla"), 0);
    t.run_for(ms(6));
    EXPECT_EQ(get8("pantalla"), 1);
}

// A touch may come at any moment of a timer-3 set-up and start the wait
// tick, which programs prescaler 1 (shared with timer 3) when timer 3 is
// idle and its own divider in TCFG1: the delay still counts with its own
// prescaler, and the tick keeps its divider.
TEST_F(Pages, TouchDuringATimer3SetUpChangesNeitherTimer) {
    constexpr uint32_t kTCFG1 = 0x01d50004, kMUX2 = 0xf00, kMUX2_DIV32 = 0x400;
    constexpr Picos kCycle = kPicosPerSecond / kCyclesPerSecond;
    Clock& clock = t.board().clock();
    for (uint64_t cycle = 0; cycle < 400; cycle += 2) {
        t.call("init_ISR_touchpad", {t.symbol("touchpad_ISR")});
        t.run_for(ms(2));  // the tick of the wait dropped stops
        poke(kTCFG1, reg(kTCFG1) & ~kMUX2);
        clock.schedule_in(cycle * kCycle, [this] { t.board().touch().touch(100, 100); });
        const Picos start = clock.now();
        t.call("timer3_delay_ms", {1}, 20'000'000);
        const Picos took = clock.now() - start;
        t.board().touch().release();
        ASSERT_NE(t.read16(t.symbol("touchWaitMs")), 0) << "the touch came during the delay";
        ASSERT_LT(took, us(1100)) << "touch " << cycle << " cycles into the delay";
        ASSERT_EQ(reg(kTCFG1) & kMUX2, kMUX2_DIV32) << "touch " << cycle << " cycles in";
    }
}

class Keys : public App {
  protected:
    void SetUp() override {
        App::SetUp();
        t.call("keypad_init", {}, 100'000'000);
        t.call("rtc_init");
        t.call("rtc_open", {t.symbol("isr_tick"), 4});
        t.call("init_ISR_keypad", {t.symbol("keypad_ISR")});
    }
};

TEST_F(Keys, KeyReachesTeclaAfterItsReleaseAndTheTicksGoOn) {
    const uint32_t ticks_before = get("time");
    key_press(kKeyReset, 0, ms(400));
    t.run_for(ms(450));
    EXPECT_EQ(get8("tecla"), 0) << "still settling";
    EXPECT_GE(get("time") - ticks_before, 11u) << "no tick lost while the key was held";
    t.run_for(ms(60));
    EXPECT_EQ(get8("tecla"), kKeyReset);
    EXPECT_EQ(reg(kINTMSK) & kBIT_KEYPAD, 0u) << "the key line is open again";
}

TEST_F(Keys, EachPressCountsOnceAndTheLastCodeStays) {
    key_press(5, 0, ms(100));
    t.run_for(ms(260));
    EXPECT_EQ(get8("tecla"), 5);
    set8("tecla", 0);
    t.run_for(ms(300));
    EXPECT_EQ(get8("tecla"), 0) << "a press gives its code once";
    key_press(kKeyStartStop, 0, ms(60));
    key_press(kKeyConf, ms(300), ms(60));
    t.run_for(ms(600));
    EXPECT_EQ(get8("tecla"), kKeyConf);
}

// A key pressed during the 100 ms after a command key's release: the
// command comes 100 ms after its own release, the second key gives nothing,
// neither at its press nor at its release; the line is open again after it.
TEST_F(Keys, ASecondKeyDuringTheWaitNeitherDelaysNorReplacesTheCommand) {
    for (Picos second_hold : {ms(20), ms(400)}) {
        set8("tecla", 0);
        key_press(kKeyStartStop, 0, ms(100));
        key_press(5, ms(150), second_hold);
        t.run_for(ms(195));
        EXPECT_EQ(get8("tecla"), 0) << "95 ms after the release";
        t.run_for(ms(10));
        EXPECT_EQ(get8("tecla"), kKeyStartStop);
        set8("tecla", 0);
        t.run_for(ms(800));
        EXPECT_EQ(get8("tecla"), 0) << "the second key, held " << second_hold / ms(1) << " ms";
        EXPECT_EQ(reg(kINTMSK) & kBIT_KEYPAD, 0u);
        key_press(7, 0, ms(50));
        t.run_for(ms(200));
        EXPECT_EQ(get8("tecla"), 7) << "the next press counts";
    }
}

TEST_F(Keys, ClosingTheKeypadDropsAKeyOnItsWay) {
    key_press(7, 0, ms(50));
    t.run_for(ms(100));
    t.call("close_ISR_keypad");
    t.run_for(ms(200));
    EXPECT_EQ(get8("tecla"), 0);
    EXPECT_EQ(reg(kINTMSK) & (kBIT_KEYPAD | kBIT_GLOBAL), kBIT_KEYPAD | kBIT_GLOBAL);
    EXPECT_EQ(t.read32(kPISR_KEYPAD), t.symbol("isr_KEYPAD_dummy"));
}

TEST_F(Keys, PressWhileClosedIsDroppedWhenOpened) {
    t.call("close_ISR_keypad");
    key_press(3, 0, ms(50));
    t.run_for(ms(100));
    t.call("init_ISR_keypad", {t.symbol("keypad_ISR")});
    t.run_for(ms(300));
    EXPECT_EQ(get8("tecla"), 0);
    EXPECT_EQ(t.read32(kPISR_KEYPAD), t.symbol("keypad_ISR"));
}

}  // namespace
}  // namespace nerk::app_test
