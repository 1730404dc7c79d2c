// The keypad driver on the model's keypad: the scan and status tables, the
// blocking reads and waits on virtual time (debounce delays, the stopwatch,
// the time limit) and the key line's interrupt.
#include "devices/keypad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "tests/firmware/bsp_support.h"

namespace nerk {
namespace {

using namespace bsp_test;

constexpr uint32_t kKEYPAD_FAILURE = 0xff, kKEYPAD_TIMEOUT = 0xfe;
constexpr uint32_t kKEY_DOWN = 1, kKEY_UP = 0;
constexpr uint32_t kINTMSK = 0x01e0000c, kEXTINT = 0x01d20050;
constexpr uint32_t kBIT_KEYPAD = 1u << 24, kBIT_GLOBAL = 1u << 26;
constexpr uint32_t kPISR_KEYPAD = 0x0c7fff80;
constexpr uint64_t kSeconds = 64'000'000;  // cycle budget of one second at 64 MHz
// The debounce delays are calibrated loops (within 2 %), the edges bounce.
constexpr double kSlack = 5;

class KeypadDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        boot(t);
        t.call("keypad_init");
        start_ = now();
    }
    Picos now() { return t.board().clock().now(); }
    // Key events at times after the start of the test.
    void press_at(Picos at, int key) {
        t.board().clock().schedule_at(start_ + at, [this, key] { t.board().keypad().press(key); });
    }
    void release_at(Picos at, int key) {
        t.board().clock().schedule_at(start_ + at,
                                      [this, key] { t.board().keypad().release(key); });
    }
    double elapsed_ms() { return static_cast<double>(now() - start_) / ms(1); }

    Target t{NERK_FIRMWARE_ELF};
    Picos start_ = 0;
};

TEST_F(KeypadDriver, InitSetsUpTheBankAndTheKeyLine) {
    EXPECT_EQ((peek(t, kEXTINT) >> 4) & 0x7, 0x2u) << "EINT1 on the falling edge";
    EXPECT_EQ((peek(t, 0x01d20040) >> 2) & 0x3, 0x3u) << "PG1 is EINT1";
    EXPECT_EQ(peek(t, 0x01d20008) & 0x100, 0x100u) << "PB8 is nGCS3";
    EXPECT_EQ(peek(t, 0x01d20048) & 0x2, 0u) << "PG1 pull-up on";
}

TEST_F(KeypadDriver, ScanAndStatusFollowTheKeysHeld) {
    std::vector<std::set<int>> held = {{},        {5, 12}, {0, 15},      {10, 11},
                                       {3, 4, 8}, {1, 3},  {4, 5, 6, 7}, {13, 14}};
    for (int k = 0; k < 16; k++) held.push_back({k});
    for (const std::set<int>& keys : held) {
        for (int k : keys) t.board().keypad().press(k);
        t.run_for(ms(10));
        const uint32_t expected = keys.empty() ? kKEYPAD_FAILURE : uint32_t(*keys.begin());
        EXPECT_EQ(t.call("keypad_scan"), expected) << "keys held: " << keys.size();
        for (uint32_t code = 0; code < 16; code++) {
            EXPECT_EQ(t.call("keypad_status", {code}), keys.count(int(code)) ? kKEY_DOWN : kKEY_UP)
                << "code " << code;
        }
        for (uint32_t code : {16u, 255u}) EXPECT_EQ(t.call("keypad_status", {code}), kKEY_UP);
        t.board().keypad().release_all();
        t.run_for(ms(10));
    }
}

TEST_F(KeypadDriver, GetcharReturnsTheKeyAfterItsRelease) {
    struct Case {
        int key;
        Picos press, release;
        uint32_t code;
    };
    const Case cases[] = {
        {10, ms(100), ms(600), 0xa},
        {15, ms(50), ms(250), 0xf},
        {6, ms(50), ms(60), kKEYPAD_FAILURE},  // let go within the press delay
    };
    for (const Case& c : cases) {
        start_ = now();
        press_at(c.press, c.key);
        release_at(c.release, c.key);
        EXPECT_EQ(t.call("keypad_getchar", {}, 3 * kSeconds), c.code) << "key " << c.key;
        // The release is waited for after the press delay, then the release delay.
        const Picos seen_released = std::max(c.press + ms(30), c.release);
        EXPECT_NEAR(elapsed_ms(), static_cast<double>(seen_released + ms(100)) / ms(1), kSlack)
            << "key " << c.key;
    }
}

