/*
 * Converts panel frames to greyscale PNG pictures and back through libpng's simplified interface,
 * and finds where two frames differ. Writing enlarges each pixel to a block and encodes in memory
 * before any file is touched; reading samples one pixel a block and turns tones back into grey
 * levels. Failures are reported through the return value and an optional message.
 */
#include "image/png_image.h"

#include <png.h>

#include <vector>

#include "core/output_file.h"

namespace nerk {

namespace {

// Lets callers pass a null error when they don't want the message, and gives false so that it can
// be returned directly.
bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

}  // namespace

bool encode_png(const Frame& frame, int scale, std::string* bytes, std::string* error) {
    if (scale < 1 || scale > kMaxPngScale)
        return fail(error, "screenshot scale " + std::to_string(scale) + " is outside 1.." +
                               std::to_string(kMaxPngScale));
    // The pixel loop relies on this match to stay inside the frame's data.
    if (frame.width <= 0 || frame.height <= 0 ||
        frame.grey.size() != static_cast<size_t>(frame.width) * frame.height)
        return fail(error, "screenshot: the frame's size does not match its pixels");
    const int width = frame.width * scale, height = frame.height * scale;
    std::vector<uint8_t> tones(static_cast<size_t>(width) * height);
    // Integer division repeats each pixel: at scale 3, x 0 to 2 all read column 0 and x 3 to 5
    // read column 1.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            tones[static_cast<size_t>(y) * width + x] =
                frame.on ? tone_of_grey(frame.at(x / scale, y / scale)) : kOffTone;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_GRAY;
    // Once for the size, once into room of that size.
    png_alloc_size_t size = 0;
    // With no memory given, libpng only stores the size needed. The row stride 0 means that rows
    // follow each other without gaps, as they do in tones.
    bool encoded = png_image_write_to_memory(&image, nullptr, &size, 0, tones.data(), 0, nullptr);
    if (encoded) {
        bytes->resize(size);
        encoded =
            png_image_write_to_memory(&image, bytes->data(), &size, 0, tones.data(), 0, nullptr);
        // The second call sets size to what it wrote, so the string ends with the picture.
        bytes->resize(size);
    }
    if (!encoded) {
        std::string message = std::string("cannot make the picture: ") + image.message;
        png_image_free(&image);
        return fail(error, message);
    }
    return true;
}

// Nothing is written to the path unless the encoding succeeded.
bool write_png(const std::string& path, const Frame& frame, int scale, std::string* error) {
    std::string bytes, why;
    if (!encode_png(frame, scale, &bytes, &why) || !write_output_file(path, bytes, &why))
        return fail(error, why);
    return true;
}

std::optional<Frame> read_png(const std::string& path, int scale, std::string* error) {
    if (scale < 1 || scale > kMaxPngScale) {
        fail(error, "picture scale " + std::to_string(scale) + " is outside 1.." +
                        std::to_string(kMaxPngScale));
        return std::nullopt;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        fail(error, "cannot read " + path + ": " + image.message);
        png_image_free(&image);
        return std::nullopt;
    }
    // Set before the buffer is sized and the pixels are read: PNG_IMAGE_SIZE depends on it, and
    // libpng converts other formats to this one.
    image.format = PNG_FORMAT_GRAY;
    const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
    if (width != LcdController::kWidth * scale || height != LcdController::kHeight * scale) {
        fail(error, path + " is " + std::to_string(width) + " x " + std::to_string(height) +
                        ", not a picture of the 320 x 240 panel at scale " + std::to_string(scale));
        png_image_free(&image);
        return std::nullopt;
    }
    std::vector<uint8_t> tones(PNG_IMAGE_SIZE(image));
    // On success libpng releases its own state, so the returns below need no png_image_free().
    if (!png_image_finish_read(&image, nullptr, tones.data(), 0, nullptr)) {
        fail(error, "cannot read " + path + ": " + image.message);
        png_image_free(&image);
        return std::nullopt;
    }
    Frame frame;
    // The off tone counts only when all sampled pixels have it. A picture with just some pixels at
    // 180 goes on to the loop below and fails there.
    bool all_off = true;
    for (int y = 0; y < frame.height && all_off; ++y)
        for (int x = 0; x < frame.width && all_off; ++x)
            all_off = tones[static_cast<size_t>(y) * scale * width + x * scale] == kOffTone;
    if (all_off) return frame;
    frame.on = true;
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            // The top-left pixel of the block: at scale 2, where rows are 640 wide, pixel (3, 1)
            // is at 1 x 2 x 640 + 6 = 1286.
            int tone = tones[static_cast<size_t>(y) * scale * width + x * scale];
            // Grey levels lie 17 tones apart. Tone 204 gives 51, which is level 3; tone 200 gives
            // 55, which leaves 4 and is refused.
            if ((255 - tone) % 17 != 0) {
                fail(error, path + ": pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") has tone " + std::to_string(tone) +
                                ", which is no grey level of the panel");
                return std::nullopt;
            }
            frame.set(x, y, static_cast<uint8_t>((255 - tone) / 17));
        }
    }
    return frame;
}

// Compares size first, then on or off, then pixels; x and y stay -1 for the first two. The size
// check also makes it valid to use the same coordinates in both frames.
std::optional<FrameDifference> first_difference(const Frame& expected, const Frame& actual) {
    FrameDifference d;
    if (expected.width != actual.width || expected.height != actual.height) {
        d.description = "size: expected " + std::to_string(expected.width) + " x " +
                        std::to_string(expected.height) + ", got " + std::to_string(actual.width) +
                        " x " + std::to_string(actual.height);
        return d;
    }
    if (expected.on != actual.on) {
        d.description = std::string("panel: expected ") + (expected.on ? "on" : "off") + ", got " +
                        (actual.on ? "on" : "off");
        return d;
    }
    // Two panels that are off count as equal whatever grey levels their frames hold.
    if (!expected.on) return std::nullopt;
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            if (expected.at(x, y) == actual.at(x, y)) continue;
            d.x = x;
            d.y = y;
            d.expected = expected.at(x, y);
            d.actual = actual.at(x, y);
            d.description = "pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                            "): expected " + std::to_string(d.expected) + ", got " +
                            std::to_string(d.actual);
            return d;
        }
    }
    return std::nullopt;
}

}  // namespace nerk
