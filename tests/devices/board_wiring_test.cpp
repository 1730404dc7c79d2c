// The board's parts as the chip reaches them: through its pins' functions,
// across a reset, and at the far end of the serial line. No core runs: the
// registers are written from here and time passes on the board's clock.
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "devices/clock_power.h"
#include "devices/keypad.h"
#include "devices/lcd_controller.h"
#include "devices/ports.h"
#include "devices/seven_segment.h"
#include "devices/touch_panel.h"
#include "devices/uart.h"

namespace nerk {
namespace {

constexpr uint32_t PCONB = 0x08, PCONC = 0x10, PCOND = 0x1c, PCONE = 0x28, PDATE = 0x2c,
                   PDATG = 0x44;
constexpr uint32_t PLLCON = 0x0, CLKCON = 0x4;
constexpr uint32_t INTPND = 0x04;
constexpr uint32_t ULCON = 0x00, UCON = 0x04, UFCON = 0x08, UTRSTAT = 0x10, UTXH = 0x20,
                   URXH = 0x24, UBRDIV = 0x28;

class BoardWiringTest : public ::testing::Test {
  protected:
    void wr(Device& d, uint32_t offset, uint32_t value, unsigned size = 4) {
        d.bus_write(offset, size, value);
    }
    void run_for(Picos t) { board.clock().advance_to(board.clock().now() + t); }
    // The firmware's PLL setting: 64 MHz.
    void pll_on() { wr(board.clock_power(), PLLCON, 0x38021); }

    Board board;
};

TEST_F(BoardWiringTest, AResetReleasesThePlatesAndThePanelFollowsPortEAgain) {
    Ports& ports = board.ports();
    TouchPanel& touch = board.touch();
    wr(ports, PCONE, 0x5500);  // PE4..PE7 outputs, as the touch driver sets them
    wr(ports, PDATE, 0xb0);    // touch detect
    touch.touch(100, 100);
    ASSERT_FALSE(touch.pen_line());
    board.reset();
    EXPECT_EQ(touch.drive_pattern(), 0xf0) << "PE4..PE7 are inputs again, released";
    EXPECT_TRUE(touch.pen_line());
    EXPECT_EQ(ports.bus_read(PDATG, 4) & 0x4, 0x4u);
    wr(ports, PCONE, 0x5500);
    wr(ports, PDATE, 0x60);
    EXPECT_EQ(touch.drive_pattern(), 0x60);
    wr(ports, PDATE, 0xb0);
    EXPECT_FALSE(touch.pen_line()) << "still touched, detected again";
    EXPECT_EQ(ports.bus_read(PDATG, 4) & 0x4, 0u);
}

// The keypad (bank 3) and the 7-segment latch (bank 1) hear the chip only
// through their chip selects, PB8 and PB6 on their function.
TEST_F(BoardWiringTest, BankPartsNeedTheirChipSelects) {
    struct Case {
        uint32_t pconb;
        uint8_t keypad_row;  // key 0 held: bit 3 low when the keypad answers
        uint8_t segs;        // the latch after a write of 0x12
        const char* log;
    };
    const Case cases[] = {
        {0x7ff, 0xf7, 0x12, nullptr},  // reset: every pin on its function
        {0x14f, 0xf7, 0x12, nullptr},  // the firmware's set-up
        {0x04f, 0xff, 0x12, "PB8 is not nGCS3"},
        {0x10f, 0xf7, 0xff, "PB6 is not nGCS1"},
    };
    board.keypad().bounce().set_enabled(false);
    board.keypad().press(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "PCONB " << hex32(c.pconb));
        board.diag().clear();
        board.segments().reset();
        wr(board.ports(), PCONB, c.pconb);
        EXPECT_EQ(board.keypad().read(0x1c), c.keypad_row);
        wr(board.segments(), 0, 0x12, 1);
        EXPECT_EQ(board.segments_latch(), c.segs);
        if (c.log)
            EXPECT_TRUE(board.diag().contains(c.log));
        else
            EXPECT_TRUE(board.diag().reports().empty()) << board.diag().reports().front();
    }
}

TEST_F(BoardWiringTest, ThePanelShowsFramesOnlyWithPortDOnItsLcdSignals) {
    constexpr uint32_t kBuffer = 0x0c200000;
    board.write8(kBuffer, 0xf5);
    pll_on();
    LcdController& lcd = board.lcd();
    wr(lcd, LcdController::kLcdcon2, 0x13cef);
    wr(lcd, LcdController::kLcdsaddr1, 0x10000000 | (kBuffer >> 1));
    wr(lcd, LcdController::kLcdsaddr2, 0x20000000 | (((kBuffer + 38400) & 0x3fffff) >> 1));
    wr(lcd, LcdController::kLcdsaddr3, 0x50);
    wr(lcd, LcdController::kLcdcon1, 0x1c021);
    struct Case {
        uint32_t pcond;
        bool shown;
        const char* log;
    };
    for (Case c : {Case{0xaaaa, true, nullptr}, Case{0x0000, false, "PD0 is not on its LCD"},
                   Case{0x6aaa, false, "PD7 is not on its LCD"}, Case{0xaaaa, true, nullptr}}) {
        SCOPED_TRACE(testing::Message() << "PCOND " << hex32(c.pcond));
        board.diag().clear();
        wr(board.ports(), PCOND, c.pcond);
        run_for(ms(40));
        Frame f = lcd.frame();
        EXPECT_EQ(f.on, c.shown);
        EXPECT_EQ(f.at(0, 0), c.shown ? 0xf : 0);
        EXPECT_EQ(f.at(1, 0), c.shown ? 0x5 : 0);
        if (c.log) {
            EXPECT_TRUE(board.diag().contains(c.log));
        }
    }
}

// The console at the serial connector reads 8N1 at 115200 baud on TxD0; what
// it could not read is logged at the write, and still reaches the model's console.
TEST_F(BoardWiringTest, ConsoleFarEndReadsTxd0At115200Baud8N1) {
    struct Case {
        uint32_t pcone, ulcon, ubrdiv;
        const char* log;
    };
    const Case cases[] = {
        {0x28, 3, 33, nullptr},  // the console driver's: 117647 baud, 2.1 % fast
        {0x28, 3, 35, nullptr},  // 111111 baud, 3.5 % slow
        {0x28, 3, 32, "121212 baud"},
        {0x28, 3, 36, "108108 baud"},
        {0x28, 3, 3, "1000000 baud"},  // a divisor worked out for 8 MHz
        {0x00, 3, 33, "PE1 is not TxD0"},
        {0x20, 3, 33, "PE1 is not TxD0"},  // RxD0 alone
        {0x28, 7, 33, "ULCON 0x00000007"},
        {0x28, 0x43, 33, "ULCON 0x00000043"},  // infrared
    };
    pll_on();
    Uart& uart = board.uart0();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "PCONE " << hex32(c.pcone) << " ULCON " << c.ulcon
                                        << " UBRDIV " << c.ubrdiv);
        board.diag().clear();
        uart.clear_transcript();
        wr(board.ports(), PCONE, c.pcone);
        wr(uart, UFCON, 1);
        wr(uart, ULCON, c.ulcon);
        wr(uart, UBRDIV, c.ubrdiv);
        wr(uart, UCON, 5);
        wr(uart, UTXH, 'x', 1);
        run_for(ms(1));
        EXPECT_EQ(uart.transcript(), "x");
        if (c.log)
            EXPECT_TRUE(board.diag().contains(c.log));
        else
            EXPECT_TRUE(board.diag().reports().empty()) << board.diag().reports().front();
    }
}

