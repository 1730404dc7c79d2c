// Average speed and speed difference on the model: the sample window and its
// blend, the sampling seconds, the mean, and page 3's fields.
#include <gtest/gtest.h>

#include <array>

#include "tests/firmware/app_support.h"

namespace nerk::app_test {
namespace {

class Average : public App {
  protected:
    std::array<uint32_t, 10> window() {
        std::array<uint32_t, 10> w;
        for (uint32_t i = 0; i < 10; i++) w[i] = t.read32(t.symbol("medias") + 4 * i);
        return w;
    }
    void set_window(const std::array<uint32_t, 10>& w, uint8_t filled) {
        for (uint32_t i = 0; i < 10; i++) t.write32(t.symbol("medias") + 4 * i, w[i]);
        set8("numMedias", filled);
    }
    void sample_at_second(uint8_t sec, uint32_t kmh_q6) {
        set_clock({sec, 0, 12, 1, 3, 1, 13});
        set("velocidadKH", kmh_q6);
        t.call("calcularVelocidadMedia");
    }
};

TEST_F(Average, SamplesFillTheWindowInOrder) {
    set_window({}, 0);
    for (uint32_t s : {640u, 1280u, 1920u}) {
        set("velocidadKH", s);
        t.call("nuevaMuestra");
    }
    EXPECT_EQ(get8("numMedias"), 3);
    EXPECT_EQ(window(), (std::array<uint32_t, 10>{640, 1280, 1920}));
}

TEST_F(Average, FullWindowBlendsItsTwoOldestSlots) {
    set_window({100, 201, 2, 3, 4, 5, 6, 7, 8, 9}, 10);
    set("velocidadKH", 99);
    t.call("nuevaMuestra");
    EXPECT_EQ(get8("numMedias"), 10);
    EXPECT_EQ(window(), (std::array<uint32_t, 10>{150, 2, 3, 4, 5, 6, 7, 8, 9, 99}));
}

TEST_F(Average, MeanIsTakenOnSecondsThatAreMultiplesOfTen) {
    set_window({}, 0);
    set("velocidadMedia", 0);
    sample_at_second(5, 640);
    EXPECT_EQ(get8("numMedias"), 0) << "no sample at second 5";
    sample_at_second(10, 640);
    sample_at_second(20, 1280);
    sample_at_second(30, 1920);
    EXPECT_EQ(get("velocidadMedia"), 1280u) << "10, 20 and 30 km/h";

    set_window({}, 0);
    sample_at_second(40, 640);
    sample_at_second(50, 672);
    EXPECT_EQ(get("velocidadMedia"), 656u) << "10.0 and 10.5 km/h";
    sample_at_second(51, 6400);
    EXPECT_EQ(get("velocidadMedia"), 656u);
}

TEST_F(Average, DifferenceIsBetweenWholeKilometresPerHour) {
    struct Case {
        uint32_t current, average, shown;
    };
    const Case cases[] = {
        {12 * 64, 20 * 64, 8},
        {20 * 64 + 58, 20 * 64 + 6, 0},  // 20.9 and 20.1
        {150 * 64, 10 * 64, 140},
    };
    for (const Case& c : cases) {
        fill_black();
        set("velocidadKH", c.current);
        set("velocidadMedia", c.average);
        t.call("showDiferenciaVelocidades");
        // Its last cell lies under the number's first.
        EXPECT_TRUE(shows("Diferencia velocidades:", 20, 172));
        const std::string number = std::to_string(c.shown);
        const int x = c.shown > 9 ? 226 : 210;
        EXPECT_TRUE(shows(number, x, 160, 2));
        const int unit_x = c.shown > 99 ? x + 48 : x + 32;
        EXPECT_TRUE(shows("Km/h ", unit_x, 172));
        EXPECT_TRUE(nothing_past_right_edge(160, 32)) << c.shown;
    }
}

TEST_F(Average, AverageFieldIsRightAligned) {
    struct Case {
        uint32_t kmh;
        const char* field;  // from x = 210
        int unit_x;
    };
    const Case cases[] = {{7, "  7", 274}, {25, " 25", 258}, {104, "104", 258}};
    for (const Case& c : cases) {
        set("velocidadMedia", c.kmh * 64);
        t.call("showVelocidadMedia");
        EXPECT_TRUE(shows("Velocidad media: ", 20, 52));
        EXPECT_TRUE(shows(c.field, 210, 40, 2));
        EXPECT_TRUE(shows("Km/h", c.unit_x, 52));
    }
}

TEST_F(Average, NarrowerValuesLeaveNothingBehind) {
    t.call("lcd_clear");
    set("velocidadMedia", 0);
    for (uint32_t kmh : {15u, 5u}) {
        set("velocidadKH", kmh * 64);
        t.call("showDiferenciaVelocidades");
    }
    EXPECT_TRUE(shows("5", 210, 160, 2));
    EXPECT_TRUE(shows(" ", 226, 160, 2));
    EXPECT_TRUE(shows("Km/h    ", 242, 172));

    for (uint32_t max : {123u, 0u}) {
        set("velocidadMax", max);
        t.call("showVelocidadMaxima");
    }
    EXPECT_TRUE(shows("0", 210, 100, 2));
    EXPECT_TRUE(shows(" ", 226, 100, 2));
    EXPECT_TRUE(shows("Km/h    ", 242, 112));

    for (uint32_t kmh : {7u, 25u}) {
        set("velocidadMedia", kmh * 64);
        t.call("showVelocidadMedia");
    }
    EXPECT_TRUE(shows(" 25", 210, 40, 2));
    EXPECT_TRUE(shows("Km/h  ", 258, 52));
    set("velocidadMedia", 7 * 64);
    t.call("showVelocidadMedia");
    EXPECT_TRUE(shows("  7", 210, 40, 2));
    EXPECT_TRUE(shows("  Km/h  ", 258, 52));
}

}  // namespace
}  // namespace nerk::app_test
