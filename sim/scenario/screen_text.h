// Reading text back from the screen with the firmware's own font, as a rider
// reads it.
//
// The firmware draws a character as an opaque cell: every pixel of the cell
// is either ink (the glyph's set bits, in the text's colour) or white (grey
// 0). So a cell on the screen reads as character c when its pattern of
// non-white pixels is exactly c's glyph: ink of any grey level counts, and
// any stray pixel (or a picture under the text) makes the cell unreadable.
// Double size (2) is the same glyph with every dot a 2 x 2 block; a block
// that is not all ink or all white makes the cell unreadable.
//
// Several codes share a glyph (the empty cell; ñ at 0xd1 and 0xf1): a check
// compares glyph patterns, so it passes whichever code drew the cell, and a
// cell read back names the printable ASCII code first, then 0xf1, then the
// lowest code.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nerk {

// 256 glyphs of 16 rows; bit 7 of a row is the leftmost column, a set bit ink.
class FontTable {
  public:
    static constexpr size_t kBytes = 4096;
    explicit FontTable(const std::vector<uint8_t>& bytes);  // kBytes long

    uint16_t glyph_row(unsigned char code, int row) const { return rows_[code * 16 + row]; }
    // The code a cell pattern reads as, or -1 if no glyph has it.
    int code_of(const std::array<uint8_t, 16>& rows) const;

  private:
    std::vector<uint8_t> rows_;
};

// A grey picture (levels 0..15, 0 white), row by row. A pixel off the
// picture reads as white: a reader asked for cells past its edge reads
// nothing there, never memory beside it (nor the next row's first pixels).
struct GreyView {
    const uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;

    // The view of `grey`, no taller than the rows it really holds.
    static GreyView of(const std::vector<uint8_t>& grey, int width, int height) {
        const int rows = width > 0 ? static_cast<int>(grey.size() / static_cast<size_t>(width)) : 0;
        return GreyView{grey.data(), width, std::min(height, rows)};
    }
    bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    uint8_t at(int x, int y) const { return contains(x, y) ? pixels[y * width + x] : 0; }
};

// One cell read back: its pattern, whether it is a clean glyph-sized cell
// (size 2: all blocks uniform) and the character it reads as (-1 none).
struct CellReading {
    std::array<uint8_t, 16> rows{};
    bool clean = true;
    int code = -1;
};

CellReading read_cell(const GreyView& screen, const FontTable& font, int x, int y, int size);

// Reads `count` cells from (x, y); unreadable cells come back as '?'.
std::string read_text(const GreyView& screen, const FontTable& font, int x, int y, int size,
                      int count);

struct TextMatch {
    bool matches = false;
    std::string read;    // what the cells read as ('?' for unreadable cells)
    int first_bad = -1;  // index of the first cell that differs
    std::string detail;  // about that cell: "cell 3 at (258,120) reads 'R' instead of 'A'"
};

// Compares the cells at (x, y) with the glyphs of `text` (bytes, Latin-1).
TextMatch match_text(const GreyView& screen, const FontTable& font, const std::string& text, int x,
                     int y, int size);

}  // namespace nerk
