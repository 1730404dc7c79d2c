#include "devices/watchdog.h"

#include "chip_test_support.h"

namespace nerk {
namespace {

constexpr uint32_t WTCON = 0x0, WTDAT = 0x4, WTCNT = 0x8;

class WatchdogTest : public testing::ChipTest {
  protected:
    WatchdogTest() {
        watchdog.on_reset_request([this] { ++resets; });
        watchdog.reset();
    }
    Watchdog watchdog{clock, diag, intc};
    int resets = 0;
};

TEST_F(WatchdogTest, CountsFromResetAndResetsTheChip) {
    EXPECT_EQ(rd(watchdog, WTCON), 0x8021u);
    // 0x8000 counts of 129 x 16 MCLK cycles at 64 MHz: 1.056768 s.
    const Picos timeout = clock.cycles_to_picos(0x8000ull * 129 * 16);
    run_for(timeout / 2);
    EXPECT_EQ(rd(watchdog, WTCNT), 0x4000u);
    run_to(timeout - 1);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(rd(watchdog, WTCNT), 1u);
    run_to(timeout);
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(pending(Intc::kWdt));
    EXPECT_EQ(rd(watchdog, WTCNT), 0x8000u) << "reloaded from WTDAT";
    EXPECT_TRUE(diag.contains("watchdog time-out"));
}

TEST_F(WatchdogTest, InterruptModeRequestsWdtEveryPeriod) {
    wr(watchdog, WTCON, 0);
    wr(watchdog, WTDAT, 1000);
    wr(watchdog, WTCNT, 1000);
    wr(watchdog, WTCON, (63u << 8) | (3u << 3) | 0x20 | 0x4);  // 64 MHz / 64 / 128: 7812.5 Hz
    const Picos period = 1000 * us(128);
    run_for(period - 1);
    EXPECT_FALSE(pending(Intc::kWdt));
    run_for(1);
    EXPECT_TRUE(pending(Intc::kWdt));
    acknowledge(Intc::kWdt);
    run_for(period);
    EXPECT_TRUE(pending(Intc::kWdt));
    EXPECT_EQ(resets, 0);
}

TEST_F(WatchdogTest, DisabledWatchdogHoldsItsCount) {
    wr(watchdog, WTCON, 0);
    run_for(ms(100));
    EXPECT_EQ(rd(watchdog, WTCNT), 0x8000u);
    run_for(ms(5000));
    EXPECT_EQ(resets, 0);
    EXPECT_FALSE(pending(Intc::kWdt));
}

}  // namespace
}  // namespace nerk
