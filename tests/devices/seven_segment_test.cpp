#include "devices/seven_segment.h"

#include "chip_test_support.h"

namespace nerk {
namespace {

using SevenSegmentTest = testing::ChipTest;

TEST_F(SevenSegmentTest, LatchKeepsTheLastByteAndZeroBitsLight) {
    SevenSegment latch{clock, diag};
    int heard = -1;
    latch.on_change([&](uint8_t v) { heard = v; });
    EXPECT_EQ(latch.value(), 0xffu);
    wr(latch, 0, 0x70, 1);
    EXPECT_EQ(latch.value(), 0x70u);
    EXPECT_EQ(heard, 0x70);
    EXPECT_TRUE(latch.lit(0));
    EXPECT_FALSE(latch.lit(4));
    EXPECT_EQ(rd(latch, 0, 1), 0u);
    EXPECT_TRUE(diag.contains("write-only SEGS"));
}

}  // namespace
}  // namespace nerk
