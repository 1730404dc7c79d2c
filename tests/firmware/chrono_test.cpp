// The chronometer on the model: timer 1 every 10 ms, the carries of any
// backlog, start, stop and reset on page 2, and the reading on the screen.
#include <gtest/gtest.h>

#include "tests/firmware/app_support.h"

namespace nerk::app_test {
namespace {

constexpr uint32_t kTCNTB1 = 0x01d50018;

class Chrono : public App {
  protected:
    struct Reading {
        uint32_t h, m, s, cs;
        bool operator==(const Reading&) const = default;
    };
    void set_reading(Reading r) {
        const uint32_t at = t.symbol("cronometro");
        t.write8(at, static_cast<uint8_t>(r.h));
        t.write8(at + 1, static_cast<uint8_t>(r.m));
        t.write8(at + 2, static_cast<uint8_t>(r.s));
        t.write32(at + 4, r.cs);
    }
    Reading reading() {
        const uint32_t at = t.symbol("cronometro");
        return {t.read8(at), t.read8(at + 1), t.read8(at + 2), t.read32(at + 4)};
    }
    void open_timer() {
        t.call("timers_init", {}, 100'000'000);
        t.call("timer1_init");
        t.call("timer1_open_ms", {t.symbol("isr_crono")});
    }
};

TEST_F(Chrono, CarriesAnyBacklog) {
    struct Case {
        Reading before, after;
    };
    const Case cases[] = {
        {{0, 0, 59, 100}, {0, 1, 0, 0}},
        {{0, 59, 59, 100}, {1, 0, 0, 0}},
        {{0, 0, 40, 120 * 100}, {0, 2, 40, 0}},
        {{0, 0, 0, 1'000'037}, {2, 46, 40, 37}},                   // 10000.37 s, far past 256 s
        {{3, 59, 59, 100 * (1 + 96 * 3600) + 1}, {100, 0, 0, 1}},  // 96 h 1 s more
        {{0, 0, 12, 99}, {0, 0, 12, 99}},
    };
    t.call("lcd_clear");
    for (const Case& c : cases) {
        set_reading(c.before);
        t.call("showCronometro");
        EXPECT_EQ(reading(), c.after) << c.after.h << ":" << c.after.m << ":" << c.after.s;
    }
}

TEST_F(Chrono, ReadingOnTheScreen) {
    t.call("lcd_clear");
    set_reading({1, 2, 3, 4});
    t.call("showCronometro");
    EXPECT_TRUE(shows("CRONOMETRO", 80, 130, 2));
    EXPECT_TRUE(shows("01:02:03", 80, 180, 2));
    EXPECT_TRUE(shows(":", 208, 191));
    EXPECT_TRUE(shows("04", 224, 191));

    // Three hour digits stay clear of the minutes, and go again on reset.
    set_reading({123, 45, 6, 78});
    t.call("showCronometro");
    EXPECT_TRUE(shows("123:45:06", 64, 180, 2));
    EXPECT_TRUE(shows("78", 224, 191));
    t.call("resetCronometro");
    t.call("showCronometro");
    EXPECT_TRUE(shows(" 00:00:00", 64, 180, 2));
    EXPECT_TRUE(shows("00", 224, 191));
}

TEST_F(Chrono, CountsHundredthsInRealTimeWhileRunning) {
    open_timer();
    EXPECT_EQ(reg(kTCNTB1), 20000u);
    t.run_for(ms(500));
    EXPECT_EQ(reading().cs, 0u) << "stopped: ticks do not count";

    set8("crono", 1);
    t.run_for(ms(3000));
    const uint32_t cs = reading().cs;
    EXPECT_GE(cs, 299u);
    EXPECT_LE(cs, 301u);
}

TEST_F(Chrono, StartStopAndResetOnPage2) {
    open_timer();
    t.call("lcd_clear");
    set8("cargaFondo", 1);
    set8("tecla", kKeyStartStop);
    t.call("pantalla1");
    EXPECT_EQ(get8("crono"), 1);
    EXPECT_EQ(get8("tecla"), 0);
    t.run_for(ms(1500));

    set8("tecla", kKeyStartStop);
    t.call("pantalla1");
    EXPECT_EQ(get8("crono"), 0);
    const Reading stopped = reading();
    EXPECT_EQ(stopped.s, 1u);
    t.run_for(ms(500));
    t.call("pantalla1");
    EXPECT_EQ(reading(), stopped) << "a stopped chronometer keeps its reading";

    set8("tecla", kKeyReset);
    t.call("pantalla1");
    EXPECT_EQ(get8("tecla"), kKeyReset) << "page 2 itself only starts and stops";
    t.call("resetCronometro");
    EXPECT_EQ(reading(), (Reading{0, 0, 0, 0}));
    EXPECT_EQ(get8("crono"), 0);
}

}  // namespace
}  // namespace nerk::app_test
