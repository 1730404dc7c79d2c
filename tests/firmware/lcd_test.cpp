// The LCD driver on the model: the controller set-up, on/off, the frame
// buffer's layout as the controller shows it, pixels, lines and frames, and
// the clipping at the screen's edges.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "devices/lcd_controller.h"
#include "tests/firmware/lcd_support.h"

namespace nerk {
namespace {

using namespace bsp_test;
using namespace lcd_test;

class Lcd : public ::testing::Test {
  protected:
    void SetUp() override {
        boot(t);
        t.call("lcd_init");
        t.call("lcd_clear");
    }
    Target t{NERK_FIRMWARE_ELF};
};

TEST_F(Lcd, InitProgramsTheControllerAndLeavesTheOutputOff) {
    t.call("lcd_on");
    EXPECT_EQ(t.call("lcd_status"), 1u);
    EXPECT_EQ(peek(t, 0x01f00000) & 1, 1u);
    t.call("lcd_init");
    EXPECT_EQ(t.call("lcd_status"), 0u) << "a repeated init leaves the output off";

    const uint32_t buffer = t.symbol("lcd_buffer");
    EXPECT_EQ(buffer % 4, 0u);
    EXPECT_EQ(buffer >> 22, (buffer + kBufferSize - 1) >> 22) << "within one 4 MB bank";
    struct Reg {
        const char* name;
        uint32_t addr, value;
    };
    const Reg regs[] = {
        {"PCOND", 0x01d2001c, 0xaaaa},
        {"PUPD", 0x01d20024, 0xff},
        {"DITHMODE", 0x01f00044, 0x12210},
        {"DP1_2", 0x01f00020, 0xa5a5},
        {"DP4_7", 0x01f00024, 0xba5da65},
        {"DP3_5", 0x01f00028, 0xa5a5f},
        {"DP2_3", 0x01f0002c, 0xd6b},
        {"DP5_7", 0x01f00030, 0xeb7b5ed},
        {"DP3_4", 0x01f00034, 0x7dbe},
        {"DP4_5", 0x01f00038, 0x7ebdf},
        {"DP6_7", 0x01f0003c, 0x7fdfbfe},
        {"REDLUT", 0x01f00014, 0},
        {"GREENLUT", 0x01f00018, 0},
        {"BLUELUT", 0x01f0001c, 0},
        {"LCDCON2", 0x01f00004, 0x13cef},
        {"LCDCON3", 0x01f00040, 0},
        {"LCDSADDR1", 0x01f00008, 0x10000000 | (buffer >> 1)},
        {"LCDSADDR2", 0x01f0000c, 0x20000000 | (((buffer + kBufferSize) & 0x3fffff) >> 1)},
        {"LCDSADDR3", 0x01f00010, 0x50},
        {"LCDCON1", 0x01f00000, 0x1c020},
    };
    for (const Reg& r : regs) EXPECT_EQ(peek(t, r.addr), r.value) << r.name;
}

TEST_F(Lcd, ThePanelShowsTheBufferAsDrawn) {
    t.call("lcd_putpixel", {0, 0, BLACK});
    t.call("lcd_putpixel", {1, 0, LIGHTGRAY});
    t.call("lcd_putpixel", {2, 1, 7});
    t.call("lcd_putpixel", {319, 239, DARKGRAY});
    t.call("lcd_on");
    t.run_for(ms(40));
    const Frame f = t.board().lcd().frame();
    ASSERT_TRUE(f.on);
    EXPECT_EQ(f.at(0, 0), BLACK);
    EXPECT_EQ(f.at(1, 0), LIGHTGRAY);
    EXPECT_EQ(f.at(2, 1), 7u);
    EXPECT_EQ(f.at(3, 1), WHITE);
    EXPECT_EQ(f.at(319, 239), DARKGRAY);
    EXPECT_EQ(f.at(318, 239), WHITE);

    t.call("lcd_off");
    EXPECT_EQ(t.call("lcd_status"), 0u);
    t.run_for(ms(40));
    EXPECT_FALSE(t.board().lcd().frame().on);
}

TEST_F(Lcd, ClearWhitensTheWholeBuffer) {
    fill_screen(t, BLACK);
    EXPECT_EQ(BufferCopy(t).byte(kBufferSize - 1), 0xff);
    t.call("lcd_clear");
    const BufferCopy s(t);
    for (uint32_t i = 0; i < kBufferSize; i++) ASSERT_EQ(s.byte(i), 0) << "byte " << i;
}

TEST_F(Lcd, PixelsAreNibblesOfTheirByte) {
    t.call("lcd_putpixel", {0, 0, BLACK});
    EXPECT_EQ(BufferCopy(t).byte(0), 0xf0);
    t.call("lcd_putpixel", {1, 0, LIGHTGRAY});
    EXPECT_EQ(BufferCopy(t).byte(0), 0xf5);
    t.call("lcd_putpixel", {319, 239, DARKGRAY});
    BufferCopy s(t);
    EXPECT_EQ(s.byte(kBufferSize - 1), 0x0a);
    EXPECT_EQ(s.byte(kBufferSize - 2), 0x00);

    // Every level reads back, at an even and an odd x, and leaves the
    // other pixel of the byte alone.
    for (uint32_t x : {100u, 101u}) {
        const uint32_t neighbour = x ^ 1;
        t.call("lcd_putpixel", {neighbour, 50, 9});
        for (uint32_t c = 0; c < 16; c++) {
            t.call("lcd_putpixel", {x, 50, c});
            EXPECT_EQ(t.call("lcd_getpixel", {x, 50}), c) << "x " << x;
            EXPECT_EQ(t.call("lcd_getpixel", {neighbour, 50}), 9u) << "x " << x << " c " << c;
        }
    }
}

TEST_F(Lcd, PixelsOffTheScreenAreDropped) {
    const uint32_t after = t.symbol("lcd_buffer") + kBufferSize;
    std::vector<uint8_t> beyond(256), beyond_after(256);
    t.board().read_memory(after, beyond.data(), beyond.size());
    const BufferCopy before(t);
    const std::pair<uint32_t, uint32_t> points[] = {
        {320, 0}, {321, 239}, {0, 240}, {319, 240}, {65535, 0}, {0, 65535}, {65535, 65535}};
    for (auto [x, y] : points) t.call("lcd_putpixel", {x, y, BLACK});
    EXPECT_TRUE(BufferCopy(t) == before);
    t.board().read_memory(after, beyond_after.data(), beyond_after.size());
    EXPECT_EQ(beyond_after, beyond);
}

// Lines and frames: each case starts from a screen of one level and names
// the level every pixel must have afterwards.
struct DrawCase {
    const char* what;
    const char* function;
    std::vector<uint32_t> args;
    uint32_t background;
    std::function<uint32_t(int x, int y)> expected;
};

bool in(int v, int lo, int hi) {
    return v >= lo && v <= hi;
}

TEST_F(Lcd, LinesAndFramesCoverExactlyTheirPixels) {
    const uint32_t B = BLACK, G = LIGHTGRAY;
    const DrawCase cases[] = {
        {"hline three rows down from its row",
         "lcd_draw_hline",
         {10, 20, 5, B, 3},
         WHITE,
         [](int x, int y) { return in(x, 10, 20) && in(y, 5, 7) ? BLACK : WHITE; }},
        {"vline two columns right of its column",
         "lcd_draw_vline",
         {0, 239, 318, B, 2},
         WHITE,
         [](int x, int) { return x >= 318 ? BLACK : WHITE; }},
        {"hline of one pixel",
         "lcd_draw_hline",
         {7, 7, 9, B, 1},
         WHITE,
         [](int x, int y) { return x == 7 && y == 9 ? BLACK : WHITE; }},
        {"hline with the ends swapped",
         "lcd_draw_hline",
         {20, 10, 5, B, 3},
         G,
         [](int, int) { return LIGHTGRAY; }},
        {"vline with the ends swapped",
         "lcd_draw_vline",
         {50, 40, 5, B, 3},
         G,
         [](int, int) { return LIGHTGRAY; }},
        {"hline of width 0",
         "lcd_draw_hline",
         {0, 319, 0, B, 0},
         G,
         [](int, int) { return LIGHTGRAY; }},
        {"vline of width 0",
         "lcd_draw_vline",
         {0, 239, 0, B, 0},
         G,
         [](int, int) { return LIGHTGRAY; }},
        {"box of width 0",
         "lcd_draw_box",
         {0, 0, 319, 239, B, 0},
         G,
         [](int, int) { return LIGHTGRAY; }},
        {"hline past the right edge stops there",
         "lcd_draw_hline",
         {300, 400, 0, B, 1},
         WHITE,
         [](int x, int y) { return y == 0 && x >= 300 ? BLACK : WHITE; }},
        {"hline past the bottom edge stops there",
         "lcd_draw_hline",
         {0, 319, 238, B, 5},
         WHITE,
         [](int, int y) { return y >= 238 ? BLACK : WHITE; }},
        {"vline past the right edge stops there",
         "lcd_draw_vline",
         {230, 300, 319, B, 3},
         WHITE,
         [](int x, int y) { return x == 319 && y >= 230 ? BLACK : WHITE; }},
        {"box of the screen, two rings, the inside kept",
         "lcd_draw_box",
         {0, 0, 319, 239, B, 2},
         G,
         [](int x, int y) { return x <= 1 || x >= 318 || y <= 1 || y >= 238 ? BLACK : LIGHTGRAY; }},
        {"box outline of one pixel",
         "lcd_draw_box",
         {10, 20, 30, 40, B, 1},
         WHITE,
         [](int x, int y) {
             const bool edge =
                 ((x == 10 || x == 30) && in(y, 20, 40)) || ((y == 20 || y == 40) && in(x, 10, 30));
             return edge ? BLACK : WHITE;
         }},
        {"box thicker than itself fills it, nothing more",
         "lcd_draw_box",
         {100, 100, 103, 103, B, 10},
         WHITE,
         [](int x, int y) { return in(x, 100, 103) && in(y, 100, 103) ? BLACK : WHITE; }},
        {"narrow box thicker than its width stays inside its rectangle",
         "lcd_draw_box",
         {100, 100, 101, 140, B, 6},
         WHITE,
         [](int x, int y) { return in(x, 100, 101) && in(y, 100, 140) ? BLACK : WHITE; }},
        {"box with its columns swapped: the two sides, once",
         "lcd_draw_box",
         {30, 20, 10, 40, B, 4},
         WHITE,
         [](int x, int y) { return (x == 10 || x == 30) && in(y, 20, 40) ? BLACK : WHITE; }},
        {"box with its rows swapped: top and bottom, once",
         "lcd_draw_box",
         {10, 40, 30, 20, B, 4},
         WHITE,
         [](int x, int y) { return (y == 20 || y == 40) && in(x, 10, 30) ? BLACK : WHITE; }},
        {"box of one pixel at the corner, thicker than itself",
         "lcd_draw_box",
         {0, 0, 0, 0, B, 3},
         WHITE,
         [](int x, int y) { return x == 0 && y == 0 ? BLACK : WHITE; }},
        {"entry frame five pixels thick",
         "lcd_draw_box",
         {10, 10, 310, 230, B, 5},
         G,
         [](int x, int y) {
             const bool outer = in(x, 10, 310) && in(y, 10, 230);
             const bool inner = in(x, 15, 305) && in(y, 15, 225);
             return outer && !inner ? BLACK : LIGHTGRAY;
         }},
    };
    for (const DrawCase& c : cases) {
        fill_screen(t, c.background);
        call_args(t, c.function, c.args);
        const BufferCopy s(t);
        int wrong = 0;
        for (int y = 0; y < kHeight; y++) {
            for (int x = 0; x < kWidth; x++) {
                if (s.pixel(x, y) != c.expected(x, y) && wrong++ < 3) {
                    ADD_FAILURE() << c.what << ": pixel (" << x << ", " << y << ") is "
                                  << int(s.pixel(x, y)) << ", expected " << c.expected(x, y);
                }
            }
        }
    }
}

}  // namespace
}  // namespace nerk