TEST_F(KeypadDriver, GetchartimeMeasuresTheTimeHeld) {
    const uint32_t held_ms = kDataArea;
    t.write32(held_ms, 0xffff);
    press_at(ms(100), 2);
    release_at(ms(600), 2);
    EXPECT_EQ(t.call("keypad_getchartime", {held_ms}, 3 * kSeconds), 2u);
    EXPECT_NEAR(t.read16(held_ms), 500, 2);
    EXPECT_NEAR(elapsed_ms(), 700, kSlack);
}

TEST_F(KeypadDriver, TimeoutGetcharGivesUpAtTheDeadline) {
    struct Case {
        const char* what;
        Picos press, release;
        uint32_t code;
        double returns_ms;
    };
    const Case cases[] = {
        {"no key", 0, 0, kKEYPAD_TIMEOUT, 1000},
        {"key held past the deadline", ms(100), ms(2100), kKEYPAD_TIMEOUT, 1000},
        {"key pressed and released in time", ms(100), ms(300), 9, 400},
    };
    for (const Case& c : cases) {
        start_ = now();
        if (c.press) {
            press_at(c.press, 9);
            release_at(c.release, 9);
        }
        EXPECT_EQ(t.call("keypad_timeout_getchar", {1000}, 3 * kSeconds), c.code) << c.what;
        EXPECT_NEAR(elapsed_ms(), c.returns_ms, kSlack) << c.what;
        t.run_for(ms(2200));  // every key let go before the next case
    }
}

TEST_F(KeypadDriver, WaitsIgnoreOtherKeys) {
    // Key 7 pressed and released, then key 3.
    press_at(ms(50), 7);
    release_at(ms(150), 7);
    press_at(ms(400), 3);
    release_at(ms(900), 3);
    t.call("keypad_wait_keydown", {3}, 3 * kSeconds);
    EXPECT_NEAR(elapsed_ms(), 430, kSlack);
    EXPECT_TRUE(t.board().keypad().held(3)) << "returns while key 3 is still held";
    t.run_for(ms(700));

    start_ = now();
    press_at(ms(50), 7);
    release_at(ms(150), 7);
    press_at(ms(400), 3);
    release_at(ms(900), 3);
    t.call("keypad_wait_keyup", {3}, 3 * kSeconds);
    EXPECT_NEAR(elapsed_ms(), 1000, kSlack);

    start_ = now();
    press_at(ms(200), 5);
    release_at(ms(500), 5);
    t.call("keypad_wait_any_keydown", {}, 3 * kSeconds);
    EXPECT_NEAR(elapsed_ms(), 230, kSlack);
    t.call("keypad_wait_any_keyup", {}, 3 * kSeconds);
    EXPECT_NEAR(elapsed_ms(), 600, kSlack) << "the same press: its release and the delay";
}

TEST_F(KeypadDriver, OpenAndCloseTheKeyLineInterrupt) {
    std::vector<uint32_t> table_before(34);
    for (uint32_t i = 0; i < 34; i++) table_before[i] = t.read32(0x0c7fff00 + 4 * i);

    const uint32_t counter = kDataArea + 0x100;
    const uint32_t handler = counting_handler(t, counter, kBIT_KEYPAD);
    const uint32_t mask = peek(t, kINTMSK);
    t.call("keypad_open", {handler});
    EXPECT_EQ(t.read32(kPISR_KEYPAD), handler);
    EXPECT_EQ(peek(t, kINTMSK), mask & ~(kBIT_KEYPAD | kBIT_GLOBAL));

    t.board().keypad().press(4);
    t.run_for(ms(20));
    t.board().keypad().release(4);
    t.run_for(ms(20));
    EXPECT_GE(t.read32(counter), 1u) << "the handler runs on a key press";

    t.call("keypad_close");
    EXPECT_EQ(peek(t, kINTMSK), (mask & ~(kBIT_KEYPAD | kBIT_GLOBAL)) | kBIT_KEYPAD);
    EXPECT_EQ(t.read32(kPISR_KEYPAD), t.symbol("isr_KEYPAD_dummy"));
    for (uint32_t i = 0; i < 34; i++) {
        if (0x0c7fff00 + 4 * i == kPISR_KEYPAD) continue;
        EXPECT_EQ(t.read32(0x0c7fff00 + 4 * i), table_before[i]) << "slot " << i;
    }
}

}  // namespace
}  // namespace nerk
