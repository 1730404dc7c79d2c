#include "loader/backgrounds.h"

#include "core/input_file.h"
#include "loader/load_error.h"

namespace nerk {

namespace {
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
}  // namespace

std::vector<uint8_t> read_background(const std::string& path) {
    auto fail = [&](const std::string& why) -> void { throw LoadError(path + ": " + why); };
    InputFile file(path, kBackgroundSlotSize);
    const std::string read = file.read_all();
    if (file.problem() == InputFile::Problem::TooLarge) fail("too large for its place in memory");
    if (file.problem() != InputFile::Problem::None) fail(file.explain("the file", "a BMP picture"));
    const std::vector<uint8_t> bytes(read.begin(), read.end());
    constexpr size_t kHeaders = 14 + 40;
    if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M') fail("not a BMP file");
    if (bytes.size() < kHeaders) fail("truncated BMP header");
    const uint32_t file_size = le32(bytes, 2), pixels_at = le32(bytes, 10);
    const int32_t width = static_cast<int32_t>(le32(bytes, 18)),
                  height = static_cast<int32_t>(le32(bytes, 22));
    const uint16_t bits = le16(bytes, 28);
    const uint32_t compression = le32(bytes, 30);
    if (width != 320 || (height != 240 && height != -240))
        fail("the picture is " + std::to_string(width) + " x " + std::to_string(height) +
             ", not 320 x 240");
    if (bits != 4) fail("the picture has " + std::to_string(bits) + " bits a pixel, not 4");
    if (compression != 0) fail("the picture is compressed");
    constexpr uint32_t kPixelBytes = 320 / 2 * 240;
    if (file_size > bytes.size() || static_cast<uint64_t>(pixels_at) + kPixelBytes > bytes.size())
        fail("truncated (" + std::to_string(bytes.size()) + " bytes)");
    return bytes;
}

}  // namespace nerk
