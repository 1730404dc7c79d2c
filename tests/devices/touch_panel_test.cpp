#include "devices/touch_panel.h"

#include <gtest/gtest.h>

#include "devices/intc.h"
#include "devices/ports.h"

namespace nerk {
namespace {

class TouchPanelTest : public testing::Test {
  protected:
    TouchPanelTest() : panel(clock, diag) {
        panel.set_pen_line([this](bool level) { pen_levels.push_back(level); });
        pen_levels.clear();
    }
    // The panel read as the touch driver does: x on AIN1 with 0x60, y on AIN0 with 0x90.
    std::pair<int, int> scan() {
        panel.set_drive_pattern(0x60);
        int vx = panel.sample(1);
        panel.set_drive_pattern(0x90);
        int vy = panel.sample(0);
        panel.set_drive_pattern(0xb0);
        return {vx, vy};
    }
    Clock clock;
    Diagnostics diag;
    TouchPanel panel;
    std::vector<bool> pen_levels;
};

TEST_F(TouchPanelTest, PenLineIsLowOnlyWhenTouchedInTouchDetect) {
    struct Case {
        uint8_t pdate;
        bool touched;
        bool pen;
    };
    for (Case c : {Case{0xb0, true, false}, Case{0xb0, false, true}, Case{0xbf, true, false},
                   Case{0x60, true, true}, Case{0x90, true, true}, Case{0x00, true, true},
                   Case{0xf0, true, true}}) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.pdate) << " touched " << c.touched);
        panel.set_drive_pattern(c.pdate);
        if (c.touched)
            panel.touch(100, 100);
        else
            panel.release();
        EXPECT_EQ(panel.pen_line(), c.pen);
        panel.release();
    }
}

TEST_F(TouchPanelTest, PatternBuiltPinByPinFromThePortOutputs) {
    panel.set_drive_pattern(0x00);
    panel.touch(10, 10);
    panel.set_plate_drive(1, true);  // not a plate pin
    panel.set_plate_drive(4, true);
    panel.set_plate_drive(5, true);
    EXPECT_TRUE(panel.pen_line());
    panel.set_plate_drive(7, true);
    EXPECT_EQ(panel.drive_pattern(), 0xb0);
    EXPECT_FALSE(panel.pen_line());
    panel.set_plate_drive(4, false);
    EXPECT_TRUE(panel.pen_line());
    EXPECT_EQ(pen_levels, (std::vector<bool>{false, true}));
}

TEST_F(TouchPanelTest, VoltagesAreLinearBetweenTheEdgesPerChannelAndPattern) {
    struct Case {
        int x, y;
        int vx, vy;
    };
    // x: 80 at the left edge to 940 at the right; y: 100 at the bottom to 920 at the top;
    // a pixel reads at its centre.
    for (Case c : {Case{0, 239, 81, 102}, Case{319, 0, 939, 918}, Case{160, 120, 511, 508},
                   Case{1, 1, 84, 915}}) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        panel.touch(c.x, c.y);
        EXPECT_EQ(scan(), std::make_pair(c.vx, c.vy));
        panel.set_drive_pattern(0x60);
        EXPECT_EQ(panel.sample(0), 0) << "y plate not powered";
        panel.set_drive_pattern(0x90);
        EXPECT_EQ(panel.sample(1), 0) << "x plate not powered";
        panel.set_drive_pattern(0xb0);
        EXPECT_EQ(panel.sample(0), 0);
        EXPECT_EQ(panel.sample(1), 0);
        EXPECT_EQ(panel.sample(2), 0);
    }
    panel.release();
    EXPECT_EQ(scan(), std::make_pair(0, 0)) << "untouched";
}

// The firmware's calibration touches near the corners and checks the cross
// in the middle within 5 pixels; the panel's voltages must allow that.
TEST_F(TouchPanelTest, CornerCalibrationMapsTheCentreBackWithinAPixel) {
    panel.configure({.x_left = 120, .x_right = 900, .y_bottom = 60, .y_top = 960});
    panel.touch(1, 1);
    auto [vxmin, vymax] = scan();
    panel.touch(318, 238);
    auto [vxmax, vymin] = scan();
    panel.touch(160, 120);
    auto [vx, vy] = scan();
    int x = (vx - vxmin) * 320 / (vxmax - vxmin);
    int y = 239 - (vy - vymin) * 240 / (vymax - vymin);
    EXPECT_NEAR(x, 160, 2);
    EXPECT_NEAR(y, 120, 2);
}

TEST_F(TouchPanelTest, NoiseIsBoundedDeterministicAndClamped) {
    auto samples = [&](TouchPanel::Settings s, int x) {
        TouchPanel p(clock, diag);
        p.configure(s);
        p.touch(x, 0);
        p.set_drive_pattern(0x60);
        std::vector<int> out;
        for (int i = 0; i < 200; ++i) out.push_back(p.sample(1));
        return out;
    };
    TouchPanel::Settings noisy{.noise = 6, .seed = 42};
    auto a = samples(noisy, 160), b = samples(noisy, 160);
    EXPECT_EQ(a, b);
    noisy.seed = 43;
    EXPECT_NE(samples(noisy, 160), a);
    int lo = *std::min_element(a.begin(), a.end()), hi = *std::max_element(a.begin(), a.end());
    EXPECT_EQ(lo, 511 - 6);
    EXPECT_EQ(hi, 511 + 6);

    auto edge = samples({.x_left = 0, .x_right = 1023, .noise = 20}, 0);
    EXPECT_EQ(*std::min_element(edge.begin(), edge.end()), 0);
    edge = samples({.x_left = 0, .x_right = 1023, .noise = 20}, 319);
    EXPECT_EQ(*std::max_element(edge.begin(), edge.end()), 1023);
}

TEST_F(TouchPanelTest, OffScreenTouchIsReportedAndIgnored) {
    panel.set_drive_pattern(0xb0);
    panel.touch(320, 10);
    panel.touch(-1, 10);
    panel.touch(10, 240);
    EXPECT_FALSE(panel.touched());
    EXPECT_TRUE(panel.pen_line());
    EXPECT_TRUE(diag.contains("off the screen"));
}

// Wired to the chip's ports: the plates follow PDATE, the pen line reads on PG2.
TEST(TouchPanelWiring, PlatesFollowPdateAndThePenLineReadsOnPg2) {
    Clock clock;
    Diagnostics diag;
    Intc intc(clock, diag);
    Ports ports(clock, diag, intc);
    intc.reset();
    ports.reset();
    TouchPanel panel(clock, diag);
    panel.connect(ports);
    EXPECT_EQ(panel.drive_pattern(), 0xf0) << "PE4..PE7 read high at reset";
    ports.bus_write(0x28, 4, 0x5500);  // PCONE: PE4..PE7 outputs
    ports.bus_write(0x2c, 4, 0xb0);    // PDATE: touch detect
    EXPECT_EQ(panel.drive_pattern(), 0xb0);
    EXPECT_TRUE(ports.pin_level(Port::G, 2));
    panel.touch(50, 60);
    EXPECT_FALSE(ports.pin_level(Port::G, 2));
    ports.bus_write(0x2c, 4, 0x60);
    EXPECT_TRUE(ports.pin_level(Port::G, 2));
    EXPECT_EQ(panel.sample(1), 216);  // 80 + 860 x 50.5 / 320, rounded
    ports.bus_write(0x2c, 4, 0xb0);
    EXPECT_FALSE(ports.pin_level(Port::G, 2));
}

}  // namespace
}  // namespace nerk
