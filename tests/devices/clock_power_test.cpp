/*
 * Drives ClockPower through its registers and checks what they steer: the MCLK of the shared
 * `clock`, the clock gates of other devices, and the idle line that holds the core. A test writes
 * PLLCON, CLKCON or CLKSLOW, then looks at `clock`, at a gated device or at the messages left in
 * `diag`.
 */
#include "devices/clock_power.h"

#include "chip_test_support.h"
#include "devices/seven_segment.h"

namespace nerk {
namespace {

constexpr uint32_t PLLCON = 0x0, CLKCON = 0x4, CLKSLOW = 0x8, LOCKTIME = 0xc;

class ClockPowerTest : public testing::ChipTest {
  protected:
    ClockPower power{clock, diag};
};

TEST_F(ClockPowerTest, ResetGivesEightMegahertz) {
    power.reset();
    EXPECT_EQ(rd(power, CLKCON), 0x7ff8u);
    EXPECT_EQ(rd(power, CLKSLOW), 0x9u);
    EXPECT_EQ(rd(power, LOCKTIME), 0xfffu);
    EXPECT_EQ(clock.mclk_hz(), 8'000'000u);
    EXPECT_EQ(power.mclk_hz(), 8'000'000u);
}

TEST_F(ClockPowerTest, PllAndSlowModeSetMclk) {
    struct Case {
        uint32_t pllcon, clkslow;
        uint64_t hz;
    };
    // PLLCON 0x38021 holds MDIV 56 (from bit 12), PDIV 2 (from bit 4) and SDIV 1: (56 + 8) x 8 MHz
    // / ((2 + 2) x 2) = 64 MHz. Slow mode, CLKSLOW bit 4, bypasses that: 8 MHz / (2 x 8) = 500
    // kHz.
    for (auto c : {Case{0x38021, 0x8, 64'000'000},   // the firmware's setting
                   Case{0x38021, 0x0, 64'000'000},   // slow divider alone changes nothing
                   Case{0x34031, 0x8, 48'000'000},   // (52 + 8) x 8 / (5 x 2)
                   Case{0x38022, 0x8, 32'000'000},   // SDIV 2
                   Case{0x38021, 0x18, 500'000},     // slow mode, SLOW_VAL 8
                   Case{0x38021, 0x10, 8'000'000},   // slow mode, SLOW_VAL 0: Fin
                   Case{0x38021, 0x38, 500'000}}) {  // slow mode with the PLL off
        wr(power, PLLCON, c.pllcon);
        wr(power, CLKSLOW, c.clkslow);
        EXPECT_EQ(clock.mclk_hz(), c.hz) << hex32(c.pllcon) << " " << hex32(c.clkslow);
    }
    EXPECT_TRUE(diag.reports().empty());
}

TEST_F(ClockPowerTest, PllOffOutsideSlowModeIsLogged) {
    // Bit 5 without bit 4: the PLL is off but slow mode is not selected. MCLK still drops to the
    // slow rate, 8 MHz / (2 x 8), and a report is left.
    wr(power, CLKSLOW, 0x28);
    EXPECT_EQ(clock.mclk_hz(), 500'000u);
    EXPECT_TRUE(diag.contains("PLL off outside slow mode"));
}

TEST_F(ClockPowerTest, GatedBlockDoesNotRespondAndSaysSo) {
    SevenSegment latch{clock, diag};
    int changes = 0;
    power.gate(latch, ClockPower::kGpio, [&] { ++changes; });
    wr(power, CLKCON, 0x7ff8 & ~(1u << ClockPower::kGpio));
    EXPECT_FALSE(latch.clocked());
    wr(latch, 0, 0x12, 1);
    EXPECT_EQ(latch.value(), 0xffu);
    EXPECT_TRUE(diag.contains("clock is off"));
    wr(power, CLKCON, 0x7ff8 & ~(1u << ClockPower::kAdc));  // GPIO back on, ADC off
    wr(latch, 0, 0x12, 1);
    EXPECT_EQ(latch.value(), 0x12u);
    EXPECT_EQ(changes, 2) << "told of the GPIO bit's changes only";
    EXPECT_FALSE(power.block_enabled(ClockPower::kAdc));
    EXPECT_TRUE(power.block_enabled(ClockPower::kUart0));
}

TEST_F(ClockPowerTest, IdleHoldsTheCoreUntilAnInterrupt) {
    EXPECT_FALSE(power.idle().level());
    wr(power, CLKCON, 0x7ff8 | 0x4);
    EXPECT_TRUE(power.idle().level());
    // Leaving idle also clears bit 2 of CLKCON, so the register reads as it did before idle was
    // entered.
    power.leave_idle();
    EXPECT_FALSE(power.idle().level());
    EXPECT_EQ(rd(power, CLKCON), 0x7ff8u);
}

}  // namespace
}  // namespace nerk
