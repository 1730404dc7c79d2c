#include "scenario/screen_text.h"

#include "scenario/text_encoding.h"

namespace nerk {

namespace {

// Order in which codes are offered when several share a glyph.
std::vector<int> preference_order() {
    std::vector<int> order;
    for (int c = 0x20; c < 0x7f; ++c) order.push_back(c);
    order.push_back(0xf1);
    for (int c = 0; c < 256; ++c)
        if (c < 0x20 || c >= 0x7f)
            if (c != 0xf1) order.push_back(c);
    return order;
}

}  // namespace

FontTable::FontTable(const std::vector<uint8_t>& bytes) : rows_(bytes) {
    rows_.resize(kBytes, 0);
}

int FontTable::code_of(const std::array<uint8_t, 16>& rows) const {
    static const std::vector<int> order = preference_order();
    for (int code : order) {
        bool same = true;
        for (int r = 0; r < 16 && same; ++r) same = rows_[code * 16 + r] == rows[r];
        if (same) return code;
    }
    return -1;
}

CellReading read_cell(const GreyView& screen, const FontTable& font, int x, int y, int size) {
    CellReading cell;
    // A cell that begins off the picture reads as no character; one that
    // runs past its edge reads by the dots that are on it (the firmware
    // clips what it draws there).
    if (!screen.contains(x, y)) cell.clean = false;
    for (int r = 0; r < 16; ++r) {
        uint8_t bits = 0;
        for (int c = 0; c < 8; ++c) {
            const int px = x + c * size, py = y + r * size;
            const bool ink = screen.at(px, py) != 0;
            for (int dy = 0; dy < size; ++dy)
                for (int dx = 0; dx < size; ++dx)
                    if ((screen.at(px + dx, py + dy) != 0) != ink) cell.clean = false;
            if (ink) bits |= static_cast<uint8_t>(0x80 >> c);
        }
        cell.rows[r] = bits;
    }
    cell.code = cell.clean ? font.code_of(cell.rows) : -1;
    return cell;
}

std::string read_text(const GreyView& screen, const FontTable& font, int x, int y, int size,
                      int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        const CellReading cell = read_cell(screen, font, x + i * 8 * size, y, size);
        text += cell.code >= 0 ? static_cast<char>(cell.code) : '?';
    }
    return text;
}

TextMatch match_text(const GreyView& screen, const FontTable& font, const std::string& text, int x,
                     int y, int size) {
    TextMatch m;
    m.matches = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const int cx = x + static_cast<int>(i) * 8 * size;
        const CellReading cell = read_cell(screen, font, cx, y, size);
        m.read += cell.code >= 0 ? static_cast<char>(cell.code) : '?';
        const auto want = static_cast<unsigned char>(text[i]);
        bool same = cell.clean;
        int wrong_pixels = 0;
        for (int r = 0; r < 16; ++r) {
            const uint8_t diff = static_cast<uint8_t>(cell.rows[r] ^ font.glyph_row(want, r));
            for (int b = 0; b < 8; ++b) wrong_pixels += (diff >> b) & 1;
        }
        same = same && wrong_pixels == 0;
        if (same || !m.matches) continue;
        m.matches = false;
        m.first_bad = static_cast<int>(i);
        m.detail = "cell " + std::to_string(i) + " at (" + std::to_string(cx) + "," +
                   std::to_string(y) + ") ";
        if (cell.code >= 0) {
            m.detail += "reads " + describe_byte(static_cast<unsigned char>(cell.code)) +
                        " instead of " + describe_byte(want);
        } else {
            m.detail += "matches no glyph (" + std::to_string(wrong_pixels) + " of its " +
                        std::to_string(8 * 16) + " dots differ from " + describe_byte(want) +
                        (cell.clean ? "" : "; its dots are not whole 2 x 2 blocks") + ")";
        }
    }
    return m;
}

}  // namespace nerk
