#include "devices/rtc.h"

#include "chip_test_support.h"
#include "devices/clock_power.h"

namespace nerk {
namespace {

constexpr uint32_t RTCCON = 0x40, RTCALM = 0x50, ALMSEC = 0x54, BCDSEC = 0x70, BCDMIN = 0x74,
                   BCDHOUR = 0x78, BCDDAY = 0x7c, BCDDATE = 0x80, BCDMON = 0x84, BCDYEAR = 0x88,
                   TICNT = 0x8c;

class RtcTest : public testing::ChipTest {
  protected:
    RtcTest() { rtc.reset(); }
    // Sets the clock through its registers as the driver does (BCD, RTCEN around).
    void set(int year, int mon, int mday, int wday, int hour, int min, int sec) {
        auto bcd = [](int v) { return static_cast<uint32_t>(v / 10 * 16 + v % 10); };
        wr(rtc, RTCCON, 1, 1);
        wr(rtc, BCDYEAR, bcd(year), 1);
        wr(rtc, BCDMON, bcd(mon), 1);
        wr(rtc, BCDDAY, bcd(mday), 1);
        wr(rtc, BCDDATE, bcd(wday), 1);
        wr(rtc, BCDHOUR, bcd(hour), 1);
        wr(rtc, BCDMIN, bcd(min), 1);
        wr(rtc, BCDSEC, bcd(sec), 1);
        wr(rtc, RTCCON, 0, 1);
    }
    // The registers, year first: {BCDYEAR, BCDMON, BCDDAY, BCDDATE, BCDHOUR, BCDMIN, BCDSEC}.
    std::vector<uint32_t> read() {
        std::vector<uint32_t> v;
        for (uint32_t offset : {BCDYEAR, BCDMON, BCDDAY, BCDDATE, BCDHOUR, BCDMIN, BCDSEC})
            v.push_back(rd(rtc, offset, 1));
        return v;
    }
    Rtc rtc{clock, diag, intc};
};

TEST_F(RtcTest, PowersOnAtTheStartOf2000) {
    EXPECT_EQ(read(), (std::vector<uint32_t>{0x00, 0x01, 0x01, 0x07, 0x00, 0x00, 0x00}));
}

TEST_F(RtcTest, CalendarCarries) {
    struct Case {
        const char* name;
        std::vector<int> from;  // year, mon, mday, wday, hour, min, sec
        std::vector<uint32_t> after_one_second;
    };
    const Case cases[] = {
        {"second", {13, 1, 1, 3, 0, 0, 0}, {0x13, 0x01, 0x01, 0x03, 0x00, 0x00, 0x01}},
        {"minute", {13, 1, 1, 3, 0, 0, 59}, {0x13, 0x01, 0x01, 0x03, 0x00, 0x01, 0x00}},
        {"hour", {13, 1, 1, 3, 9, 59, 59}, {0x13, 0x01, 0x01, 0x03, 0x10, 0x00, 0x00}},
        {"day", {13, 1, 1, 3, 23, 59, 59}, {0x13, 0x01, 0x02, 0x04, 0x00, 0x00, 0x00}},
        {"Saturday to Sunday", {13, 1, 5, 7, 23, 59, 59}, {0x13, 0x01, 0x06, 0x01, 0, 0, 0}},
        {"30 April", {13, 4, 30, 3, 23, 59, 59}, {0x13, 0x05, 0x01, 0x04, 0, 0, 0}},
        {"28 Feb, leap", {12, 2, 28, 3, 23, 59, 59}, {0x12, 0x02, 0x29, 0x04, 0, 0, 0}},
        {"29 Feb, leap", {12, 2, 29, 4, 23, 59, 59}, {0x12, 0x03, 0x01, 0x05, 0, 0, 0}},
        {"28 Feb", {13, 2, 28, 5, 23, 59, 59}, {0x13, 0x03, 0x01, 0x06, 0, 0, 0}},
        {"28 Feb 2000", {0, 2, 28, 2, 23, 59, 59}, {0x00, 0x02, 0x29, 0x03, 0, 0, 0}},
        {"new year", {13, 12, 31, 3, 23, 59, 59}, {0x14, 0x01, 0x01, 0x04, 0, 0, 0}},
        {"new century", {99, 12, 31, 6, 23, 59, 59}, {0x00, 0x01, 0x01, 0x07, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto& f = c.from;
        set(f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
        std::vector<uint32_t> before;
        for (int v : f) before.push_back(static_cast<uint32_t>(v / 10 * 16 + v % 10));
        run_for(kPicosPerSecond - 1);
        EXPECT_EQ(read(), before) << c.name << ": just before the second";
        run_for(1);
        EXPECT_EQ(read(), c.after_one_second) << c.name;
    }
}

TEST_F(RtcTest, LongRunsCarryWholeDaysAndMonths) {
    set(13, 1, 1, 3, 12, 30, 15);
    run_for(200ull * 86400 * kPicosPerSecond + 3600 * kPicosPerSecond);
    // 200 days after Tue 1 Jan 2013 is Sat 20 Jul 2013 (virtual time spans about 213 days).
    EXPECT_EQ(read(), (std::vector<uint32_t>{0x13, 0x07, 0x20, 0x07, 0x13, 0x30, 0x15}));
}

TEST_F(RtcTest, BcdRegistersTakeWritesOnlyWithRtcen) {
    set(13, 1, 1, 3, 0, 0, 0);
    wr(rtc, BCDHOUR, 0x09, 1);
    EXPECT_EQ(rd(rtc, BCDHOUR, 1), 0u);
    EXPECT_TRUE(diag.contains("RTCEN off"));
    wr(rtc, RTCCON, 1, 1);
    wr(rtc, BCDHOUR, 0x09, 1);
    EXPECT_EQ(rd(rtc, BCDHOUR, 1), 0x09u);
}

TEST_F(RtcTest, WritingTheSecondsStartsAFullSecond) {
    run_for(ms(700));
    set(13, 1, 1, 3, 0, 0, 0);
    run_for(ms(999));
    EXPECT_EQ(rd(rtc, BCDSEC, 1), 0u);
    run_for(ms(1));
    EXPECT_EQ(rd(rtc, BCDSEC, 1), 1u);
}

TEST_F(RtcTest, TickPeriods) {
    wr(intc, 0x0c, 0);
    struct Case {
        uint32_t count;
        Picos period;
    };
    for (auto c :
         {Case{4, us(39062) + 500'000}, Case{127, kPicosPerSecond}, Case{0, us(7812) + 500'000}}) {
        wr(rtc, TICNT, 0x80 | c.count, 1);
        for (int tick = 0; tick < 3; ++tick) {
            run_for(c.period - 1);
            EXPECT_FALSE(pending(Intc::kTick)) << "count " << c.count << " tick " << tick;
            run_for(1);
            EXPECT_TRUE(pending(Intc::kTick)) << "count " << c.count << " tick " << tick;
            acknowledge(Intc::kTick);
        }
    }
    wr(rtc, TICNT, 4, 1);  // enable bit off
    run_for(ms(2000));
    EXPECT_FALSE(pending(Intc::kTick));
}

TEST_F(RtcTest, RunsOnItsOwnCrystalWhateverMclk) {
    set(13, 1, 1, 3, 0, 0, 0);
    clock.set_mclk_hz(500'000);
    run_for(10 * kPicosPerSecond);
    EXPECT_EQ(read()[6], 0x10u);
}

TEST_F(RtcTest, RegistersNeedTheRtcClockButTheTimeRunsOn) {
    ClockPower power{clock, diag};
    power.gate(rtc, ClockPower::kRtc);
    set(13, 1, 1, 3, 0, 0, 0);
    wr(power, 0x4, 0x7ff8 & ~(1u << ClockPower::kRtc));
    run_for(5 * kPicosPerSecond);
    EXPECT_EQ(rd(rtc, BCDSEC, 1), 0u);
    EXPECT_TRUE(diag.contains("RTC clock is off"));
    wr(power, 0x4, 0x7ff8);
    EXPECT_EQ(rd(rtc, BCDSEC, 1), 0x05u);
}

TEST_F(RtcTest, AlarmRequestsAtTheMatchingSecond) {
    wr(intc, 0x0c, 0);
    set(13, 1, 1, 3, 0, 0, 0);
    wr(rtc, ALMSEC, 0x03, 1);
    wr(rtc, RTCALM, 0x41, 1);  // global enable, seconds
    run_for(3 * kPicosPerSecond - 1);
    EXPECT_FALSE(pending(Intc::kRtc));
    run_for(1);
    EXPECT_TRUE(pending(Intc::kRtc));
}

}  // namespace
}  // namespace nerk