// The second serial line: UART1 on its own registers, clocked by CLKCON bit 9,
// requesting UTXD1 and URXD1, sending on TxD1 (PC12, PCONC field 11); it
// resets with the board. Nothing listens at its far end.
TEST_F(BoardWiringTest, SecondUartHasItsClockBitInterruptsAndPins) {
    struct Case {
        uint32_t pconc, clkcon;
        const char* sent;
        bool requests;
        const char* log;
    };
    const Case cases[] = {
        {0x0f000000, 0x7ff8, "x", true, nullptr},  // TxD1 and RxD1 on their function
        {0x00000000, 0x7ff8, "x", true, "PC12 is not TxD1"},
        {0x0f000000, 0x7df8, "", false, "UART1 clock is off"},
    };
    pll_on();
    Uart& uart = board.uart1();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "PCONC " << hex32(c.pconc) << " CLKCON " << hex32(c.clkcon));
        board.reset();
        board.diag().clear();
        uart.clear_transcript();
        pll_on();
        wr(board.clock_power(), CLKCON, c.clkcon);
        wr(board.ports(), PCONC, c.pconc);
        wr(uart, ULCON, 3);
        wr(uart, UBRDIV, 33);
        wr(uart, UCON, 5);
        wr(uart, UTXH, 'x', 1);
        uart.push_input(std::string("y"));
        run_for(ms(1));
        EXPECT_EQ(uart.transcript(), c.sent);
        const uint32_t pending = board.intc().bus_read(INTPND, 4);
        EXPECT_EQ((pending >> Intc::kUtxd1 & 1) != 0, c.requests);
        EXPECT_EQ((pending >> Intc::kUrxd1 & 1) != 0, c.requests);
        EXPECT_EQ(pending >> Intc::kUtxd0 & 1, 0u);
        if (c.requests) {
            EXPECT_EQ(uart.bus_read(URXH, 1), uint32_t{'y'});
        }
        if (c.log)
            EXPECT_TRUE(board.diag().contains(c.log));
        else
            EXPECT_TRUE(board.diag().reports().empty()) << board.diag().reports().front();
    }
    board.reset();
    EXPECT_EQ(uart.bus_read(UCON, 4), 0u) << "reset with the board";
    EXPECT_EQ(uart.bus_read(UTRSTAT, 4), 0x6u);
}

}  // namespace
}  // namespace nerk
