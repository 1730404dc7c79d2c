// The console driver on the model: baud divisor, number output, and line and
// number input, including lines longer than the buffer.
#include "devices/uart.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/firmware/bsp_support.h"

namespace nerk {
namespace {

using namespace bsp_test;

constexpr uint32_t kUBRDIV0 = 0x01d00028;

class Console : public ::testing::Test {
  protected:
    void SetUp() override { boot(t); }

    // What one call sends on the console.
    std::string sent_by(const char* function, uint32_t arg) {
        // The transcript keeps growing over the whole test. Remembering its length leaves just
        // this call's output, and draining first makes sure that bytes still waiting to be sent
        // are included.
        const size_t before = t.board().uart0().transcript().size();
        t.call(function, {arg});
        drain_console(t);
        return t.board().uart0().transcript().substr(before);
    }

    // uart0_gets into a buffer of `size` bytes followed by a guard; returns
    // the string stored.
    std::string gets(uint32_t size) {
        // The pattern covers the buffer and 8 bytes beyond it. As 0xa5 is not zero, a missing
        // terminator is not hidden by old memory: the string returned would come out too long.
        for (uint32_t i = 0; i < size + 8; i++) t.write8(kBuffer + i, 0xa5);
        t.call("uart0_gets(char*, unsigned int)", {kBuffer, size});
        for (uint32_t i = size; i < size + 8; i++) {
            EXPECT_EQ(t.read8(kBuffer + i), 0xa5) << "written past the buffer at " << i;
        }
        std::string s;
        // The scan stops at the terminator or after `size` bytes, so it ends even if no terminator
        // was stored.
        for (uint32_t a = kBuffer; t.read8(a) != 0 && a < kBuffer + size; a++)
            s += char(t.read8(a));
        return s;
    }

    static constexpr uint32_t kBuffer = kDataArea;
    Target t{NERK_FIRMWARE_ELF};
};

TEST_F(Console, DivisorFollowsMclk) {
    EXPECT_EQ(peek(t, kUBRDIV0) & 0xffff, 33u);
    // The divisor is computed from the firmware's `mclk` variable when uart0_init runs, so
    // changing the variable has no effect until that call.
    t.write32(t.symbol("mclk"), 8000000);
    t.call("uart0_init");
    EXPECT_EQ(peek(t, kUBRDIV0) & 0xffff, 3u);
}

TEST_F(Console, SendsNumbersInDecimalAndHexadecimal) {
    struct Case {
        const char* function;
        uint32_t value;
        const char* text;
    };
    // The lowest integer is included because its magnitude has no positive 32-bit counterpart.
    const Case cases[] = {
        {"uart0_putint", 0, "0"},
        {"uart0_putint", static_cast<uint32_t>(-45), "-45"},
        {"uart0_putint", 2147483647, "2147483647"},
        {"uart0_putint", 0x80000000, "-2147483648"},
        {"uart0_putint", static_cast<uint32_t>(-7), "-7"},
        {"uart0_puthex", 0, "0"},
        {"uart0_puthex", 255, "ff"},
        {"uart0_puthex", 4096, "1000"},
        {"uart0_puthex", 0xffffffff, "ffffffff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sent_by(c.function, c.value), c.text) << c.function << " " << c.value;
    }
}

TEST_F(Console, LineEndsAtLineFeedWithCarriageReturnKept) {
    t.board().uart0().push_input("ab\r\n");
    // The line feed ends the line and is not stored, while the carriage return stays as the last
    // character. A line feed alone gives an empty string.
    EXPECT_EQ(gets(16), "ab\r");
    t.board().uart0().push_input("\n");
    EXPECT_EQ(gets(16), "");
}

TEST_F(Console, OverlongLineIsCutAndItsRestDropped) {
    t.board().uart0().push_input("0123456789ABCDEF\nxy\n");
    // A buffer of 8 holds 7 characters and the terminator. "789ABCDEF" must be read and thrown
    // away up to the line feed, or the next call would return it instead of "xy".
    EXPECT_EQ(gets(8), "0123456");
    EXPECT_EQ(gets(8), "xy");
    t.board().uart0().push_input("1234567\n");
    EXPECT_EQ(gets(8), "1234567");  // exactly fits
}

TEST_F(Console, ReadsNumbersFromOneLine) {
    struct Case {
        const char* function;
        const char* line;
        uint32_t value;
    };
    // An empty line counts as 0. 4294967297 is 2^32 + 1, which leaves 1, and 1aF is 256 + 160 + 15
    // = 431 whichever case the letters have.
    const Case cases[] = {
        {"uart0_getint", "-123\n", static_cast<uint32_t>(-123)},
        {"uart0_getint", "007\n", 7},
        {"uart0_getint", "\n", 0},
        {"uart0_getint", "4294967297\n", 1},  // wraps in 32 bits
        {"uart0_gethex", "1aF\n", 431},
        {"uart0_gethex", "1Af\n", 431},
        {"uart0_gethex", "\n", 0},
        {"uart0_gethex", "ffffffff\n", 0xffffffff},
    };
    for (const Case& c : cases) {
        t.board().uart0().push_input(c.line);
        EXPECT_EQ(t.call(c.function), c.value) << c.function << " " << c.line;
    }
}

TEST_F(Console, NumberLinesLongerThanTheirBufferAreCut) {
    // 300 digits: the first 255 count, the rest of the line is dropped and the
    // next line is read whole.
    uint32_t ones = 0;
    // The expected value is built with the same unsigned arithmetic, which wraps modulo 2^32,
    // since 255 digits are far more than 32 bits can hold.
    for (int i = 0; i < 255; i++) ones = ones * 10 + 1;
    // All four lines are queued at once, so the short numbers are read correctly only if the
    // leftover 45 digits before them were dropped.
    t.board().uart0().push_input(std::string(300, '1') + "\n42\n" + std::string(300, '1') +
                                 "\nA\n");
    EXPECT_EQ(t.call("uart0_getint", {}, 200'000'000), ones);
    EXPECT_EQ(t.call("uart0_getint"), 42u);
    uint32_t hex_ones = 0;
    // Each step shifts the value by one hexadecimal digit, so after eight rounds it stays at
    // 0x11111111.
    for (int i = 0; i < 255; i++) hex_ones = hex_ones * 16 + 1;
    EXPECT_EQ(t.call("uart0_gethex", {}, 200'000'000), hex_ones);
    EXPECT_EQ(t.call("uart0_gethex"), 10u);
}

TEST_F(Console, FullReceiveFifoIsReadAtOnce) {
    t.board().uart0().push_input("ABCDEFGHIJKLMNOP");
    t.run_for(ms(3));  // all 16 bytes have arrived
    // 200 cycles are about 3 us at 64 MHz, enough to fetch a waiting byte but not to wait for
    // another to arrive. The second read does the same with 15 bytes left.
    EXPECT_EQ(t.call("uart0_getchar", {}, 200), 'A');
    EXPECT_EQ(t.call("uart0_getchar", {}, 200), 'B');
}

}  // namespace
}  // namespace nerk
