// Wheel pulses, speed, maximum and distance on the model: the speed over the
// time base against the true speed of the emulator's periods, the reload the
// time base's handler has not counted yet, the standing wheel, the clock
// tick, and the page 1 and page 3 fields read back from the screen.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/firmware/app_support.h"

namespace nerk::app_test {
namespace {

constexpr uint32_t kBaseCount = 65535;      // timer 0's reload
constexpr uint32_t kCountsPerTick = 78125;  // 0.5 us counts in 39.0625 ms
constexpr uint32_t kBIT_TIMER0 = 1u << 13;

// The circumference getWheel works out for a radius, stored Q.6.
uint32_t circumference(uint32_t radius) {
    return 402 * radius / 100;
}

class Speed : public App {
  protected:
    // A pulse `counts` time-base counts (0.5 us) after the previous one. The
    // time base is idle (its count reads 0), so a reading is its reloads.
    void pulse(uint32_t circumference, uint32_t counts) {
        set("longitud", circumference);
        set("desbordesBase", 1000);
        set("instanteAnterior", 1000 * kBaseCount - counts);
        set("time", 5000 + counts / kCountsPerTick);
        set("timeOld", 5000);
        set8("wheelTick", 0);
        run_handler("wheelTickHandler");
    }
    // The emulator's period at speed index i, in time-base counts: its reload
    // count of 64 us ticks, read from the image.
    uint32_t period_counts(int index) {
        return 128u * t.read16(t.symbol("c") + 2 * static_cast<uint32_t>(index));
    }
    // Every cell of the rectangle is white.
    bool white(int x0, int y0, int x1, int y1) {
        std::vector<uint8_t> grey = frame();
        for (int y = y0; y < y1; y++) {
            for (int x = x0; x < x1; x++) {
                if (grey[y * 320 + x] != 0) return false;
            }
        }
        return true;
    }
};

// The circumference over the true period: never above it, never more than
// the allowance for a late reading (32 us) below, whole km/h truncated or 1
// less; the maximum follows; m/s is km/h / 3.6.
TEST_F(Speed, FollowsTheTruePeriodAtEveryIndexAndRadius) {
    for (uint32_t radius : {1u, 10u, 22u, 32u, 35u, 73u, 99u, 165u}) {
        const uint32_t length = circumference(radius);
        for (int index = 1; index <= 99; index++) {
            const uint32_t counts = period_counts(index);
            const double seconds = counts / 2e6;
            const double true_kmh = length / 64.0 / seconds * 3.6;
            set("velocidadMax", 0);
            set("distancia", 500);
            pulse(length, counts);
            const uint32_t kh = get("velocidadKH");
            SCOPED_TRACE(::testing::Message()
                         << "radius " << radius << ", index " << index << ": true " << true_kmh
                         << " km/h, reads " << kh / 64.0);
            ASSERT_LE(kh / 64.0, true_kmh);
            ASSERT_GE(kh / 64.0, true_kmh * seconds / (seconds + 32e-6) - 1 / 64.0);
            ASSERT_GE(kh >> 6, static_cast<uint32_t>(std::floor(true_kmh)) - (true_kmh >= 1));
            ASSERT_EQ(get("velocidadMax"), kh >> 6);
            ASSERT_EQ(get("velocidadMS"), kh * 5 / 18);
            ASSERT_EQ(get("distancia"), 500 + length);
            ASSERT_EQ(get("instanteAnterior"), 1000 * kBaseCount);
            ASSERT_EQ(get8("wheelTick"), 1);
        }
    }
}

// The time base's reload that came while the pulse held its handler off is
// counted; and the handler counts every reload.
TEST_F(Speed, CountsAReloadWhoseHandlerIsHeldOff) {
    t.call("abrirBaseTiempos");
    poke(kINTMSK, reg(kINTMSK) | kBIT_TIMER0);  // the reload stays pending
    set("longitud", circumference(32));
    set("time", 0);
    set("timeOld", 0);
    t.run_for(ms(40));
    run_handler("wheelTickHandler");
    // 2 m in 40 ms: 180 km/h (in 7.2 ms, without the reload: 1000).
    EXPECT_NEAR(get("velocidadKH") / 64.0, 180.0, 0.2);

    set("desbordesBase", 0);
    poke(kINTMSK, reg(kINTMSK) & ~kBIT_TIMER0);
    t.run_for(ms(100));  // the pending reload, then reloads at 32.77 ms apart
    EXPECT_EQ(get("desbordesBase"), 4u);
}

TEST_F(Speed, MaximumFollowsWholeKilometresPerHour) {
    struct Case {
        uint32_t before, after;  // 20.x km/h arrives
    };
    for (const Case c : {Case{0, 20}, Case{19, 20}, Case{20, 20}, Case{21, 21}}) {
        set("velocidadMax", c.before);
        pulse(140, 780000);  // 2.1875 m in 0.39 s: 20.19 km/h
        EXPECT_EQ(get("velocidadKH") >> 6, 20u);
        EXPECT_EQ(get("velocidadMax"), c.after) << "maximum " << c.before;
    }
}

// Two pulses within one clock tick are measured like any other; a period
// too short for any bicycle reads the highest speed there is room for.
TEST_F(Speed, ShortPeriodsGiveTheirSpeed) {
    pulse(140, 60000);  // 30 ms, within one tick: 262.4 km/h
    EXPECT_NEAR(get("velocidadKH") / 64.0, 262.5 * 30 / 30.032, 0.02);
    pulse(663, 2000);  // 1 ms
    EXPECT_EQ(get("velocidadKH"), 0xffffu);
}

// After the entries held every interrupt masked (the tick stood still), the
// pulses marked to give no speed add their distance and start the period
// again; the next one measures as usual.
TEST_F(Speed, PulsesWhosePeriodSpansAMaskGiveNoSpeed) {
    set("velocidadKH", 644);
    set("velocidadMS", 179);
    set("velocidadMax", 10);
    set("distancia", 0);
    set8("pulsosSinVelocidad", 2);
    for (uint32_t left : {1u, 0u}) {
        pulse(140, 160000);  // 80 ms: 98 km/h, were the period measured
        EXPECT_EQ(get8("pulsosSinVelocidad"), left);
        EXPECT_EQ(get("velocidadKH"), 644u);
        EXPECT_EQ(get("velocidadMS"), 179u);
        EXPECT_EQ(get("velocidadMax"), 10u);
        EXPECT_EQ(get("instanteAnterior"), 1000 * kBaseCount) << "the new period starts here";
        EXPECT_EQ(get("timeOld"), 5002u);
    }
    EXPECT_EQ(get("distancia"), 280u);
    pulse(140, 780000);
    EXPECT_EQ(get("velocidadMax"), 20u);
}

// No pulse for more than 128 ticks (5 s): the tick sets the speed to 0, and
// a pulse after so long gives 0 too; the maximum stays.
TEST_F(Speed, ClockTickCountsAndStopsAStandingWheel) {
    set("velocidadKH", 1288);
    set("velocidadMS", 358);
    set("velocidadMax", 20);
    set("timeOld", 1000);
    set("time", 1000 + 127);
    run_handler("isr_tick");
    EXPECT_EQ(get("time"), 1128u);
    EXPECT_EQ(get("velocidadKH"), 1288u) << "5 s without a pulse: still moving";
    run_handler("isr_tick");
    EXPECT_EQ(get("velocidadKH"), 0u);
    EXPECT_EQ(get("velocidadMS"), 0u);
    EXPECT_EQ(get("velocidadMax"), 20u);

    pulse(663, 128 * kCountsPerTick);  // radius 165, 5 s: 5.8 km/h
    EXPECT_GT(get("velocidadKH"), 5u * 64);
    pulse(663, 129 * kCountsPerTick);
    EXPECT_EQ(get("velocidadKH"), 0u);
    EXPECT_EQ(get("velocidadMS"), 0u);
    EXPECT_EQ(get("velocidadMax"), 20u);
}

TEST_F(Speed, ResetsClearTheirFiguresOnly) {
    set("distancia", 12345);
    set("velocidadMax", 30);
    set("velocidadMedia", 640);
    set8("numMedias", 4);
    set("velocidadKH", 640);
    set("timeOld", 77);
    t.call("resetVelocidades");
    EXPECT_EQ(get("velocidadMax"), 0u);
    EXPECT_EQ(get("velocidadMedia"), 0u);
    EXPECT_EQ(get8("numMedias"), 0);
    EXPECT_EQ(get("velocidadKH"), 0u);
    EXPECT_EQ(get("timeOld"), 77u);
    EXPECT_EQ(get("distancia"), 12345u);
    t.call("resetDistancia");
    EXPECT_EQ(get("distancia"), 0u);
}

TEST_F(Speed, SpeedFieldIsRightAligned) {
    struct Case {
        uint32_t kmh;
        const char* number;
        int x, label_x;
        const char* label;
    };
    const Case cases[] = {
        {5, "5", 226, 258, "  Km/h "},  // the last blank would pass the edge
        {42, "42", 210, 242, "  Km/h  "},
        {123, "123", 194, 242, "  Km/h  "},
    };
    for (const Case& c : cases) {
        fill_black();
        set("velocidadKH", c.kmh * 64 + 63);
        t.call("showVelocidad");
        EXPECT_TRUE(shows("VELOCIDAD", 174, 130, 2));
        EXPECT_TRUE(
            shows(std::string(static_cast<size_t>((c.x - 194) / 16), ' ') + c.number, 194, 180, 2));
        EXPECT_TRUE(shows(c.label, c.label_x, 192));
        EXPECT_TRUE(nothing_past_right_edge(180, 32)) << c.kmh;
    }
}

TEST_F(Speed, DistanceShowsKilometresWithThreeDecimals) {
    struct Case {
        uint32_t stored;
        const char *km, *rest;
        int rest_x;
    };
    const Case cases[] = {
        {0, "0", ".000 km", 56},
        {5 * 64, "0", ".005 km", 56},
        {50 * 64, "0", ".050 km", 56},
        {1234 * 64, "1", ".234 km", 56},
        {999 * 64 + 63, "0", ".999 km", 56},
        {12345 * 64, "12", ".345 km", 72},  // all kilometre digits, then the point
        {1234567 * 64, "1234", ".567 km", 104},
    };
    t.call("lcd_clear");
    for (const Case& c : cases) {
        set("distancia", c.stored);
        t.call("showDistancia");
        EXPECT_TRUE(shows("DISTANCIA", 10, 130, 2));
        EXPECT_TRUE(shows(c.km, 40, 180, 2));
        EXPECT_TRUE(shows(c.rest, c.rest_x, 192));
    }
    // Back to one digit: the wider reading is wiped.
    t.call("resetDistancia");
    t.call("showDistancia");
    EXPECT_TRUE(shows(".000 km", 56, 192));
    EXPECT_TRUE(white(56, 180, 200, 192));
    EXPECT_TRUE(white(112, 192, 200, 212));
}

TEST_F(Speed, MaximumFieldGrowsToTheRightWithItsUnitAfterIt) {
    struct Case {
        uint32_t max;
        const char* number;
        int x, unit_x;
    };
    const Case cases[] = {
        {5, "5", 210, 242},
        {42, "42", 226, 258},
        {123, "123", 226, 274},  // whole, unit after the last digit
    };
    for (const Case& c : cases) {
        fill_black();
        set("velocidadMax", c.max);
        t.call("showVelocidadMaxima");
        EXPECT_TRUE(shows("Velocidad maxima: ", 20, 112));
        EXPECT_TRUE(shows(c.number, c.x, 100, 2));
        EXPECT_TRUE(shows("Km/h", c.unit_x, 112));
        EXPECT_TRUE(nothing_past_right_edge(100, 32)) << c.max;
    }
}

}  // namespace
}  // namespace nerk::app_test
