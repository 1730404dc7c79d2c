#include "devices/adc.h"

#include <gtest/gtest.h>

namespace nerk {
namespace {

constexpr uint32_t kStart = 1, kStartByRead = 2, kSleep = 0x20, kDone = 0x40;
constexpr Picos kCycle = 15625;  // one MCLK cycle at 64 MHz, in picoseconds

class AdcTest : public testing::Test {
  protected:
    AdcTest() : adc(clock, diag) {
        clock.set_mclk_hz(64'000'000);
        adc.set_input_source([](int channel) { return static_cast<uint16_t>(100 * channel + 7); });
        adc.set_interrupt_request([this](int bit) { requests.push_back(bit); });
        adc.set_clock_gate(clocked, 1);
        adc.reset();
    }
    uint32_t con() { return adc.bus_read(Adc::kAdccon, 4); }
    uint32_t dat() { return adc.bus_read(Adc::kAdcdat, 4); }
    void write_con(uint32_t v) { adc.bus_write(Adc::kAdccon, 4, v); }
    void at(Picos t) { clock.advance_to(t); }

    Clock clock;
    Diagnostics diag;
    Adc adc;
    uint32_t clocked = 1;
    std::vector<int> requests;
};

TEST_F(AdcTest, ResetsAsleep) {
    EXPECT_EQ(con(), kSleep);
    EXPECT_EQ(dat(), 0u);
}

// ADC clock = MCLK / (2 (ADCPSR + 1)); one clock of start, then 16 of conversion.
TEST_F(AdcTest, StartBitAndEndFlagFollowTheConversionTime) {
    struct Case {
        uint32_t psr;
        uint64_t adc_clock_cycles;
    };
    for (Case c : {Case{19, 40}, Case{0, 2}, Case{255, 512}}) {
        SCOPED_TRACE(c.psr);
        adc.bus_write(Adc::kAdcpsr, 4, c.psr);
        const Picos clk = c.adc_clock_cycles * kCycle;
        EXPECT_EQ(adc.conversion_time(), 17 * clk);
        const Picos t0 = clock.now();
        const int channel = 3;
        write_con(channel << 2);
        write_con((channel << 2) | kStart);
        uint32_t flag_before = con() & kDone;
        EXPECT_EQ(con() & kStart, kStart);
        at(t0 + clk - 1);
        EXPECT_EQ(con(), (channel << 2) | kStart | flag_before) << "not begun: old flag kept";
        at(t0 + clk);
        EXPECT_EQ(con(), channel << 2u) << "begun: start bit and flag drop";
        at(t0 + 17 * clk - 1);
        EXPECT_EQ(con() & kDone, 0u);
        EXPECT_TRUE(requests.empty());
        at(t0 + 17 * clk);
        EXPECT_EQ(con(), (channel << 2) | kDone);
        EXPECT_EQ(dat(), 307u);
        EXPECT_EQ(requests, std::vector<int>{0});
        requests.clear();
        at(clock.now() + us(50));
        EXPECT_EQ(con() & kDone, kDone) << "the flag holds until the next conversion begins";
    }
}

TEST_F(AdcTest, ReadsTheSelectedInputAsTenBits) {
    adc.set_input_source(
        [](int channel) { return static_cast<uint16_t>(channel == 7 ? 0xffff : 64 * channel); });
    for (int channel = 0; channel < 8; ++channel) {
        write_con((channel << 2) | kStart);
        at(clock.now() + adc.conversion_time());
        EXPECT_EQ(dat(), channel == 7 ? 0x3ffu : 64u * channel) << channel;
    }
    EXPECT_EQ(adc.conversions(), 8u);
}

// The firmware's sampling loop: set start, wait for it to drop, wait for the flag.
TEST_F(AdcTest, PolledSamplingLoopSeesEachConversionOnce) {
    adc.bus_write(Adc::kAdcpsr, 4, 19);
    write_con(1 << 2);
    uint32_t sum = 0;
    for (int i = 0; i < 5; ++i) {
        write_con(con() | kStart);
        while (con() & kStart) at(clock.now() + 8 * kCycle);
        while (!(con() & kDone)) at(clock.now() + 8 * kCycle);
        sum += dat() & 0x3ff;
    }
    EXPECT_EQ(sum, 5u * 107);
    EXPECT_EQ(adc.conversions(), 5u);
    EXPECT_NEAR(static_cast<double>(clock.now()), 5.0 * 17 * 40 * kCycle, 5 * 16.0 * kCycle);
}

TEST_F(AdcTest, StartByReadStartsTheNextConversionOnEveryDataRead) {
    write_con((2 << 2) | kStartByRead);
    EXPECT_FALSE(adc.converting());
    EXPECT_EQ(dat(), 0u) << "the first read starts the first conversion";
    EXPECT_TRUE(adc.converting());
    at(clock.now() + adc.conversion_time());
    EXPECT_EQ(con() & kDone, kDone);
    EXPECT_EQ(dat(), 207u);
    EXPECT_TRUE(adc.converting()) << "and that read started another";
    at(clock.now() + adc.conversion_time());
    EXPECT_EQ(adc.conversions(), 2u);
}

TEST_F(AdcTest, InspectingStartsNothingAndCompletesNothing) {
    write_con((2 << 2) | kStartByRead);
    EXPECT_EQ(adc.inspect(Adc::kAdcdat, 4), 0u);
    EXPECT_FALSE(adc.converting()) << "a debugger's read of ADCDAT starts no conversion";
    dat();
    at(clock.now() + adc.conversion_time());
    EXPECT_EQ(adc.inspect(Adc::kAdccon, 4) & kDone, kDone);
    EXPECT_EQ(adc.inspect(Adc::kAdcdat, 4), 207u);
    EXPECT_EQ(adc.conversions(), 1u);
    EXPECT_FALSE(adc.converting()) << "nor does a second";
}

TEST_F(AdcTest, SleepPreventsAndAbandonsConversions) {
    write_con(kSleep | kStart);
    EXPECT_FALSE(adc.converting());
    EXPECT_TRUE(diag.contains("sleeps"));
    at(us(100));
    EXPECT_EQ(adc.conversions(), 0u);

    write_con(kStart);
    at(clock.now() + adc.conversion_time() / 2);
    write_con(kSleep);
    at(clock.now() + adc.conversion_time());
    EXPECT_EQ(adc.conversions(), 0u);
    EXPECT_EQ(con(), kSleep) << "no flag, no start";
    EXPECT_TRUE(requests.empty());
}

TEST_F(AdcTest, AConversionEndingWhileUnclockedEndsWhenTheClockIsBack) {
    write_con((1 << 2) | kStart);
    clocked = false;
    at(clock.now() + adc.conversion_time() + us(5));
    EXPECT_EQ(adc.conversions(), 0u);
    EXPECT_EQ(con(), 0u) << "registers do not respond without the clock";
    clocked = true;
    EXPECT_EQ(con() & kDone, kDone);
    EXPECT_EQ(dat(), 107u);
    EXPECT_EQ(requests, std::vector<int>{0});
}

}  // namespace
}  // namespace nerk
