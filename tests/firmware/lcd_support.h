// Helpers for the LCD and text tests: the frame buffer read back from the
// board's RAM, the firmware's own font, strings placed in free RAM for the
// text operations, and text read back from the buffer cell by cell.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/firmware/bsp_support.h"

namespace nerk::lcd_test {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr uint32_t kBufferSize = kWidth * kHeight / 2;
constexpr uint32_t WHITE = 0, LIGHTGRAY = 5, DARKGRAY = 10, BLACK = 15;

// Where test strings go (free RAM, above the backgrounds).
constexpr uint32_t kStringArea = bsp_test::kDataArea;

// A copy of the frame buffer, with the pixel rule's layout.
class BufferCopy {
  public:
    explicit BufferCopy(Target& t) : bytes_(kBufferSize) {
        t.board().read_memory(t.symbol("lcd_buffer"), bytes_.data(), bytes_.size());
    }
    uint8_t byte(uint32_t i) const { return bytes_[i]; }
    uint8_t pixel(int x, int y) const {
        const uint8_t b = bytes_[x / 2 + y * (kWidth / 2)];
        return x % 2 ? b & 0xf : b >> 4;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    bool operator==(const BufferCopy& other) const { return bytes_ == other.bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

// Calls `function` with up to six word arguments: the fifth and sixth go on
// the stack, so the call goes through a small trampoline in free RAM.
inline uint32_t call_args(Target& t, const char* function, std::vector<uint32_t> args,
                          uint64_t budget = 200'000'000) {
    args.resize(6, 0);
    const uint32_t tramp = bsp_test::kCodeArea + 0x1000;
    const uint32_t code[] = {
        0xe92d4000,  // push {lr}
        0xe59fc024,  // ldr ip, [pc, #36]   sixth argument
        0xe52dc004,  // push {ip}
        0xe59fc014,  // ldr ip, [pc, #20]   fifth argument
        0xe52dc004,  // push {ip}
        0xe59fc010,  // ldr ip, [pc, #16]   the function
        0xe1a0e00f,  // mov lr, pc
        0xe12fff1c,  // bx ip
        0xe28dd008,  // add sp, sp, #8
        0xe8bd8000,  // pop {pc}
        args[4],     // +0x28
        t.symbol(function),
        args[5],  // +0x30
    };
    for (uint32_t i = 0; i < sizeof code / sizeof code[0]; i++) t.write32(tramp + 4 * i, code[i]);
    return t.call_address(tramp, {args[0], args[1], args[2], args[3]}, budget, function);
}

// Paints the whole screen with one grey level through the firmware.
inline void fill_screen(Target& t, uint32_t color) {
    call_args(t, "lcd_draw_hline", {0, kWidth - 1, 0, color, kHeight});
}

inline std::array<uint8_t, 16> glyph(Target& t, uint8_t ch) {
    std::array<uint8_t, 16> rows{};
    t.board().read_memory(t.symbol("font") + 16u * ch, rows.data(), rows.size());
    return rows;
}

// A zero-terminated copy of `s` in free RAM; returns its address.
inline uint32_t place_string(Target& t, const std::string& s, uint32_t at = kStringArea) {
    t.board().write_memory(at, s.c_str(), s.size() + 1);
    return at;
}

// Whether the cell at (x, y), `scale` pixels a font dot, shows glyph `ch`
// exactly: ink in `color`, the rest white.
inline bool cell_shows(Target& t, const BufferCopy& s, int x, int y, int scale, uint8_t ch,
                       uint32_t color) {
    const auto rows = glyph(t, ch);
    for (int line = 0; line < 16 * scale; line++) {
        for (int col = 0; col < 8 * scale; col++) {
            const bool ink = rows[line / scale] & (0x80 >> (col / scale));
            if (s.pixel(x + col, y + line) != (ink ? color : WHITE)) return false;
        }
    }
    return true;
}

// Reads `n` cells back from (x, y) by matching them against every glyph;
// '?' for a cell that matches none. An empty cell reads as ' '.
inline std::string read_text(Target& t, const BufferCopy& s, int x, int y, int n, int scale,
                             uint32_t color) {
    std::string text;
    for (int i = 0; i < n; i++) {
        char found = '?';
        for (int ch = ' '; ch < 0x7f; ch++) {
            if (cell_shows(t, s, x + i * 8 * scale, y, scale, static_cast<uint8_t>(ch), color)) {
                found = static_cast<char>(ch);
                break;
            }
        }
        text += found;
    }
    return text;
}

}  // namespace nerk::lcd_test
