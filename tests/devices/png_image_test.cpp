#include "image/png_image.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace nerk {
namespace {

class PngTest : public testing::Test {
  protected:
    PngTest() {
        dir = std::filesystem::temp_directory_path() /
              ("nerk-png-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    ~PngTest() override { std::filesystem::remove_all(dir); }
    std::string file(const std::string& name) const { return (dir / name).string(); }

    // The raw 8-bit grey tones of a PNG file, as any viewer sees them.
    std::vector<uint8_t> tones(const std::string& path, unsigned* width = nullptr) {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        EXPECT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
        image.format = PNG_FORMAT_GRAY;
        std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
        EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr));
        if (width) *width = image.width;
        return out;
    }
    void write_tones(const std::string& path, int width, int height,
                     const std::vector<uint8_t>& t) {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = width;
        image.height = height;
        image.format = PNG_FORMAT_GRAY;
        ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, t.data(), 0, nullptr));
    }

    static Frame all_levels() {
        Frame f;
        f.on = true;
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) f.set(x, y, static_cast<uint8_t>((x + 3 * y) % 16));
        return f;
    }

    std::filesystem::path dir;
};

TEST_F(PngTest, GreyZeroIsWhiteAndFifteenBlackAtEveryScale) {
    Frame f = all_levels();
    for (int scale : {1, 3}) {
        SCOPED_TRACE(scale);
        std::string path = file("levels.png");
        std::string error;
        ASSERT_TRUE(write_png(path, f, scale, &error)) << error;
        unsigned width = 0;
        auto t = tones(path, &width);
        ASSERT_EQ(width, 320u * scale);
        ASSERT_EQ(t.size(), 320u * 240 * scale * scale);
        EXPECT_EQ(t[0], 255) << "pixel (0, 0) is grey 0";
        EXPECT_EQ(t[15 * scale], 0) << "pixel (15, 0) is grey 15";
        EXPECT_EQ(t[(scale - 1) * width + scale - 1], 255) << "a block repeats its pixel";
        auto back = read_png(path, scale, &error);
        ASSERT_TRUE(back) << error;
        EXPECT_FALSE(first_difference(f, *back));
    }
}

TEST_F(PngTest, AnOffPanelIsOneToneAndReadsBackAsOff) {
    Frame off;
    std::string path = file("off.png");
    ASSERT_TRUE(write_png(path, off, 2));
    for (uint8_t t : tones(path)) ASSERT_EQ(t, kOffTone);
    auto back = read_png(path, 2);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->on);
    EXPECT_FALSE(first_difference(off, *back));
}

TEST_F(PngTest, BadFilesAndArgumentsGiveOneClearError) {
    std::string error;
    EXPECT_FALSE(write_png(file("x.png"), all_levels(), 0, &error));
    EXPECT_NE(error.find("scale 0"), std::string::npos) << error;
    EXPECT_FALSE(write_png((dir / "no-such-dir" / "x.png").string(), all_levels(), 1, &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;

    EXPECT_FALSE(read_png(file("missing.png"), 1, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;

    std::ofstream(file("junk.png")) << "not a picture";
    EXPECT_FALSE(read_png(file("junk.png"), 1, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;

    write_tones(file("small.png"), 10, 10, std::vector<uint8_t>(100, 255));
    EXPECT_FALSE(read_png(file("small.png"), 1, &error));
    EXPECT_NE(error.find("10 x 10"), std::string::npos) << error;

    std::vector<uint8_t> t(320 * 240, 255);
    t[5 * 320 + 7] = 100;
    write_tones(file("odd.png"), 320, 240, t);
    EXPECT_FALSE(read_png(file("odd.png"), 1, &error));
    EXPECT_NE(error.find("pixel (7, 5) has tone 100"), std::string::npos) << error;
}

TEST_F(PngTest, FirstDifferenceNamesTheFirstPixelRowByRow) {
    Frame a = all_levels(), b = a;
    b.set(200, 3, 0);
    b.set(10, 4, 0);
    b.set(0, 9, 0);
    auto d = first_difference(a, b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->x, 200);
    EXPECT_EQ(d->y, 3);
    EXPECT_EQ(d->expected, a.at(200, 3));
    EXPECT_EQ(d->actual, 0);
    EXPECT_NE(d->description.find("pixel (200, 3)"), std::string::npos);

    Frame off;
    d = first_difference(a, off);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->x, -1);
    EXPECT_NE(d->description.find("expected on, got off"), std::string::npos);
}

}  // namespace
}  // namespace nerk
