#include "devices/lcd_controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "image/png_image.h"

namespace nerk {
namespace {

constexpr uint32_t kSdram = 0x0c000000;
constexpr uint32_t kSdramSize = 8u << 20;
constexpr uint32_t kBuffer = 0x0c7e0000;
constexpr uint32_t kBufferBytes = 38400;

class LcdTest : public testing::Test {
  protected:
    LcdTest() : lcd(clock, diag), sdram(kSdramSize, 0) {
        clock.set_mclk_hz(64'000'000);
        lcd.set_clock_gate(clocked, 1);
        lcd.set_memory_reader([this](uint32_t addr, uint8_t* dst, size_t len) {
            if (addr < kSdram || addr + len > kSdram + kSdramSize) return false;
            std::memcpy(dst, &sdram[addr - kSdram], len);
            return true;
        });
        lcd.reset();
    }
    void write(uint32_t offset, uint32_t value) { lcd.bus_write(offset, 4, value); }
    // The firmware's set-up for a buffer at `buffer`, then the video on.
    void program(uint32_t buffer, bool byte_swap = true, uint32_t saddr3 = 0x50) {
        write(LcdController::kDithmode, 0x12210);
        write(LcdController::kDp1_2, 0xa5a5);
        write(LcdController::kLcdcon2, 0x13cef);
        write(LcdController::kLcdcon3, 0);
        write(LcdController::kLcdsaddr1, 0x10000000 | (buffer >> 1));
        uint32_t lower = ((buffer + kBufferBytes) & 0x3fffff) >> 1;
        write(LcdController::kLcdsaddr2, (byte_swap ? 0x20000000 : 0) | lower);
        write(LcdController::kLcdsaddr3, saddr3);
        write(LcdController::kLcdcon1, 0x1c020);
        write(LcdController::kLcdcon1, 0x1c021);
    }
    uint8_t& mem(uint32_t addr) { return sdram[addr - kSdram]; }

