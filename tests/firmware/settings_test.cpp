// The rider's settings on the model: the digit reader, the radius and
// weight entries with their echoes and arithmetic, and the configuration
// dialogue's questions and resets.
#include <gtest/gtest.h>

#include "tests/firmware/app_support.h"

namespace nerk::app_test {
namespace {

class Settings : public EntryScreens {};

TEST_F(Settings, RadiusGivesTheCircumference) {
    struct Case {
        int first, second;
        uint32_t circumference;
        const char* echo;
    };
    const Case cases[] = {
        {3, 2, 128, "32"},                                        // 2.0 m
        {3, 5, 140, "35"},                                        // 2.1875 m
        {9, 9, 397, "99"}, {0, 0, 0, "00"}, {0xa, 0, 402, "a0"},  // key A counts 10: radius 100
    };
    for (const Case& c : cases) {
        type_keys({c.first, c.second, kKeyOk});
        std::vector<uint8_t> before_ok;
        snapshot_at(ms(520), before_ok);
        call_waiting("getWheel", 2 * kSecond);
        EXPECT_EQ(get("longitud"), c.circumference) << c.echo;
        EXPECT_TRUE(shows_in(before_ok, "Introduzca radio de la rueda", 20, 16));
        EXPECT_TRUE(shows_in(before_ok, "(00 to 99 cm)", 20, 32));
        EXPECT_TRUE(shows_in(before_ok, c.echo, 20, 64));
        EXPECT_TRUE(shows_in(before_ok, "Pulse ok para continuar", 20, 144));
    }
}

TEST_F(Settings, WeightTakesThreeDigits) {
    struct Case {
        int a, b, c;
        uint32_t kg;
        const char* echo;
    };
    const Case cases[] = {{1, 8, 0, 180, "180"}, {0, 7, 5, 75, "075"}, {9, 9, 9, 999, "999"}};
    for (const Case& c : cases) {
        type_keys({c.a, c.b, c.c, kKeyOk});
        std::vector<uint8_t> before_ok;
        snapshot_at(ms(770), before_ok);
        call_waiting("getPeso", 2 * kSecond);
        EXPECT_EQ(get("peso"), c.kg);
        EXPECT_TRUE(shows_in(before_ok, "Introduzca su peso", 20, 16));
        EXPECT_TRUE(shows_in(before_ok, "(00 to 199 kg)", 20, 32));
        EXPECT_TRUE(shows_in(before_ok, c.echo, 20, 64));
    }
}

TEST_F(Settings, PressWithoutAKeyToScanIsNoDigit) {
    key_press(4, ms(20), ms(10));  // let go within the 30 ms press delay
    key_press(6, ms(200));
    EXPECT_EQ(call_waiting("getKeypadNum", kSecond), 6u);
    EXPECT_EQ(get8("tecla"), 6);
}

class Configuration : public Settings {
  protected:
    void SetUp() override {
        Settings::SetUp();
        t.call("init_ISR_keypad", {t.symbol("keypad_ISR")});
        set("distancia", 5000 * 64);
        set("velocidadMax", 30);
        set("peso", 70);
        set("longitud", 140);
        set8("cargaFondo", 1);
    }
};

TEST_F(Configuration, DeclinedThreeTimesKeepsEverything) {
    type_keys({kKeyCancel, kKeyReset, 3});
    std::vector<uint8_t> first, second, third;
    snapshot_at(ms(40), first);
    snapshot_at(ms(290), second);
    snapshot_at(ms(540), third);
    call_waiting("showConfiguracion", 2 * kSecond);

    EXPECT_TRUE(shows_in(first, "Configuracion:", 20, 30, 2));
    EXPECT_TRUE(shows_in(first, "Fecha y hora", 20, 100, 2));
    EXPECT_TRUE(shows_in(first, " (OK/C):", 20, 170, 2));
    EXPECT_TRUE(shows_in(second, "Radio de la", 20, 100, 2));
    EXPECT_TRUE(shows_in(second, "rueda (OK/C):", 20, 170, 2));
    EXPECT_TRUE(shows_in(third, "Peso", 20, 100, 2));

    EXPECT_EQ(get("distancia"), 5000u * 64);
    EXPECT_EQ(get("velocidadMax"), 30u);
    EXPECT_EQ(get("peso"), 70u);
    EXPECT_EQ(get8("cargaFondo"), 0) << "the page draws its background again";
    EXPECT_EQ(reg(kINTMSK) & (kBIT_KEYPAD | kBIT_GLOBAL), 0u);
}

TEST_F(Configuration, WeightAloneResetsTheRide) {
    type_keys({kKeyCancel, kKeyCancel, kKeyOk, 0, 7, 5, kKeyOk});
    call_waiting("showConfiguracion", 3 * kSecond);
    EXPECT_EQ(get("peso"), 75u);
    EXPECT_EQ(get("longitud"), 140u);
    EXPECT_EQ(get("distancia"), 0u);
    EXPECT_EQ(get("velocidadMax"), 0u);
    EXPECT_EQ(get("calorias"), 0u);
    EXPECT_EQ(get8("crono"), 0);
}

TEST_F(Configuration, KeyZeroAnswersNothing) {
    type_keys({0, kKeyCancel, kKeyCancel, kKeyCancel});
    std::vector<uint8_t> after_zero;
    snapshot_at(ms(290), after_zero);
    call_waiting("showConfiguracion", 2 * kSecond);
    EXPECT_TRUE(shows_in(after_zero, "Fecha y hora", 20, 100, 2));
    EXPECT_EQ(get("distancia"), 5000u * 64);
}

}  // namespace
}  // namespace nerk::app_test
