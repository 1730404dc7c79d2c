/*
 * Presses keys on a simulated 4 x 4 matrix and checks what the bus reads and what the shared key
 * line does. The address of a read selects the rows, one low address line for each, and held keys
 * pull data bits low. The key line is low while at least one key is held and is passed to a
 * callback, which the last test replaces with real port pins. Contact bounce depends on the clock,
 * so most tests switch it off.
 */
#include "devices/keypad.h"

#include <gtest/gtest.h>

#include "devices/intc.h"
#include "devices/ports.h"
#include "devices/push_buttons.h"

namespace nerk {
namespace {

// The offsets the firmware reads each row at: the scan's and the status query's.
struct RowOffsets {
    uint32_t scan, status;
};
// Row r is selected by address bit r + 1 being low. For row 0 both 0x1c (11100) and 0xfd
// (11111101) have bit 1 low and bits 2 to 4 high; the other address bits differ between the two
// and must not matter.
constexpr RowOffsets kRows[4] = {{0x1c, 0xfd}, {0x1a, 0xfb}, {0x16, 0xf7}, {0x0e, 0xef}};

class KeypadTest : public testing::Test {
  protected:
    KeypadTest() : keypad(clock, diag) {
        // Without bounce a press or release takes effect at once, so tests need not advance the
        // clock between an action and its check.
        keypad.bounce().set_enabled(false);
        keypad.set_key_line([this](bool level) { line_levels.push_back(level); });
    }
    uint8_t row(int r) { return keypad.read(kRows[r].scan); }

    Clock clock;
    Diagnostics diag;
    Keypad keypad;
    std::vector<bool> line_levels;
};

TEST_F(KeypadTest, NoKeyReadsAllOnesAndTheKeyLineIsHigh) {
    for (uint32_t offset = 0; offset < 0x100; ++offset) EXPECT_EQ(keypad.read(offset), 0xff);
    EXPECT_TRUE(keypad.key_line());
    EXPECT_EQ(line_levels, std::vector<bool>{true}) << "the line is told at wiring";
}

TEST_F(KeypadTest, EachKeyShowsInItsRowAtBothOffsetsOnly) {
    for (int key = 0; key < 16; ++key) {
        SCOPED_TRACE(key);
        keypad.press(key);
        // Columns run from bit 3 down to bit 0. Key 6 is in row 6 / 4 = 1 on bit 3 - 2 = 1, so
        // that row reads 0xfd.
        uint8_t expected = 0xff & ~(1u << (3 - key % 4));
        for (int r = 0; r < 4; ++r) {
            EXPECT_EQ(keypad.read(kRows[r].scan), r == key / 4 ? expected : 0xff);
            EXPECT_EQ(keypad.read(kRows[r].status), r == key / 4 ? expected : 0xff);
        }
        EXPECT_FALSE(keypad.key_line());
        keypad.release(key);
        EXPECT_TRUE(keypad.key_line());
    }
}

TEST_F(KeypadTest, SeveralKeysCombineInARowAndAcrossSelectedRows) {
    keypad.press(4);
    keypad.press(6);
    keypad.press(5);
    keypad.press(12);
    EXPECT_EQ(row(0), 0xff);
    EXPECT_EQ(row(1), 0xf1) << "keys 4, 5, 6 on bits 3, 2, 1";
    EXPECT_EQ(row(3), 0xf7) << "key 12 on bit 3";
    // A2 and A4 low together (offset 0x0a): the rows are wired-ANDed.
    EXPECT_EQ(keypad.read(0x0a), 0xf1 & 0xf7);
    EXPECT_EQ(keypad.read(0x00), 0xf1 & 0xf7) << "all four lines low";
    EXPECT_EQ(keypad.read(0x1e), 0xff) << "no line low: no row drives the bus";
    keypad.release(4);
    keypad.release(6);
    keypad.release(5);
    EXPECT_FALSE(keypad.key_line()) << "key 12 is still held";
    keypad.release(12);
    EXPECT_TRUE(keypad.key_line());
    // Three entries for four presses and four releases: the level at wiring, the first key down
    // and the last key up. Changes in between leave the line low and are not told.
    EXPECT_EQ(line_levels, (std::vector<bool>{true, false, true}));
}

TEST_F(KeypadTest, UpperDataBitsAlwaysReadOne) {
    for (int key = 0; key < 16; ++key) keypad.press(key);
    for (const auto& r : kRows) {
        EXPECT_EQ(keypad.read(r.scan), 0xf0);
        EXPECT_EQ(keypad.read(r.status), 0xf0);
    }
}

TEST_F(KeypadTest, BouncingKeyBouncesTheMatrixAndTheKeyLineTogether) {
    keypad.bounce().configure({.enabled = true, .pulses = 3, .length = ms(3), .seed = 5});
    line_levels.clear();
    std::vector<std::pair<bool, uint8_t>> seen;  // key line and row, at each change of the line
    // The row is read inside the callback, so the matrix must already have its new state when the
    // line is told. Wiring reports the current level at once, hence the clear() that follows.
    keypad.set_key_line([&](bool level) { seen.push_back({level, row(2)}); });
    seen.clear();
    keypad.press(9);
    // The bounce lasts 3 ms, so at 5 ms the contact has settled before the release starts its own.
    clock.advance_to(ms(5));
    keypad.release(9);
    clock.advance_to(ms(10));
    // Three pulses give 2 x 3 edges plus the final one, 7 each way.
    ASSERT_EQ(seen.size(), 14u) << "7 edges on press, 7 on release";
    for (size_t k = 0; k < seen.size(); ++k) {
        bool low = k % 2 == 0;  // press: low, high, ..., low; release: high, low, ..., high
        EXPECT_EQ(seen[k].first, !low) << k;
        EXPECT_EQ(seen[k].second, low ? 0xfb : 0xff) << k;
    }
    EXPECT_TRUE(keypad.key_line());
}

TEST_F(KeypadTest, BadKeyNumbersAreReportedAndIgnored) {
    keypad.press(16);
    keypad.release(-1);
    EXPECT_TRUE(diag.contains("no key 16"));
    EXPECT_TRUE(keypad.key_line());
    EXPECT_FALSE(keypad.held(16));
}

// The key line and the buttons as the firmware reads them: PDATG bits 1, 6 and 7.
TEST(KeyLinesWiring, KeypadAndButtonsDriveTheirPortGPins) {
    Clock clock;
    Diagnostics diag;
    Intc intc(clock, diag);
    Ports ports(clock, diag, intc);
    intc.reset();
    ports.reset();
    Keypad keypad(clock, diag);
    PushButtons buttons(clock, diag);
    keypad.bounce().set_enabled(false);
    buttons.bounce().set_enabled(false);
    keypad.connect(ports);
    buttons.connect(ports);
    // The mask 0xc6 takes in bit 2 too, which stays high throughout. The key line is bit 1, Left
    // is bit 6 and Right is bit 7, so with both buttons down and key 7 released 0x06 remains.
    auto pdatg = [&] { return ports.bus_read(0x44, 4) & 0xc6; };
    EXPECT_EQ(pdatg(), 0xc6u);
    keypad.press(7);
    EXPECT_EQ(pdatg(), 0xc4u);
    buttons.press(Button::Left);
    EXPECT_EQ(pdatg(), 0x84u);
    buttons.press(Button::Right);
    keypad.release(7);
    EXPECT_EQ(pdatg(), 0x06u);
}

}  // namespace
}  // namespace nerk
