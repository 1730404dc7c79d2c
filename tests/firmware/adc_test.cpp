// The converter driver on the model's converter: asleep and unclocked after
// init, awake after adc_on, the truncated mean of five conversions of the
// selected input, and the interrupt slot.
#include "devices/adc.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/firmware/bsp_support.h"

namespace nerk {
namespace {

using namespace bsp_test;

constexpr uint32_t kCLKCON = 0x01d80004, kADCCON = 0x01d40000, kADCPSR = 0x01d40004;
constexpr uint32_t kINTMSK = 0x01e0000c, kPISR_ADC = 0x0c7fff20;
constexpr uint32_t kBIT_ADC = 1u << 0, kBIT_GLOBAL = 1u << 26;

class AdcDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        boot(t);
        t.call("timers_init");
        t.call("adc_init");
    }
    // The converter's inputs read `readings` in turn; the channels asked for are kept.
    void feed(std::vector<uint16_t> readings) {
        readings_ = std::move(readings);
        next_ = 0;
        channels_.clear();
        t.board().adc().set_input_source([this](int channel) {
            channels_.push_back(channel);
            return readings_[next_++ % readings_.size()];
        });
    }
    Target t{NERK_FIRMWARE_ELF};
    std::vector<uint16_t> readings_;
    size_t next_ = 0;
    std::vector<int> channels_;
};

TEST_F(AdcDriver, InitLeavesItAsleepAndUnclockedOnWakesIt) {
    EXPECT_EQ(t.call("adc_status"), 0u);
    EXPECT_EQ(peek(t, kCLKCON) & (1u << 12), 0u) << "converter clock off";
    EXPECT_EQ(peek(t, kCLKCON) & (1u << 7), 1u << 7) << "BDMA clock on";
    const Picos start = t.board().clock().now();
    t.call("adc_on");
    EXPECT_NEAR(static_cast<double>(t.board().clock().now() - start) / ms(1), 10, 0.2)
        << "it settles before use";
    EXPECT_EQ(t.call("adc_status"), 1u);
    EXPECT_EQ(peek(t, kADCPSR), 19u);
    EXPECT_EQ(peek(t, kADCCON) & 0x20, 0u) << "awake";
    t.call("adc_off");
    EXPECT_EQ(t.call("adc_status"), 0u);
    EXPECT_EQ(peek(t, kCLKCON) & (1u << 12), 0u);
}

TEST_F(AdcDriver, SampleIsTheTruncatedMeanOfFiveConversions) {
    struct Case {
        std::vector<uint16_t> readings;
        uint32_t mean;
    };
    const Case cases[] = {
        {{1023, 1023, 1023, 1023, 1023}, 1023},
        {{0, 0, 0, 0, 4}, 0},
        {{100, 101, 101, 101, 101}, 100},
        {{0, 1023, 0, 1023, 1}, 409},
    };
    t.call("adc_on");
    for (const Case& c : cases) {
        feed(c.readings);
        const uint64_t before = t.board().adc().conversions();
        const Picos start = t.board().clock().now();
        EXPECT_EQ(t.call("adc_getSample", {7}), c.mean);
        EXPECT_EQ(t.board().adc().conversions() - before, 5u);
        EXPECT_GE(t.board().clock().now() - start, ms(10)) << "the settling time comes first";
        EXPECT_EQ(channels_, std::vector<int>(5, 7)) << "input AIN7 selected";
    }
    EXPECT_EQ(peek(t, kADCCON) & 0x3e, 0x1cu) << "input 7, awake, no start-by-read";
}

TEST_F(AdcDriver, OpenAndCloseTheInterruptSlot) {
    const uint32_t mask = peek(t, kINTMSK);
    t.call("adc_open", {0x0c400400});
    EXPECT_EQ(t.read32(kPISR_ADC), 0x0c400400u);
    EXPECT_EQ(peek(t, kINTMSK), mask & ~(kBIT_ADC | kBIT_GLOBAL));
    t.call("adc_close");
    EXPECT_EQ(t.read32(kPISR_ADC), t.symbol("isr_ADC_dummy"));
    EXPECT_EQ(peek(t, kINTMSK), (mask & ~(kBIT_ADC | kBIT_GLOBAL)) | kBIT_ADC);
}

}  // namespace
}  // namespace nerk
