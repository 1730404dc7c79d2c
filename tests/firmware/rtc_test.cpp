// The real-time-clock driver on the model: the start-up date, BCD in both
// directions, the second read at a minute's turn, and the tick interrupt.
#include "devices/rtc.h"

#include <gtest/gtest.h>

#include <array>

#include "devices/intc.h"
#include "tests/firmware/bsp_support.h"

namespace nerk {
namespace {

using namespace bsp_test;

constexpr uint32_t kTICNT = 0x01d7008c, kBCDMIN = 0x01d70074, kBCDHOUR = 0x01d70078;
constexpr uint32_t kINTMSK = 0x01e0000c;
constexpr uint32_t kBIT_TICK = 1u << 20, kBIT_GLOBAL = 1u << 26;
constexpr uint32_t kPISR_TICK = 0x0c7fff70;

// rtc_time_t: sec, min, hour, mday, wday, mon, year.
using Record = std::array<uint8_t, 7>;

class RealTimeClock : public ::testing::Test {
  protected:
    void SetUp() override {
        boot(t);
        t.call("rtc_init");
    }
    Record get() {
        t.call("rtc_gettime", {kRecord});
        Record r;
        for (size_t i = 0; i < r.size(); i++) r[i] = t.read8(kRecord + i);
        return r;
    }
    void put(const Record& r) {
        for (size_t i = 0; i < r.size(); i++) t.write8(kRecord + i, r[i]);
        t.call("rtc_puttime", {kRecord});
    }
    uint32_t byte_register(uint32_t addr) { return peek(t, addr) & 0xff; }

    static constexpr uint32_t kRecord = kDataArea + 0x100;
    Target t{NERK_FIRMWARE_ELF};
};

TEST_F(RealTimeClock, StartsOnTuesdayFirstOfJanuary2013) {
    EXPECT_EQ(get(), (Record{0, 0, 0, 1, 3, 1, 13}));
    EXPECT_EQ(byte_register(kTICNT), 0u);
}

TEST_F(RealTimeClock, WritesAndReadsPlainNumbersAsBcd) {
    put({30, 45, 9, 28, 7, 2, 24});
    EXPECT_EQ(byte_register(kBCDHOUR), 0x09u);
    EXPECT_EQ(byte_register(kBCDMIN), 0x45u);
    const Rtc::Time chip = t.board().rtc().time();
    EXPECT_EQ(chip.mday, 28);
    EXPECT_EQ(chip.wday, 7);
    EXPECT_EQ(chip.mon, 2);
    EXPECT_EQ(chip.year, 24);
    EXPECT_EQ(get(), (Record{30, 45, 9, 28, 7, 2, 24}));

    const Record records[] = {{59, 59, 23, 31, 1, 12, 99}, {1, 0, 0, 1, 1, 1, 0}};
    for (const Record& r : records) {
        put(r);
        EXPECT_EQ(get(), r);
    }
}

TEST_F(RealTimeClock, ReadsAgainWhenSecondsAreZero) {
    put({30, 10, 8, 5, 2, 6, 15});
    get();
    const uint64_t once = t.last_call_cycles();
    put({0, 10, 8, 5, 2, 6, 15});
    EXPECT_EQ(get(), (Record{0, 10, 8, 5, 2, 6, 15}));
    const uint64_t twice = t.last_call_cycles();
    EXPECT_GT(twice, once + once / 4) << "no second read of the registers";
}

TEST_F(RealTimeClock, OpeningDropsARequestThatCameWhileClosed) {
    const uint32_t counter = kDataArea;
    const uint32_t handler = counting_handler(t, counter, kBIT_TICK);
    t.board().intc().request(20);  // TICK
    t.call("rtc_open", {handler, 127});
    t.run_for(ms(10));
    EXPECT_EQ(t.read32(counter), 0u);
}

TEST_F(RealTimeClock, TickInterruptOpensAndCloses) {
    const uint32_t counter = kDataArea;
    const uint32_t handler = counting_handler(t, counter, kBIT_TICK);
    t.call("rtc_open", {handler, 4});
    EXPECT_EQ(t.read32(kPISR_TICK), handler);
    EXPECT_EQ(byte_register(kTICNT), 0x84u);
    EXPECT_EQ(peek(t, kINTMSK) & (kBIT_TICK | kBIT_GLOBAL), 0u);
    t.run_for(ms(1000));  // every 5/128 s: 25.6 a second
    EXPECT_GE(t.read32(counter), 25u);
    EXPECT_LE(t.read32(counter), 26u);

    t.call("rtc_close");
    EXPECT_EQ(byte_register(kTICNT), 0u);
    EXPECT_EQ(peek(t, kINTMSK) & kBIT_TICK, kBIT_TICK);
    EXPECT_EQ(t.read32(kPISR_TICK), t.symbol("isr_TICK_dummy"));

    t.write32(counter, 0);
    t.call("rtc_open", {handler, 127});
    t.run_for(ms(3000) + ms(10));
    EXPECT_EQ(t.read32(counter), 3u);
    t.call("rtc_close");
}

}  // namespace
}  // namespace nerk
