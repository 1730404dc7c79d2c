// Pictures of the panel as PNG files (libpng), and comparing them.
//
// A frame is written as an 8-bit greyscale PNG: grey level g becomes
// 255 - 17 g (0 white 255, 15 black 0), each pixel as a scale x scale block.
// A blank (off) panel is written in one uniform tone, kOffTone (180), which no
// grey level gives, so that a picture of an off panel reads back as off.
// read_png accepts any PNG libpng reads (converted to 8-bit grey) whose size
// is the panel's times a whole scale, taking the top-left pixel of each
// block; a tone that is no grey level is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devices/lcd_controller.h"

namespace nerk {

constexpr uint8_t kOffTone = 180;
constexpr int kMaxPngScale = 16;

// The 8-bit tone of grey level 0..15.
constexpr uint8_t tone_of_grey(uint8_t grey) {
    return static_cast<uint8_t>(255 - 17 * (grey & 15));
}

// `frame` at `scale` (1..kMaxPngScale) as a PNG file's bytes; false with a
// message in *error on failure.
bool encode_png(const Frame& frame, int scale, std::string* bytes, std::string* error);

// Writes `frame` at `scale` (1..kMaxPngScale) as an output (core/output_file.h);
// false with a message in *error on failure.
bool write_png(const std::string& path, const Frame& frame, int scale = 1,
               std::string* error = nullptr);

// Reads a picture written by write_png (at `scale`); nullopt with a message in *error.
std::optional<Frame> read_png(const std::string& path, int scale = 1, std::string* error = nullptr);

// The first pixel (row by row) where two frames differ.
struct FrameDifference {
    int x = -1, y = -1;            // -1 when the frames differ as a whole
    int expected = 0, actual = 0;  // grey levels at (x, y)
    std::string description;       // e.g. "pixel (12, 7): expected 15, got 0"
};
std::optional<FrameDifference> first_difference(const Frame& expected, const Frame& actual);

}  // namespace nerk
