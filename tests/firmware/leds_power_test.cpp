// LEDs and clock gating on the model: pins, the LED mirror, and the CLKCON
// groups of power_on and power_off.
#include <gtest/gtest.h>

#include "devices/ports.h"
#include "tests/firmware/bsp_support.h"

namespace nerk {
namespace {

using namespace bsp_test;

constexpr uint32_t kLEFT = 1, kRIGHT = 2;
constexpr uint32_t kCLKCON = 0x01d80004;

class Leds : public ::testing::Test {
  protected:
    void SetUp() override {
        boot(t);
        t.call("leds_init");
    }
    bool pin(int n) { return t.board().ports().pin_level(Port::B, n); }
    uint32_t status(uint32_t led) { return t.call("led_status", {led}); }
    Target t{NERK_FIRMWARE_ELF};
};

TEST_F(Leds, StartDarkWithPinsHigh) {
    EXPECT_EQ(status(kLEFT), 0u);
    EXPECT_EQ(status(kRIGHT), 0u);
    EXPECT_TRUE(pin(9));
    EXPECT_TRUE(pin(10));
    EXPECT_TRUE(t.board().ports().is_output(Port::B, 9));
    EXPECT_TRUE(t.board().ports().is_output(Port::B, 10));
}

TEST_F(Leds, OperationsDrivePinsAndMirror) {
    t.call("led_on", {kRIGHT});
    EXPECT_FALSE(pin(10));
    EXPECT_TRUE(pin(9));
    EXPECT_TRUE(t.board().led_lit(1));
    EXPECT_EQ(status(kRIGHT), 1u);
    EXPECT_EQ(status(kLEFT | kRIGHT), 2u);

    t.call("led_toggle", {kLEFT});
    EXPECT_FALSE(pin(9));
    EXPECT_EQ(status(kLEFT), 1u);
    EXPECT_EQ(status(kLEFT | kRIGHT), 3u);
    t.call("led_toggle", {kLEFT});
    EXPECT_TRUE(pin(9));
    EXPECT_EQ(status(kLEFT), 0u);

    t.call("led_off", {kLEFT | kRIGHT});
    EXPECT_TRUE(pin(9));
    EXPECT_TRUE(pin(10));
    EXPECT_EQ(status(kLEFT | kRIGHT), 0u);
}

TEST_F(Leds, LeaveTheOtherPinsOfPortBAlone) {
    const uint32_t pdatb = 0x01d2000c;
    const uint32_t other_outputs = 0xb0;  // PB4, PB5, PB7
    poke(t, pdatb, 0x090);                // PB4, PB7 high, PB5 low, LEDs lit
    t.call("led_off", {kLEFT});
    t.call("led_toggle", {kRIGHT});
    t.call("led_on", {kLEFT});
    EXPECT_EQ(peek(t, pdatb) & other_outputs, 0x090u);
}

TEST(Power, GroupsOfClkcon) {
    Target t(NERK_FIRMWARE_ELF);
    struct Case {
        const char* op;
        uint32_t device, before, after;
    };
    const Case cases[] = {
        {"power_on", 3, 0, 0x488},        // TIMER brings GPIO and BDMA
        {"power_on", 14, 0, 0x4480},      // IIS likewise
        {"power_on", 8, 0x7000, 0x7580},  // UART0
        {"power_on", 11, 0, 0x880},       // RTC brings BDMA only
        {"power_on", 10, 0, 0x480},       // GPIO
        {"power_on", 4, 0, 0x10},         // ZDMA alone
        {"power_on", 7, 0, 0x80},         // BDMA alone
        {"power_on", 2, 0, 0},            // not a device
        {"power_on", 15, 0, 0},
        {"power_on", 0, 0, 0},
        {"power_off", 12, 0x7ff8, 0x6ff8},  // ADC only
        {"power_off", 3, 0x488, 0x480},     // GPIO stays, and so BDMA
        {"power_off", 10, 0x480, 0},        // the last block takes BDMA along
        {"power_off", 11, 0x890, 0x10},     // RTC, the last one; ZDMA stays
        {"power_off", 4, 0x7ff8, 0x7fe8},   // ZDMA alone
        {"power_off", 7, 0x7ff8, 0x7f78},   // BDMA alone
        {"power_off", 15, 0x7ff8, 0x7ff8},
        {"power_off", 1, 0x7ff8, 0x7ff8},
    };
    for (const Case& c : cases) {
        poke(t, kCLKCON, c.before);
        t.call(c.op, {c.device});
        EXPECT_EQ(peek(t, kCLKCON) & 0x7fff, c.after)
            << c.op << "(" << c.device << ") from 0x" << std::hex << c.before;
    }
    poke(t, kCLKCON, 0x1000);
    EXPECT_EQ(t.call("power_status", {12}), 1u);
    EXPECT_EQ(t.call("power_status", {11}), 0u);
}

}  // namespace
}  // namespace nerk
