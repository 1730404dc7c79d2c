// The page backgrounds: 320 x 240 BMP files of 4 bits a pixel that the loader
// places in SDRAM for the firmware to copy onto the screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nerk {

constexpr uint32_t kBackgroundSlotSize = 0x10000;  // the distance between two pictures

// The file's bytes, checked to be such a picture that fits its slot; throws
// LoadError ("PATH: what is wrong") otherwise.
std::vector<uint8_t> read_background(const std::string& path);

}  // namespace nerk
