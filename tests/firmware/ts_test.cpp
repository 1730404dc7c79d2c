// The touch screen driver on the model: the voltage-to-pixel table, the
// calibration dialogue answered by a scripted rider (its acceptance window
// and its restart), the position reads with and without a time limit, and
// the pen line's interrupt slot.
#include <gtest/gtest.h>

#include <vector>

#include "devices/adc.h"
#include "devices/touch_panel.h"
#include "tests/firmware/lcd_support.h"

namespace nerk {
namespace {

using namespace bsp_test;
using namespace lcd_test;

constexpr uint32_t kTS_OK = 1, kTS_TIMEOUT = 0xfe;
constexpr uint32_t kPDATE = 0x01d2002c, kINTMSK = 0x01e0000c, kPISR_TS = 0x0c7fff7c;
constexpr uint32_t kBIT_TS = 1u << 23, kBIT_GLOBAL = 1u << 26;
constexpr uint64_t kSeconds = 64'000'000;  // cycle budget of one second at 64 MHz

struct Voltages {
    uint16_t x, y;
};

// Plate voltages of the calibration's corners.
constexpr Voltages kTopLeft{100, 850}, kBottomRight{900, 150};

// A rider who answers the calibration: touches each target shown for 100 ms,
// with the plate voltages given (the cross gets the next of `cross` each time
// it appears, the last one repeated). The voltages reach the converter in
// place of the panel's own, so the computed positions are known exactly.
class Rider {
  public:
    Rider(Target& t, std::vector<Voltages> cross) : t_(t), cross_(std::move(cross)) {
        t_.board().adc().set_input_source([this](int channel) -> uint16_t {
            return channel == 1 ? now_.x : channel == 0 ? now_.y : 0;
        });
        poll();
    }
    ~Rider() { t_.board().clock().cancel(event_); }
    int corners_seen() const { return corners_; }
    int crosses_seen() const { return crosses_; }
    // The screen as it was when each target was touched, and half a second
    // after each release.
    const std::vector<BufferCopy>& screens() const { return screens_; }
    const std::vector<BufferCopy>& screens_after() const { return screens_after_; }

    // Where the rider leaves a mark on the screen while touching the cross.
    static constexpr int kMarkX = 100, kMarkY = 100;

  private:
    enum Shown { kNone, kCornerTopLeft, kCornerBottomRight, kCross };
    uint8_t pixel(int x, int y) {
        const uint8_t b = t_.read8(buffer_ + x / 2 + y * 160);
        return x % 2 ? b & 0xf : b >> 4;
    }
    Shown shown() {
        if (pixel(0, 0) == BLACK) return kCornerTopLeft;
        if (pixel(319, 239) == BLACK) return kCornerBottomRight;
        if (pixel(160, 120) == BLACK && pixel(155, 120) == BLACK) return kCross;
        return kNone;
    }
    void poll() {
        event_ = t_.board().clock().schedule_in(ms(2), [this] {
            const Shown target = shown();
            if (target == kNone) answered_ = kNone;
            if (shot_due_ && t_.board().clock().now() >= shot_at_) {
                screens_after_.emplace_back(t_);
                shot_due_ = false;
            }
            if (touching_) {
                if (t_.board().clock().now() >= release_at_) {
                    t_.board().touch().release();
                    touching_ = false;
                    shot_due_ = true;
                    shot_at_ = release_at_ + ms(500);
                }
            } else if (target != kNone && target != answered_) {
                answered_ = target;
                screens_.emplace_back(t_);
                if (target == kCornerTopLeft) {
                    now_ = kTopLeft;
                    corners_++;
                } else if (target == kCornerBottomRight) {
                    now_ = kBottomRight;
                } else {
                    now_ = cross_[std::min<size_t>(crosses_, cross_.size() - 1)];
                    crosses_++;
                    // A mark that only a cleared screen takes away.
                    t_.write8(buffer_ + kMarkX / 2 + kMarkY * 160, 0xff);
                }
                t_.board().touch().touch(160, 120);
                touching_ = true;
                release_at_ = t_.board().clock().now() + ms(100);
            }
            poll();
        });
    }

