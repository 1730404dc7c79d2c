// Reading text back from the screen: the cells the firmware draws, matched
// against its font, on synthetic frames with a synthetic font.
#include <gtest/gtest.h>

#include <vector>

#include "scenario/screen_text.h"

namespace nerk {
namespace {

// Every printable code gets a glyph of its own; 0xd1 and 0xf1 share one.
std::vector<uint8_t> synthetic_font() {
    std::vector<uint8_t> bytes(FontTable::kBytes, 0);
    auto glyph = [&](int code, int seed) {
        for (int r = 1; r < 15; ++r)
            bytes[code * 16 + r] = static_cast<uint8_t>((seed * 37 + r * 11) ^ (r * seed));
    };
    for (int c = 0x21; c < 0x7f; ++c) glyph(c, c);
    glyph(0xd1, 0xf1);
    glyph(0xf1, 0xf1);
    return bytes;
}

struct Screen {
    std::vector<uint8_t> grey = std::vector<uint8_t>(320 * 240, 0);
    GreyView view() const { return GreyView{grey.data(), 320, 240}; }
    void fill(uint8_t level) { grey.assign(grey.size(), level); }
    void set(int x, int y, uint8_t level) { grey[y * 320 + x] = level; }
    // As the firmware draws: opaque cells, ink in `color`, each dot size x size.
    void puts(const FontTable& font, int x, int y, uint8_t color, const std::string& s, int size) {
        for (unsigned char c : s) {
            for (int line = 0; line < 16 * size; ++line)
                for (int col = 0; col < 8 * size; ++col)
                    set(x + col, y + line,
                        (font.glyph_row(c, line / size) >> (7 - col / size)) & 1 ? color : 0);
            x += 8 * size;
        }
    }
};

class ScreenTextTest : public ::testing::Test {
  protected:
    FontTable font{synthetic_font()};
    Screen screen;
};

// A cell that begins past the picture's edge reads as no character, one
// that runs past it by its dots on the picture; nothing beside the picture
// is read: not past its right or bottom edge (nor the next row's first
// dots), nor past the rows a short buffer really holds (an empty one: a
// panel never drawn).
TEST_F(ScreenTextTest, CellsPastThePictureReadAsNothing) {
    screen.puts(font, 312, 208, 15, "A", 1);  // the last cell of a row of cells
    screen.puts(font, 0, 1, 15, "B", 1);  // what the rows below a cell at the right edge begin with
    EXPECT_EQ(read_text(screen.view(), font, 312, 208, 1, 2), "A?");
    EXPECT_EQ(read_text(screen.view(), font, 316, 0, 1, 1), " ");
    EXPECT_EQ(read_text(screen.view(), font, 312, 232, 1, 1), " ");  // 8 rows below the last
    EXPECT_EQ(read_text(screen.view(), font, 319, 239, 2, 40), " " + std::string(39, '?'));
    EXPECT_FALSE(match_text(screen.view(), font, " ", 0, 240, 1).matches);
    const std::vector<uint8_t> short_buffer(320 * 20, 0), empty;
    EXPECT_EQ(read_text(GreyView::of(short_buffer, 320, 240), font, 0, 10, 1, 1), " ");
    EXPECT_EQ(read_text(GreyView::of(short_buffer, 320, 240), font, 0, 20, 1, 1), "?");
    EXPECT_EQ(read_text(GreyView::of(empty, 320, 240), font, 0, 0, 1, 1), "?");
    EXPECT_EQ(GreyView::of(short_buffer, 320, 240).height, 20);
}

TEST_F(ScreenTextTest, ReadsCellsInBothSizesAndAnyInk) {
    screen.fill(7);  // a picture under the text: opaque cells cover it
    screen.puts(font, 210, 120, 15, "HORA", 2);
    screen.puts(font, 20, 192, 5, "Pulsa 1", 1);
    EXPECT_TRUE(match_text(screen.view(), font, "HORA", 210, 120, 2).matches);
    EXPECT_TRUE(match_text(screen.view(), font, "Pulsa 1", 20, 192, 1).matches);
    EXPECT_EQ(read_text(screen.view(), font, 20, 192, 1, 7), "Pulsa 1");
    // The same cells read at the other size or one pixel off do not match.
    EXPECT_FALSE(match_text(screen.view(), font, "HO", 210, 120, 1).matches);
    EXPECT_FALSE(match_text(screen.view(), font, "Pulsa", 21, 192, 1).matches);
    // The picture itself reads as nothing.
    EXPECT_EQ(read_text(screen.view(), font, 0, 0, 1, 2), "??");
}

TEST_F(ScreenTextTest, SaysWhichCellDiffersAndWhatItReads) {
    screen.puts(font, 210, 120, 15, "HORR", 2);
    const TextMatch m = match_text(screen.view(), font, "HORA", 210, 120, 2);
    EXPECT_FALSE(m.matches);
    EXPECT_EQ(m.read, "HORR");
    EXPECT_EQ(m.first_bad, 3);
    EXPECT_EQ(m.detail, "cell 3 at (258,120) reads 'R' instead of 'A'");
}

TEST_F(ScreenTextTest, AStrayDotMakesACellUnreadable) {
    screen.puts(font, 0, 0, 15, "OK", 1);
    screen.set(8 + 7, 15, 15);  // row 15 is empty in every glyph
    const TextMatch m = match_text(screen.view(), font, "OK", 0, 0, 1);
    EXPECT_FALSE(m.matches);
    EXPECT_EQ(m.read, "O?");
    EXPECT_EQ(m.detail, "cell 1 at (8,0) matches no glyph (1 of its 128 dots differ from 'K')");
}

TEST_F(ScreenTextTest, DoubleSizeDotsMustBeWholeBlocks) {
    screen.puts(font, 0, 0, 15, "K", 2);
    // Flip one pixel of a 2 x 2 block: the top-left pixels still give 'K'.
    const int x = 1, y = 1;
    screen.set(x, y, screen.view().at(x, y) ? 0 : 15);
    const TextMatch m = match_text(screen.view(), font, "K", 0, 0, 2);
    EXPECT_FALSE(m.matches);
    EXPECT_NE(m.detail.find("not whole 2 x 2 blocks"), std::string::npos) << m.detail;
}

TEST_F(ScreenTextTest, SharedGlyphsMatchWhicheverCodeDrewThem) {
    screen.puts(font, 0, 0, 15, "A\xd1o", 1);
    EXPECT_TRUE(match_text(screen.view(), font, "A\xf1o", 0, 0, 1).matches);
    EXPECT_EQ(read_text(screen.view(), font, 0, 0, 1, 3), "A\xf1o");
    // Every empty cell reads as a space, and a control code's empty glyph matches it.
    EXPECT_EQ(read_text(screen.view(), font, 100, 100, 1, 3), "   ");
    EXPECT_TRUE(match_text(screen.view(), font, "\n ", 100, 100, 1).matches);
    // A message names a Latin-1 character as the rider sees it.
    screen.puts(font, 0, 0, 15, "n", 1);
    EXPECT_EQ(match_text(screen.view(), font, "\xf1", 0, 0, 1).detail,
              "cell 0 at (0,0) reads 'n' instead of '\xc3\xb1'");
}

}  // namespace
}  // namespace nerk
