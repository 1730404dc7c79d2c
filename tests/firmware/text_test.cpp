// Text and wallpaper on the model: character cells painted whole in both
// sizes, strings, decimal and hexadecimal numbers at their extremes, cells
// clipped at the screen's edges, and the background copy's row order,
// offset and inversion.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tests/firmware/lcd_support.h"

namespace nerk {
namespace {

using namespace bsp_test;
using namespace lcd_test;

// Characters, strings, numbers and wallpapers are drawn by the firmware's routines into the frame
// buffer, and a snapshot of it is then compared with the font or picture data. The LCD output is
// never switched on here, because the buffer alone is read. Most drawing tests fill the screen
// with a level other than white first, so that the white background of a cell can be told from
// pixels nobody touched. The checks come in pairs: cell_shows or read_text looks inside the
// painted area, and expect_untouched_outside looks at all the rest.
class Text : public ::testing::Test {
  protected:
    void SetUp() override {
        boot(t);
        t.call("lcd_init");
        t.call("lcd_clear");
    }
    // Every pixel outside the rectangle (x0..x1, y0..y1) still has `level`.
    void expect_untouched_outside(const BufferCopy& s, int x0, int y0, int x1, int y1,
                                  uint32_t level, const std::string& what) {
        int wrong = 0;
        for (int y = 0; y < kHeight; y++) {
            for (int x = 0; x < kWidth; x++) {
                // Both corners belong to the rectangle, so a single cell at (0, 0) is 0, 0, 7, 15.
                // Pixels inside are skipped, and the caller has to check them separately.
                const bool inside = x >= x0 && x <= x1 && y >= y0 && y <= y1;
                if (!inside && s.pixel(x, y) != level && wrong++ < 3)
                    ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") changed";
            }
        }
    }
    Target t{NERK_FIRMWARE_ELF};
};

// The first and last rows of a glyph that carry ink, -1 for an empty glyph.
std::pair<int, int> ink_rows(const std::array<uint8_t, 16>& rows) {
    int first = -1, last = -1;
    for (int r = 0; r < 16; r++) {
        // Blank rows between inked ones do not end the search; last simply moves on to each later
        // inked row. The 'A' below has ink from 0x10 in row 3 to 0xc6 in row 11, which gives {3,
        // 11}.
        if (rows[r] == 0) continue;
        if (first < 0) first = r;
        last = r;
    }
    return {first, last};
}

TEST_F(Text, TheFontKeepsItsCellMetrics) {
    for (int c = 0; c < 256; c++) {
        const auto rows = glyph(t, uint8_t(c));
        // Space and the control codes must be empty, and so must all codes from 0x7f up except the
        // two for ñ. The comparison works both ways: a missing glyph fails, and so does ink under
        // a code that should have none.
        const bool shaped = (c > 0x20 && c < 0x7f) || c == 0xd1 || c == 0xf1;
        EXPECT_EQ(ink_rows(rows).first >= 0, shaped) << "code 0x" << std::hex << c;
        for (int r : {0, 14, 15}) EXPECT_EQ(rows[r], 0) << "code 0x" << std::hex << c;
        EXPECT_EQ(rows[1] != 0, c == '$' || c == '^') << "row 1 of 0x" << std::hex << c;
        uint8_t columns = 0;
        // OR-ing the rows leaves a bit set for each column that has ink anywhere. Bit 7 is the
        // leftmost column and bit 0 the rightmost, so a clear bit 0 means that the glyph leaves a
        // gap before the next cell; '%' alone uses the full width.
        for (uint8_t r : rows) columns |= r;
        EXPECT_EQ((columns & 1) != 0, c == '%') << "column 7 of 0x" << std::hex << c;
    }
    EXPECT_EQ(glyph(t, 0xd1), glyph(t, 0xf1)) << "one ñ for both codes";
    EXPECT_EQ(glyph(t, 'A'), (std::array<uint8_t, 16>{0, 0, 0, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe,
                                                      0xc6, 0xc6, 0xc6, 0, 0, 0, 0}));
    struct Group {
        const char* chars;
        int first, last;  // -1: that end is not fixed
    };
    const Group groups[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 3, 11},
        {"acemnorsuvwxz", 6, 11},
        {"gjpqy", -1, 13},
        {"_", 13, 13},
    };
    for (const Group& g : groups) {
        for (const char* p = g.chars; *p; p++) {
            const auto [first, last] = ink_rows(glyph(t, uint8_t(*p)));
            // Only the first row can be left open, as for "gjpqy", whose letters start at
            // different heights. The last row is compared for every group.
            if (g.first >= 0) {
                EXPECT_EQ(first, g.first) << "'" << *p << "'";
            }
            EXPECT_EQ(last, g.last) << "'" << *p << "'";
        }
    }
}

TEST_F(Text, ACharacterPaintsItsWholeCell) {
    // Black behind a black letter makes the cell's white part the thing under test: a routine that
    // drew only the dots would leave these rows black.
    fill_screen(t, BLACK);
    t.call("lcd_putchar", {0, 0, BLACK, 'A'});
    const BufferCopy s(t);
    for (int x = 0; x < 8; x++) {
        for (int y : {0, 1, 2, 12, 13, 14, 15}) EXPECT_EQ(s.pixel(x, y), WHITE) << x << "," << y;
        // Row 8 of the glyph is 0xfe, so columns 0 to 6 are ink and column 7 is white.
        EXPECT_EQ(s.pixel(x, 8), x < 7 ? BLACK : WHITE) << "bar of the A, column " << x;
    }
    EXPECT_TRUE(cell_shows(t, s, 0, 0, 1, 'A', BLACK));
    expect_untouched_outside(s, 0, 0, 7, 15, BLACK, "'A'");

    fill_screen(t, DARKGRAY);
    t.call("lcd_putchar", {100, 50, BLACK, ' '});
    const BufferCopy blank(t);
    for (int y = 50; y < 66; y++)
        for (int x = 100; x < 108; x++) ASSERT_EQ(blank.pixel(x, y), WHITE);
    expect_untouched_outside(blank, 100, 50, 107, 65, DARKGRAY, "space");
}

TEST_F(Text, ADoubleCharacterTurnsEveryDotIntoTwoByTwo) {
    fill_screen(t, DARKGRAY);
    // The odd x makes the cell begin in the low nibble of a byte, so its edges fall inside bytes
    // that it shares with the background. Twice 8 by 16 is 32 rows of 16 pixels, hence columns 41
    // to 56 and rows 60 to 91.
    t.call("lcd_putchar_x2", {41, 60, LIGHTGRAY, 'g'});
    const BufferCopy s(t);
    EXPECT_TRUE(cell_shows(t, s, 41, 60, 2, 'g', LIGHTGRAY));
    expect_untouched_outside(s, 41, 60, 56, 91, DARKGRAY, "double 'g'");
}

TEST_F(Text, StringsStepOneCellACharacter) {
    fill_screen(t, DARKGRAY);
    t.call("lcd_puts", {8, 20, BLACK, place_string(t, "Km/h\n.")});
    t.call("lcd_puts_x2", {0, 100, BLACK, place_string(t, "Ahorro", kStringArea + 64)});
    t.call("lcd_puts", {200, 200, BLACK, place_string(t, "", kStringArea + 128)});
    const BufferCopy s(t);
    EXPECT_EQ(read_text(t, s, 8, 20, 6, 1, BLACK), "Km/h .") << "a control code is a blank cell";
    EXPECT_EQ(read_text(t, s, 0, 100, 6, 2, BLACK), "Ahorro");
    // Six cells of 8 pixels from x = 8 end at 55, so column 56 is the first one that must keep the
    // background.
    EXPECT_EQ(s.pixel(56, 20), DARKGRAY) << "nothing after the last cell";
    EXPECT_EQ(s.pixel(200, 200), DARKGRAY) << "an empty string draws nothing";
}

TEST_F(Text, NumbersInBothSizes) {
    struct Case {
        const char* function;
        // The raw argument word; negative numbers are given in two's complement. 0x80000000 is the
        // extreme case, since its positive counterpart does not fit in a signed 32-bit integer,
        // and at 11 characters it is also the longest text.
        uint32_t value;
        std::string text;
    };
    const Case cases[] = {
        {"lcd_putint", 0, "0"},
        {"lcd_putint", static_cast<uint32_t>(-7), "-7"},
        {"lcd_putint", 2147483647u, "2147483647"},
        {"lcd_putint", 0x80000000u, "-2147483648"},
        {"lcd_putint", 1000, "1000"},
        {"lcd_putint_x2", 12, "12"},
        {"lcd_putint_x2", 0x80000000u, "-2147483648"},
        {"lcd_puthex", 0, "0"},
        {"lcd_puthex", 255, "ff"},
        {"lcd_puthex", 4096, "1000"},
        {"lcd_puthex", 0xffffffffu, "ffffffff"},
        {"lcd_puthex_x2", 0xa, "a"},
        {"lcd_puthex_x2", 0x1234abcdu, "1234abcd"},
    };
    for (const Case& c : cases) {
        const int scale = std::string(c.function).ends_with("_x2") ? 2 : 1;
        const int n = static_cast<int>(c.text.size());
        fill_screen(t, DARKGRAY);
        t.call(c.function, {0, 40, BLACK, c.value});
        const BufferCopy s(t);
        EXPECT_EQ(read_text(t, s, 0, 40, n, scale, BLACK), c.text) << c.function;
        // The rectangle is exactly as wide as the expected text, so a leading zero or an extra
        // blank cell fails. For "-2147483648" in double size it ends at column 8 * 2 * 11 - 1 =
        // 175 and row 71.
        expect_untouched_outside(s, 0, 40, 8 * scale * n - 1, 40 + 16 * scale - 1, DARKGRAY,
                                 std::string(c.function) + " " + c.text);
    }
}

TEST_F(Text, CellsPastTheEdgesAreClippedNotWrapped) {
    // The calibration's long prompt ends at x = 321, the speed label's last
    // blank too: the rest of the screen must not change.
    fill_screen(t, DARKGRAY);
    // The 39 characters from x = 10 take up columns 10 to 321. The last cell starts at 314 and is
    // cut after column 319, so read_text is asked for the 38 whole cells only and column 319 is
    // checked by itself. Pixels that wrapped round would appear at the left edge and fail the
    // check outside the rectangle.
    t.call("lcd_puts",
           {10, 216, BLACK, place_string(t, "Pulse la esquina inferior derecha:     ")});
    BufferCopy s(t);
    EXPECT_EQ(read_text(t, s, 10, 216, 38, 1, BLACK), "Pulse la esquina inferior derecha:    ");
    for (int y = 216; y < 232; y++) EXPECT_EQ(s.pixel(319, y), WHITE);
    expect_untouched_outside(s, 10, 216, 319, 231, DARKGRAY, "prompt at the right edge");

    fill_screen(t, DARKGRAY);
    // The cell would reach column 327 and row 255. Only its top left quarter is on the screen: 8
    // by 16 pixels, which are columns 0 to 3 and rows 0 to 7 of the glyph.
    t.call("lcd_putchar_x2", {312, 224, BLACK, 'M'});  // past the right and the bottom edge
    s = BufferCopy(t);
    expect_untouched_outside(s, 312, 224, 319, 239, DARKGRAY, "double cell in the corner");
    EXPECT_EQ(s.pixel(312, 224 + 6), BLACK) << "the M's first dot, row 3 of the glyph";
}

// A BMP file image in RAM: the file header with bfOffBits, then `offbits`
// bytes later the 240 rows of 160 bytes, bottom row first.
void place_bmp(Target& t, uint32_t at, uint32_t offbits, const std::vector<uint8_t>& pixels) {
    // The pixels start at offbits, counted from the start of the file. Everything before them
    // except the signature and the offset is 0xee, so a copy that starts too early brings visible
    // junk with it. offbits must be at least 14, as bytes 10 to 13 are written below.
    std::vector<uint8_t> file(offbits, 0xee);
    file[0] = 'B';
    file[1] = 'M';
    // Little-endian, lowest byte first: 1078 is 0x436 and is stored as 36 04 00 00.
    for (int i = 0; i < 4; i++) file[10 + i] = static_cast<uint8_t>(offbits >> (8 * i));
    file.insert(file.end(), pixels.begin(), pixels.end());
    t.board().write_memory(at, file.data(), file.size());
}

TEST_F(Text, WallpaperCopiesRowsBottomFirstInverted) {
    std::vector<uint8_t> pixels(kBufferSize);
    // The values wrap at 256, but steps of 3 over 240 rows and of 7 over 160 bytes do not repeat
    // within a column or a row. Two rows exchanged, or a row shifted sideways, therefore show up.
    for (uint32_t row = 0; row < 240; row++)
        for (uint32_t i = 0; i < 160; i++) pixels[row * 160 + i] = uint8_t(row * 3 + i * 7);

    struct Case {
        uint32_t at, offbits;
    };
    // The two offsets prove that the start of the pixels is read from the header and not assumed.
    // Neither start is word-aligned: the first is at 0x0c240076 and the second at the odd address
    // 0x0c300439.
    for (Case c : {Case{0x0c240000, 118}, Case{0x0c300003, 1078}}) {
        fill_screen(t, LIGHTGRAY);
        place_bmp(t, c.at, c.offbits, pixels);
        t.call("lcd_putWallpaper", {c.at});
        const BufferCopy s(t);
        for (uint32_t ySrc = 0; ySrc < 240; ySrc++) {
            for (uint32_t i = 0; i < 160; i++) {
                // Stored row 0 belongs at the bottom, from buffer byte 239 * 160 = 38240. Its byte
                // 1 is 7 in the file and 0xf8 on the screen. The cast is needed because ~ works on
                // an int and would set the upper bits too.
                ASSERT_EQ(s.byte((239 - ySrc) * 160 + i), uint8_t(~pixels[ySrc * 160 + i]))
                    << "offset " << c.offbits << ", stored row " << ySrc << ", byte " << i;
            }
        }
    }

    // The reason for the inversion in one picture: all bits set is white in the file, while white
    // in the buffer is 0.
    place_bmp(t, 0x0c240000, 118, std::vector<uint8_t>(kBufferSize, 0xff));
    t.call("lcd_putWallpaper", {0x0c240000});
    const BufferCopy white(t);
    for (uint32_t i = 0; i < kBufferSize; i++) ASSERT_EQ(white.byte(i), 0) << i;
}

TEST_F(Text, TheShippedBackgroundsKeepTheirFieldsWhite) {
    // The four page pictures, loaded as the board loads them: the text
    // bands where the pages draw their figures are white.
    Target loaded(NERK_FIRMWARE_ELF, NERK_ASSETS_DIR);
    boot(loaded);
    for (uint32_t address : {0x0c240000u, 0x0c250000u, 0x0c260000u, 0x0c270000u}) {
        loaded.call("lcd_putWallpaper", {address});
        const BufferCopy s(loaded);
        for (int y = 106; y <= 213; y++)
            for (int x = 0; x < kWidth; x++)
                ASSERT_EQ(s.pixel(x, y), WHITE)
                    << std::hex << address << std::dec << " (" << x << ", " << y << ")";
        // An empty picture would pass the white band check above, so the top 100 rows must also
        // hold more than 2000 pixels that are not white, out of 32000.
        int ink = 0;
        for (int y = 0; y < 100; y++)
            for (int x = 0; x < kWidth; x++) ink += s.pixel(x, y) != WHITE;
        EXPECT_GT(ink, 2000) << std::hex << address << ": a picture and a title at the top";
    }
}

}  // namespace
}  // namespace nerk