    Target& t_;
    uint32_t buffer_ = t_.symbol("lcd_buffer");
    std::vector<Voltages> cross_;
    Voltages now_{0, 0};
    Clock::EventId event_ = 0;
    bool touching_ = false, shot_due_ = false;
    Picos release_at_ = 0, shot_at_ = 0;
    Shown answered_ = kNone;
    int corners_ = 0, crosses_ = 0;
    std::vector<BufferCopy> screens_, screens_after_;
};

class TouchScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        boot(t);
        t.call("timers_init");
    }
    void set_calibration(uint16_t xmin, uint16_t xmax, uint16_t ymin, uint16_t ymax) {
        t.write16(t.symbol("Vxmin"), xmin);
        t.write16(t.symbol("Vxmax"), xmax);
        t.write16(t.symbol("Vymin"), ymin);
        t.write16(t.symbol("Vymax"), ymax);
    }
    std::pair<uint32_t, uint32_t> sample2coord(uint32_t vx, uint32_t vy) {
        t.write32(kPos, 0xffffffff);
        t.call("ts_sample2coord", {vx, vy, kPos, kPos + 2});
        return {t.read16(kPos), t.read16(kPos + 2)};
    }
    static constexpr uint32_t kPos = kDataArea;  // two uint16: x, y
    Target t{NERK_FIRMWARE_ELF};
};

TEST_F(TouchScreen, VoltagesMapToPixelsWithinTheScreen) {
    set_calibration(100, 900, 150, 850);
    const std::pair<uint32_t, uint32_t> xs[] = {{99, 0},    {100, 0},   {500, 160},
                                                {899, 319}, {900, 319}, {901, 319}};
    for (auto [vx, x] : xs) EXPECT_EQ(sample2coord(vx, 500).first, x) << "Vx " << vx;
    const std::pair<uint32_t, uint32_t> ys[] = {{149, 239}, {150, 239}, {500, 119},
                                                {849, 0},   {850, 0},   {851, 0}};
    for (auto [vy, y] : ys) EXPECT_EQ(sample2coord(500, vy).second, y) << "Vy " << vy;

    // A degenerate calibration still gives pixels on the screen.
    set_calibration(500, 500, 700, 300);
    for (uint32_t v : {0u, 499u, 500u, 501u, 1023u}) {
        auto [x, y] = sample2coord(v, v);
        EXPECT_LE(x, 319u);
        EXPECT_LE(y, 239u);
    }
}

TEST_F(TouchScreen, CalibrationAcceptsTheCrossWithinItsWindowOnly) {
    struct Case {
        const char* what;
        std::vector<Voltages> cross;
        int attempts;
    };
    // With the corners above, x = (Vx - 100) * 320 / 800 and
    // y = 239 - (Vy - 150) * 240 / 700.
    const Case cases[] = {
        {"(160, 120) accepted", {{500, 498}}, 1},
        {"(165, 115) accepted", {{513, 512}}, 1},
        {"(166, 120) restarts", {{515, 498}, {500, 498}}, 2},
        {"(160, 114) restarts", {{500, 515}, {500, 498}}, 2},
    };
    for (const Case& c : cases) {
        Target fresh(NERK_FIRMWARE_ELF);
        boot(fresh);
        fresh.call("timers_init");
        Rider rider(fresh, c.cross);
        fresh.call("ts_init", {}, 30 * kSeconds);
        EXPECT_EQ(rider.corners_seen(), c.attempts) << c.what;
        EXPECT_EQ(rider.crosses_seen(), c.attempts) << c.what;
        if (c.attempts > 1) {
            EXPECT_EQ(rider.screens()[3].pixel(Rider::kMarkX, Rider::kMarkY), WHITE)
                << c.what << ": the second attempt starts on a cleared screen";
        }
        EXPECT_EQ(fresh.read16(fresh.symbol("Vxmin")), kTopLeft.x);
        EXPECT_EQ(fresh.read16(fresh.symbol("Vymax")), kTopLeft.y);
        EXPECT_EQ(fresh.read16(fresh.symbol("Vxmax")), kBottomRight.x);
        EXPECT_EQ(fresh.read16(fresh.symbol("Vymin")), kBottomRight.y);
        EXPECT_EQ(fresh.call("ts_status"), 0u);
        EXPECT_EQ(fresh.call("lcd_status"), 0u);
        const BufferCopy s(fresh);
        for (uint32_t i = 0; i < kBufferSize; i++) ASSERT_EQ(s.byte(i), 0) << c.what << " " << i;
        EXPECT_EQ(peek(fresh, kPDATE) & 0xf0, 0xb0u) << "touch detect";
    }
}

