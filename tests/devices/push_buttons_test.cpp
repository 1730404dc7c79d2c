#include "devices/push_buttons.h"

#include <gtest/gtest.h>

namespace nerk {
namespace {

struct PinChange {
    Button button;
    bool level;
};

class PushButtonsTest : public testing::Test {
  protected:
    PushButtonsTest() : buttons(clock, diag) {
        buttons.set_pin_driver([this](Button b, bool level) { changes.push_back({b, level}); });
        changes.clear();
    }
    Clock clock;
    Diagnostics diag;
    PushButtons buttons;
    std::vector<PinChange> changes;
};

TEST_F(PushButtonsTest, PinsAreLowWhilePressedAndIndependent) {
    EXPECT_EQ(PushButtons::pin(Button::Left), 6);
    EXPECT_EQ(PushButtons::pin(Button::Right), 7);
    buttons.bounce().set_enabled(false);
    buttons.press(Button::Right);
    EXPECT_FALSE(buttons.pin_level(Button::Right));
    EXPECT_TRUE(buttons.pin_level(Button::Left));
    EXPECT_TRUE(buttons.pressed(Button::Right));
    buttons.press(Button::Left);
    buttons.release(Button::Right);
    EXPECT_FALSE(buttons.pin_level(Button::Left));
    EXPECT_TRUE(buttons.pin_level(Button::Right));
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].button, Button::Right);
    EXPECT_FALSE(changes[0].level);
    EXPECT_EQ(changes[1].button, Button::Left);
    EXPECT_TRUE(changes[2].level);
}

TEST_F(PushButtonsTest, ABouncingPressGivesSeveralFallingEdgesThenStaysLow) {
    buttons.bounce().configure({.enabled = true, .pulses = 2, .length = ms(2), .seed = 3});
    buttons.press(Button::Left);
    int falling = 0;
    clock.advance_to(ms(3));
    for (const auto& c : changes) falling += !c.level;
    EXPECT_EQ(changes.size(), 5u);
    EXPECT_EQ(falling, 3) << "three falling edges for the firmware's edge-triggered EINT6";
    EXPECT_FALSE(buttons.pin_level(Button::Left));
    buttons.release(Button::Left);
    clock.advance_to(ms(6));
    EXPECT_EQ(changes.size(), 10u);
    EXPECT_TRUE(buttons.pin_level(Button::Left));
}

}  // namespace
}  // namespace nerk
