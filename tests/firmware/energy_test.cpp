// Calories and fuel savings on the model: the energy from the weight and
// the time since the start (across midnight too), the saving from whole
// kilometres, the page 4 fields, and the reset that restarts both figures.
#include <gtest/gtest.h>

#include "tests/firmware/app_support.h"

namespace nerk::app_test {
namespace {

class Energy : public App {
  protected:
    void SetUp() override {
        App::SetUp();
        t.call("lcd_clear");
    }
    void start_at(uint8_t hour, uint8_t min) {
        set8("oldHora", hour);
        set8("oldMin", min);
    }
    void clock_at(uint8_t hour, uint8_t min) { set_clock({30, min, hour, 1, 3, 1, 13}); }
};

TEST_F(Energy, CaloriesFromWeightAndMinutes) {
    struct Case {
        uint32_t kg;
        uint8_t start_h, start_m, now_h, now_m;
        uint32_t q6;
        const char* field;  // four double cells from x = 10
        int unit_x;
    };
    const Case cases[] = {
        {80, 10, 0, 10, 10, 6400, " 100", 74},
        {80, 10, 0, 11, 40, 64000, "1000", 74},
        {75, 10, 0, 10, 1, 600, "   9", 90},  // 9.375 kcal
        {80, 10, 0, 10, 0, 0, "   0", 90},
        {80, 23, 50, 0, 10, 12800, " 200", 74},  // 20 minutes across midnight
        {80, 12, 0, 11, 59, 1439 * 640, "14390", 90},
    };
    for (const Case& c : cases) {
        set("peso", c.kg);
        start_at(c.start_h, c.start_m);
        clock_at(c.now_h, c.now_m);
        t.call("showCalorias");
        EXPECT_EQ(get("calorias"), c.q6) << c.field;
        EXPECT_TRUE(shows("CALORIAS", 10, 130, 2));
        EXPECT_TRUE(shows(c.field, 10, 180, 2));
        EXPECT_TRUE(shows("  Kcal", c.unit_x, 192)) << c.field;
    }
}

TEST_F(Energy, FuelSavingFromWholeKilometres) {
    struct Case {
        uint32_t metres;
        uint32_t q6;
        const char *euros, *decimals;  // euros: four double cells from x = 144
        int point_x;
    };
    const Case cases[] = {
        {999, 0, "   0", "000", 208},      {1000, 4, "   0", "062", 208},
        {13000, 62, "   0", "968", 208},   {13900, 62, "   0", "968", 208},
        {14000, 67, "   1", "046", 208},   {100000, 481, "   7", "515", 208},
        {133000, 640, "  10", "000", 208},
    };
    for (const Case& c : cases) {
        set("distancia", c.metres * 64);
        t.call("showAhorroCombustible");
        EXPECT_EQ(get("ahorro_combustible"), c.q6) << c.metres;
        EXPECT_TRUE(shows("AHORRO DE", 160, 110, 2));
        EXPECT_TRUE(shows("COMBUSTIBLE", 144, 140, 2));
        EXPECT_TRUE(shows(c.euros, 144, 180, 2));
        EXPECT_TRUE(shows(std::string(".") + c.decimals, c.point_x, 192)) << c.metres;
    }
}

TEST_F(Energy, UnitsThatMoveLeaveNothingBehind) {
    set("peso", 75);
    start_at(10, 0);
    for (uint8_t minutes : {1, 2}) {  // 9 then 18 kcal
        clock_at(10, minutes);
        t.call("showCalorias");
    }
    EXPECT_TRUE(shows("  18", 10, 180, 2));
    EXPECT_TRUE(shows("  Kcal  ", 74, 192));

    struct Case {
        uint32_t km;
        const char* row;  // from the point at x = 208 to x = 304
    };
    for (const Case& c : {Case{13, ".968 Euros  "}, Case{14, ".046  Euros "},
                          Case{133, ".000   Euros"}, Case{100, ".515 Euros  "}}) {
        set("distancia", c.km * 1000 * 64);
        t.call("showAhorroCombustible");
        EXPECT_TRUE(shows(c.row, 208, 192)) << c.km << " km";
    }
}

// Five or more digits run past the four-cell field and push the label on;
// a figure of another width after them leaves the screen as if it had been
// drawn alone.
TEST_F(Energy, EnergyAfterALongFigureLeavesNothingBehind) {
    struct Reading {
        uint32_t kg;
        uint8_t hour, min;  // the start is 10:00
        uint32_t kcal;
    };
    const Reading day_of_80kg{80, 9, 59, 14390};  // 1439 minutes
    const Reading day_of_999kg{999, 9, 59, 179695};
    const Reading zero{80, 10, 0, 0};
    const Reading thousand{80, 11, 40, 1000};
    struct Case {
        Reading wide, narrow;
    };
    const Case cases[] = {
        {day_of_80kg, zero},
        {day_of_80kg, thousand},
        {day_of_999kg, day_of_80kg},
        {day_of_999kg, zero},
    };
    auto draw = [this](const Reading& r) {
        set("peso", r.kg);
        start_at(10, 0);
        clock_at(r.hour, r.min);
        t.call("showCalorias");
        ASSERT_EQ(get("calorias") >> 6, r.kcal);
    };
    for (const Case& c : cases) {
        for (const auto& [first, second] :
             {std::pair{c.wide, c.narrow}, std::pair{c.narrow, c.wide}}) {
            t.call("lcd_clear");
            draw(second);
            const std::vector<uint8_t> alone = frame();
            t.call("lcd_clear");
            draw(first);
            draw(second);
            EXPECT_TRUE(frame() == alone) << first.kcal << " then " << second.kcal;
        }
    }
}

TEST_F(Energy, ResetRestartsBothFigures) {
    set("peso", 80);
    start_at(8, 0);
    clock_at(9, 30);
    set("distancia", 25500 * 64);
    t.call("showCalorias");
    t.call("showAhorroCombustible");
    ASSERT_GT(get("calorias"), 0u);
    ASSERT_GT(get("ahorro_combustible"), 0u);

    t.call("resetCalComb");
    t.call("showCalorias");
    t.call("showAhorroCombustible");
    EXPECT_EQ(get("calorias"), 0u);
    EXPECT_EQ(get("ahorro_combustible"), 0u);
    EXPECT_TRUE(shows("   0", 10, 180, 2));
    EXPECT_TRUE(shows("   0", 144, 180, 2));

    // Ten minutes and one kilometre later.
    clock_at(9, 40);
    set("distancia", 26500 * 64);
    t.call("showCalorias");
    t.call("showAhorroCombustible");
    EXPECT_EQ(get("calorias"), 6400u);
    EXPECT_EQ(get("ahorro_combustible"), 4u);

    // A distance reset restarts the saving as well.
    t.call("resetDistancia");
    set("distancia", 500 * 64);
    t.call("showAhorroCombustible");
    EXPECT_EQ(get("ahorro_combustible"), 0u);
}

}  // namespace
}  // namespace nerk::app_test
