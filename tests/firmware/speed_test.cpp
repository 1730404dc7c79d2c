// Wheel pulses, speed, maximum and distance on the model: the pulse handler's
// Q.6 arithmetic, the standing wheel and the pulse within one tick, the
// clock tick, and the page 1 and page 3 fields read back from the screen.
#include <gtest/gtest.h>

#include "tests/firmware/app_support.h"

namespace nerk::app_test {
namespace {

// The speed a pulse gives, in the order of operations that defines it.
uint32_t expected_kmh(uint32_t circumference, uint32_t ticks) {
    uint32_t ms = (circumference * 64) / (ticks * 64);
    ms = (ms * (1000 * 64)) >> 6;
    ms = (ms * 64) / 2496;
    return (((ms * 2304) >> 6) * 64) / 640;
}

class Speed : public App {
  protected:
    void pulse(uint32_t circumference, uint32_t ticks_since_last) {
        set("longitud", circumference);
        set("time", 1000 + ticks_since_last);
        set("timeOld", 1000);
        set8("wheelTick", 0);
        run_handler("wheelTickHandler");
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

TEST_F(Speed, PulseArithmetic) {
    struct Case {
        uint32_t circumference, ticks, ms, kmh;
    };
    const Case cases[] = {
        {140, 10, 358, 1288},   // 2.1875 m in 10 ticks: 20.125 km/h
        {140, 1, 3589, 12920},  // 201.875 km/h
        {128, 128, 25, 90},     // 2 m, slowest speed above 0: 1/64 m a tick
        {128, 129, 0, 0},       // one tick more: nothing left of the quotient
    };
    for (const Case& c : cases) {
        set("distancia", 500);
        pulse(c.circumference, c.ticks);
        EXPECT_EQ(get("velocidadMS"), c.ms) << c.circumference << " m/64 in " << c.ticks;
        EXPECT_EQ(get("velocidadKH"), c.kmh) << c.circumference << " m/64 in " << c.ticks;
        EXPECT_EQ(get("distancia"), 500 + c.circumference);
        EXPECT_EQ(get("timeOld"), 1000 + c.ticks);
        EXPECT_EQ(get8("wheelTick"), 1);
    }
    // The steps of the truncated quotient, over every tick count that moves.
    for (uint32_t ticks = 1; ticks <= 200; ticks++) {
        pulse(140, ticks);
        ASSERT_EQ(get("velocidadKH"), ticks > 140 ? 0 : expected_kmh(140, ticks)) << ticks;
    }
}

TEST_F(Speed, MaximumFollowsWholeKilometresPerHour) {
    struct Case {
        uint32_t before, after;  // 20.125 km/h arrives
    };
    for (const Case c : {Case{0, 20}, Case{19, 20}, Case{20, 20}, Case{21, 21}}) {
        set("velocidadMax", c.before);
        pulse(140, 10);
        EXPECT_EQ(get("velocidadMax"), c.after) << "maximum " << c.before;
    }
}

TEST_F(Speed, TwoPulsesWithinOneTickKeepTheSpeeds) {
    set("velocidadKH", 1288);
    set("velocidadMS", 358);
    set("velocidadMax", 20);
    set("distancia", 0);
    pulse(140, 0);
    EXPECT_EQ(get("velocidadKH"), 1288u);
    EXPECT_EQ(get("velocidadMS"), 358u);
    EXPECT_EQ(get("distancia"), 140u) << "the turn still counts";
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
        pulse(140, 5);  // 40 km/h, were the period measured
        EXPECT_EQ(get8("pulsosSinVelocidad"), left);
        EXPECT_EQ(get("velocidadKH"), 644u);
        EXPECT_EQ(get("velocidadMS"), 179u);
        EXPECT_EQ(get("velocidadMax"), 10u);
        EXPECT_EQ(get("timeOld"), 1005u) << "the new period starts here";
    }
    EXPECT_EQ(get("distancia"), 280u);
    pulse(140, 10);
    EXPECT_EQ(get("velocidadKH"), 1288u);
    EXPECT_EQ(get("velocidadMax"), 20u);
}

TEST_F(Speed, ClockTickCountsAndStopsAStandingWheel) {
    set("longitud", 140);
    set("velocidadKH", 1288);
    set("velocidadMS", 358);
    set("velocidadMax", 20);
    set("timeOld", 1000);
    set("time", 1000 + 139);
    run_handler("isr_tick");
    EXPECT_EQ(get("time"), 1140u);
    EXPECT_EQ(get("velocidadKH"), 1288u) << "a pulse now would still give a speed";
    run_handler("isr_tick");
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