    Clock clock;
    Diagnostics diag;
    LcdController lcd;
    std::vector<uint8_t> sdram;
    uint32_t clocked = 1;
};

TEST_F(LcdTest, ByteOrderFollowsBswp) {
    for (uint32_t i = 0; i < 4; ++i) mem(kBuffer + i) = static_cast<uint8_t>(0x01 + 0x22 * i);
    struct Case {
        bool bswp;
        std::vector<uint8_t> first_pixels;
    };
    for (const Case& c :
         {Case{true, {0, 1, 2, 3, 4, 5, 6, 7}}, Case{false, {6, 7, 4, 5, 2, 3, 0, 1}}}) {
        SCOPED_TRACE(c.bswp);
        program(kBuffer, c.bswp);
        Frame f = lcd.render_now();
        ASSERT_TRUE(f.on);
        for (int x = 0; x < 8; ++x) EXPECT_EQ(f.at(x, 0), c.first_pixels[x]) << x;
        EXPECT_EQ(f.at(8, 0), 0);
    }
}

TEST_F(LcdTest, BufferAddressComesFromBankAndBase) {
    // Marks: the first byte, the last byte of line 0, the first of line 1, the last byte.
    for (uint32_t buffer : {0x0c100000u, 0x0c7e0000u, 0x0c400000u, 0x0c000002u, 0x0c250000u}) {
        SCOPED_TRACE(hex32(buffer));
        std::fill(sdram.begin(), sdram.end(), 0);
        mem(buffer) = 0xf1;
        mem(buffer + 159) = 0x2e;
        mem(buffer + 160) = 0x3d;
        mem(buffer + kBufferBytes - 1) = 0x4c;
        mem(buffer + kBufferBytes) = 0xff;  // just past the end: never shown
        program(buffer);
        Frame f = lcd.render_now();
        EXPECT_EQ(f.at(0, 0), 0xf);
        EXPECT_EQ(f.at(1, 0), 0x1);
        EXPECT_EQ(f.at(318, 0), 0x2);
        EXPECT_EQ(f.at(319, 0), 0xe);
        EXPECT_EQ(f.at(0, 1), 0x3);
        EXPECT_EQ(f.at(318, 239), 0x4);
        EXPECT_EQ(f.at(319, 239), 0xc);
        int ink = 0;
        for (uint8_t g : f.grey) ink += g != 0;
        EXPECT_EQ(ink, 8);
    }
    EXPECT_FALSE(diag.contains("LCDBASEL")) << "the firmware's end address is right";
}

TEST_F(LcdTest, OffsizeSkipsHalfWordsBetweenLines) {
    mem(kBuffer + 200) = 0x90;  // line 1 with 20 half-words skipped after each line
    program(kBuffer, true, (20u << 9) | 80);
    Frame f = lcd.render_now();
    EXPECT_EQ(f.at(0, 1), 9);
}

TEST_F(LcdTest, AddressCountersWrapInsideTheFourMegabyteBank) {
    const uint32_t buffer = 0x0c3fff00;  // runs past 0x0c400000
    mem(buffer) = 0x10;
    mem(0x0c000000) = 0x20;  // where line 1 continues after the wrap: offset 0x100
    mem(0x0c400000) = 0xff;  // what a counter without the wrap would fetch
    program(buffer);
    Frame f = lcd.render_now();
    EXPECT_EQ(f.at(0, 0), 1);
    // Byte 0x100 of the buffer is byte 96 of line 1.
    EXPECT_EQ(f.at(192, 1), 2);
}

TEST_F(LcdTest, PanelIsBlankWhileVideoIsOffOrTheClockIsGated) {
    std::fill(sdram.begin(), sdram.end(), 0xff);
    EXPECT_FALSE(lcd.frame().on) << "before any set-up";
    program(kBuffer);
    EXPECT_FALSE(lcd.frame().on) << "until the first frame";
    clock.advance_to(ms(17));
    ASSERT_TRUE(lcd.frame().on);
    EXPECT_EQ(lcd.frame().at(5, 5), 15);

    clocked = false;
    EXPECT_FALSE(lcd.frame().on);
    EXPECT_FALSE(lcd.render_now().on);
    uint64_t count = lcd.frame_count();
    clock.advance_to(ms(100));
    EXPECT_EQ(lcd.frame_count(), count) << "no fetches without the clock";
    clocked = true;
    clock.advance_to(ms(120));
    EXPECT_TRUE(lcd.frame().on);

    write(LcdController::kLcdcon1, 0x1c020);  // ENVID off
    Frame off = lcd.frame();
    EXPECT_FALSE(off.on);
    EXPECT_EQ(off.grey, std::vector<uint8_t>(320 * 240, 0));
    count = lcd.frame_count();
    clock.advance_to(ms(200));
    EXPECT_EQ(lcd.frame_count(), count);
}

TEST_F(LcdTest, FramesComeAtTheRateTheTimingRegistersGive) {
    program(kBuffer);
    EXPECT_EQ(lcd.frame_period(), us(16830));  // 240 lines of 80 x 56 + 8 MCLK
    const Picos t0 = clock.now();
    clock.advance_to(t0 + us(16830) - 1);
    EXPECT_EQ(lcd.frame_count(), 0u);
    clock.advance_to(t0 + us(16830));
    EXPECT_EQ(lcd.frame_count(), 1u);
    clock.advance_to(t0 + ms(1000));
    EXPECT_EQ(lcd.frame_count(), 59u);  // 59.4 Hz

    struct Case {
        uint32_t con1, con2;
        uint64_t mclk;
        uint64_t frame_cycles;
    };
    // WLH 3 (16 clocks), WDLY 2 (12 clocks), LINEBLANK 5 (40 clocks); a halved MCLK.
    for (Case c : {Case{0x1c021, 0x13cef, 64'000'000, 240 * 4488},
                   Case{0x1c021 | (3 << 10) | (2 << 8), 0x13cef | (5u << 21), 64'000'000,
                        240 * (4480 + 16 + 12 + 40)},
                   Case{0x1c021, 0x13cef, 32'000'000, 240 * 4488}}) {
        clock.set_mclk_hz(c.mclk);
        write(LcdController::kLcdcon1, c.con1);
        write(LcdController::kLcdcon2, c.con2);
        EXPECT_EQ(lcd.frame_period(), clock.cycles_to_picos(c.frame_cycles));
    }
}

TEST_F(LcdTest, EachFrameSnapshotsTheBufferAndTellsListeners) {
    int heard = 0;
    lcd.on_frame([&] { ++heard; });
    program(kBuffer);
    clock.advance_to(lcd.frame_period());
    mem(kBuffer) = 0x70;
    EXPECT_EQ(lcd.frame().at(0, 0), 0) << "drawn after the frame was fetched";
    EXPECT_EQ(lcd.render_now().at(0, 0), 7);
    clock.advance_to(2 * lcd.frame_period());
    EXPECT_EQ(lcd.frame().at(0, 0), 7);
    EXPECT_EQ(heard, 2);
}

TEST_F(LcdTest, UnsupportedConfigurationsAreLoggedOnceAndShowNothing) {
    struct Case {
        uint32_t offset, value;
        const char* report;
    };
    for (Case c : {Case{LcdController::kLcdsaddr1, 0x08000000 | (kBuffer >> 1), "MODESEL 1"},
                   Case{LcdController::kLcdcon1, 0x1c001, "DISMODE 0"},
                   Case{LcdController::kLcdcon1, 0x1c061, "DISMODE 3"},
                   Case{LcdController::kLcdcon2, 0x13c00 | 159, "LINEVAL 159"},
                   Case{LcdController::kLcdsaddr3, 0x40, "PAGEWIDTH 64"}}) {
        SCOPED_TRACE(c.report);
        lcd.reset();
        diag.clear();
        program(kBuffer);
        write(c.offset, c.value);
        clock.advance_to(clock.now() + ms(100));
        EXPECT_FALSE(lcd.frame().on);
        int reports = 0;
        for (const auto& r : diag.reports()) reports += r.find(c.report) != std::string::npos;
        EXPECT_EQ(reports, 1);
    }
    lcd.reset();
    diag.clear();
    program(kBuffer);
    write(LcdController::kLcdcon1, 0x00021);  // CLKVAL 0: no video clock
    EXPECT_EQ(lcd.frame_period(), 0u);
    write(LcdController::kLcdcon1, 0x00020);
    write(LcdController::kLcdcon1, 0x00021);
    EXPECT_TRUE(diag.contains("CLKVAL 0"));
}

TEST_F(LcdTest, ABufferOutsideMemoryIsLoggedAndShownWhite) {
    program(0x0a000000);
    Frame f = lcd.render_now();
    EXPECT_TRUE(f.on);
    EXPECT_EQ(f.grey, std::vector<uint8_t>(320 * 240, 0));
    EXPECT_TRUE(diag.contains("not in memory"));
}

// A known picture: the 16 grey levels as bands, a black border, a diagonal,
// a checkerboard and a few isolated pixels at odd positions.
void draw_known_picture(std::vector<uint8_t>& buffer) {
    auto put = [&](int x, int y, int g) {
        uint8_t& b = buffer[y * 160 + x / 2];
        b = (x % 2) ? static_cast<uint8_t>((b & 0xf0) | g)
                    : static_cast<uint8_t>((b & 0x0f) | (g << 4));
    };
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            int g = y < 60 ? x / 20 : 0;
            if (x == 0 || y == 0 || x == 319 || y == 239) g = 15;
            if (y >= 60 && x == (y - 60) * 319 / 179) g = 10;
            if (x >= 200 && x < 296 && y >= 120 && y < 216 && ((x / 8 + y / 8) % 2)) g = 5;
            put(x, y, g);
        }
    put(101, 101, 15);
    put(3, 200, 7);
}

// The golden picture was made by this test itself: run it once with
// NERK_UPDATE_GOLDEN=1 in the environment, check the picture by eye, commit it.
TEST_F(LcdTest, ScreenshotMatchesTheGoldenPicture) {
    std::vector<uint8_t> buffer(kBufferBytes, 0);
    draw_known_picture(buffer);
    // The controller shows bytes as stored with BSWP set; store them word-swapped and
    // show them with BSWP clear, which must give the same picture.
    for (uint32_t i = 0; i < kBufferBytes; ++i) mem(kBuffer + (i ^ 3)) = buffer[i];
    program(kBuffer, false);
    clock.advance_to(lcd.frame_period());
    Frame shown = lcd.frame();
    ASSERT_TRUE(shown.on);

    const std::string golden = std::string(NERK_TEST_DATA_DIR) + "/lcd/known_frame.png";
    std::string error;
    if (std::getenv("NERK_UPDATE_GOLDEN")) {
        ASSERT_TRUE(write_png(golden, shown, 1, &error)) << error;
    }
    auto expected = read_png(golden, 1, &error);
    ASSERT_TRUE(expected) << error;
    auto difference = first_difference(*expected, shown);
    EXPECT_FALSE(difference) << difference->description;
}

}  // namespace
}  // namespace nerk