TEST_F(TouchScreen, TheDialogueShowsItsPromptsAndTargets) {
    Rider rider(t, {{500, 498}});
    t.call("ts_init", {}, 30 * kSeconds);
    ASSERT_EQ(rider.screens().size(), 3u);
    const BufferCopy& first = rider.screens()[0];
    EXPECT_EQ(read_text(t, first, 10, 200, 32, 1, BLACK), "Calibrando la pantalla tactil...");
    EXPECT_EQ(read_text(t, first, 10, 216, 36, 1, BLACK), "Pulse la esquina superior izquierda:");
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++)
            EXPECT_EQ(first.pixel(x, y), x < 4 && y < 4 ? BLACK : WHITE) << x << "," << y;

    const BufferCopy& second = rider.screens()[1];
    EXPECT_EQ(read_text(t, second, 10, 216, 38, 1, BLACK),
              "Pulse la esquina inferior derecha:    ");
    EXPECT_EQ(second.pixel(0, 0), WHITE) << "the first target erased";
    for (int y = 235; y < 240; y++)
        for (int x = 315; x < 320; x++)
            EXPECT_EQ(second.pixel(x, y), x >= 316 && y >= 236 ? BLACK : WHITE) << x << "," << y;

    const BufferCopy& third = rider.screens()[2];
    EXPECT_EQ(read_text(t, third, 10, 216, 38, 1, BLACK), "Pulse sobre la cruz:                  ");
    EXPECT_EQ(third.pixel(319, 239), WHITE) << "the second target erased";
    for (int i = -6; i <= 6; i++) {
        const uint8_t arm = i >= -5 && i <= 5 ? BLACK : WHITE;
        EXPECT_EQ(third.pixel(160 + i, 120), arm) << "horizontal arm " << i;
        EXPECT_EQ(third.pixel(160, 120 + i), arm) << "vertical arm " << i;
    }
    EXPECT_EQ(third.pixel(161, 121), WHITE);

    // After each touch: its target erased and an OK at the end of the prompt.
    ASSERT_EQ(rider.screens_after().size(), 3u);
    struct Answer {
        int ok_x, target_x, target_y;
    };
    const Answer answers[] = {{304, 0, 0}, {288, 319, 239}, {178, 155, 120}};
    for (size_t i = 0; i < 3; i++) {
        const BufferCopy& s = rider.screens_after()[i];
        EXPECT_EQ(read_text(t, s, answers[i].ok_x, 216, 2, 1, BLACK), "OK") << "touch " << i;
        EXPECT_EQ(s.pixel(answers[i].target_x, answers[i].target_y), WHITE) << "touch " << i;
    }
}

class Calibrated : public TouchScreen {
  protected:
    void SetUp() override {
        TouchScreen::SetUp();
        {
            Rider rider(t, {{500, 498}});
            t.call("ts_init", {}, 30 * kSeconds);
        }
        // The converter reads fixed voltages from now on: pixel (160, 119).
        t.board().adc().set_input_source([](int channel) -> uint16_t {
            return channel == 1 ? 500 : channel == 0 ? 500 : 0;
        });
        t.call("ts_on");
        start_ = t.board().clock().now();
    }
    void touch_between(Picos from, Picos to) {
        t.board().clock().schedule_at(start_ + from, [this] { t.board().touch().touch(10, 10); });
        t.board().clock().schedule_at(start_ + to, [this] { t.board().touch().release(); });
    }
    double elapsed_ms() { return static_cast<double>(t.board().clock().now() - start_) / ms(1); }
    Picos start_ = 0;
};

TEST_F(Calibrated, ScanLeavesThePanelInTouchDetect) {
    EXPECT_EQ(t.call("ts_status"), 1u);
    t.call("ts_scan", {kPos, kPos + 2}, 2 * kSeconds);
    EXPECT_EQ(t.read16(kPos), 500u);
    EXPECT_EQ(t.read16(kPos + 2), 500u);
    EXPECT_EQ(peek(t, kPDATE) & 0xf0, 0xb0u);
}

TEST_F(Calibrated, PositionReads) {
    touch_between(ms(100), ms(600));
    t.call("ts_getpos", {kPos, kPos + 2}, 3 * kSeconds);
    EXPECT_EQ(t.read16(kPos), 160u);
    EXPECT_EQ(t.read16(kPos + 2), 119u);
    EXPECT_NEAR(elapsed_ms(), 600, 2) << "returns at the release";

    start_ = t.board().clock().now();
    touch_between(ms(100), ms(600));
    const uint32_t held = kPos + 4;
    t.call("ts_getpostime", {kPos, kPos + 2, held}, 3 * kSeconds);
    EXPECT_NEAR(t.read16(held), 500, 2);
    EXPECT_EQ(t.read16(kPos), 160u);
}

TEST_F(Calibrated, WaitsFollowThePenLineWithTheDownDelay) {
    struct Case {
        const char* function;
        Picos touch, release;
        double returns_ms;
    };
    const Case cases[] = {
        {"ts_wait_down", ms(100), ms(600), 120},
        {"ts_wait_up", ms(100), ms(600), 600},  // no delay after the release
        {"ts_wait_up", ms(100), ms(110), 120},  // let go within the down delay
    };
    for (const Case& c : cases) {
        start_ = t.board().clock().now();
        touch_between(c.touch, c.release);
        t.call(c.function, {}, 3 * kSeconds);
        EXPECT_NEAR(elapsed_ms(), c.returns_ms, 2) << c.function;
        t.run_for(ms(700));
    }

    // The panel is measured after the down delay and the converter's own
    // settling time: the first conversion ends 30 ms into the touch.
    Picos first_conversion = 0;
    t.board().adc().set_input_source([&](int) -> uint16_t {
        if (first_conversion == 0) first_conversion = t.board().clock().now();
        return 500;
    });
    start_ = t.board().clock().now();
    touch_between(ms(100), ms(600));
    t.call("ts_getpos", {kPos, kPos + 2}, 3 * kSeconds);
    EXPECT_NEAR(static_cast<double>(first_conversion - start_) / ms(1), 130, 1);
}

TEST_F(Calibrated, TimeoutGetposGivesUpAtTheDeadline) {
    struct Case {
        const char* what;
        Picos touch, release;
        uint32_t result, x, y;
        double returns_ms;
    };
    const Case cases[] = {
        {"no touch", 0, 0, kTS_TIMEOUT, 0, 0, 1000},
        {"touch held past the deadline", ms(100), ms(2100), kTS_TIMEOUT, 160, 119, 1000},
        {"touch in time", ms(100), ms(400), kTS_OK, 160, 119, 400},
    };
    for (const Case& c : cases) {
        start_ = t.board().clock().now();
        if (c.touch) touch_between(c.touch, c.release);
        t.write32(kPos, 0xffffffff);
        EXPECT_EQ(t.call("ts_timeout_getpos", {kPos, kPos + 2, 1000}, 3 * kSeconds), c.result)
            << c.what;
        EXPECT_EQ(t.read16(kPos), c.x) << c.what;
        EXPECT_EQ(t.read16(kPos + 2), c.y) << c.what;
        EXPECT_NEAR(elapsed_ms(), c.returns_ms, 2) << c.what;
        t.run_for(ms(2200));
    }
}

TEST_F(TouchScreen, OpenAndCloseThePenLineInterrupt) {
    const uint32_t mask = peek(t, kINTMSK);
    t.call("ts_open", {0x0c400400});
    EXPECT_EQ(t.read32(kPISR_TS), 0x0c400400u);
    EXPECT_EQ(peek(t, kINTMSK), mask & ~(kBIT_TS | kBIT_GLOBAL));
    t.call("ts_close");
    EXPECT_EQ(t.read32(kPISR_TS), t.symbol("isr_TS_dummy"));
    EXPECT_EQ(peek(t, kINTMSK), (mask & ~(kBIT_TS | kBIT_GLOBAL)) | kBIT_TS);
}

}  // namespace
}  // namespace nerk
