#include "devices/uart.h"

#include <string>
#include <vector>

#include "chip_test_support.h"
#include "devices/clock_power.h"

namespace nerk {
namespace {

constexpr uint32_t ULCON = 0x00, UCON = 0x04, UFCON = 0x08, UTRSTAT = 0x10, UERSTAT = 0x14,
                   UFSTAT = 0x18, UTXH = 0x20, URXH = 0x24, UBRDIV = 0x28;

class UartTest : public testing::ChipTest {
  protected:
    // As the console driver opens it: FIFOs on, 8N1, UBRDIV 33 at 64 MHz.
    void open(Uart& u) {
        wr(u, UFCON, 1);
        wr(u, ULCON, 3);
        wr(u, UBRDIV, 33);
        wr(u, UCON, 5);
    }
    void send(const std::string& text) {
        for (char c : text) wr(uart, UTXH, static_cast<uint8_t>(c), 1);
    }
    // 10 bits of 16 x 34 MCLK cycles at 64 MHz: 85 us (about 117.6 kbaud).
    static constexpr Picos kFrame = us(85);
    Uart uart{clock, diag, intc};
};

TEST_F(UartTest, FrameTimeFollowsUbrdivAndMclk) {
    open(uart);
    EXPECT_EQ(uart.frame_time(), kFrame);
    clock.set_mclk_hz(8'000'000);
    wr(uart, UBRDIV, 3);
    EXPECT_EQ(uart.frame_time(), us(80));
}

TEST_F(UartTest, BytesLeaveOneFrameApart) {
    open(uart);
    std::string sink;
    uart.set_sink([&](uint8_t b) { sink.push_back(static_cast<char>(b)); });
    send("abc");
    struct Case {
        Picos at;
        const char* sent;
        uint32_t tx_count;
    };
    for (auto c : {Case{kFrame - 1, "", 2}, Case{kFrame, "a", 1}, Case{2 * kFrame - 1, "a", 1},
                   Case{2 * kFrame, "ab", 0}, Case{3 * kFrame, "abc", 0}}) {
        run_to(c.at);
        EXPECT_EQ(sink, c.sent) << "at " << c.at;
        EXPECT_EQ(rd(uart, UFSTAT) >> 4 & 0xf, c.tx_count) << "at " << c.at;
    }
    EXPECT_EQ(uart.transcript(), "abc");
}

// A console that talks for hours: the transcript keeps the last bytes (at
// least kKeptTranscript, at most twice that) and counts the ones before;
// the sink hears them all. Kept whole, it keeps them all.
TEST_F(UartTest, TheTranscriptKeepsTheLastBytesSentUnlessKeptWhole) {
    Uart whole{clock, diag, intc, 1};
    whole.keep_whole_transcript();
    open(uart);
    open(whole);
    uint64_t heard = 0;
    uart.set_sink([&](uint8_t) { ++heard; });
    std::string sent;
    for (size_t i = 0; sent.size() < 3 * Uart::kKeptTranscript; ++i) {
        const std::string line = std::to_string(i) + "\n";
        for (char c : line) {
            wr(uart, UTXH, static_cast<uint8_t>(c), 1);
            wr(whole, UTXH, static_cast<uint8_t>(c), 1);
            run_for(kFrame);
        }
        sent += line;
    }
    EXPECT_EQ(heard, sent.size());
    EXPECT_GE(uart.transcript().size(), Uart::kKeptTranscript);
    EXPECT_LE(uart.transcript().size(), 2 * Uart::kKeptTranscript);
    EXPECT_EQ(uart.transcript_start() + uart.transcript().size(), sent.size());
    EXPECT_EQ(uart.transcript(), sent.substr(uart.transcript_start()));
    EXPECT_EQ(whole.transcript(), sent);
    EXPECT_EQ(whole.transcript_start(), 0u);
}

TEST_F(UartTest, TransmitStatusBits) {
    open(uart);
    EXPECT_EQ(rd(uart, UTRSTAT), 0x6u);
    send("xy");
    EXPECT_EQ(rd(uart, UTRSTAT), 0x0u) << "one byte shifting, one in the FIFO";
    run_for(kFrame);
    EXPECT_EQ(rd(uart, UTRSTAT), 0x2u) << "FIFO empty, the last byte still shifting";
    run_for(kFrame);
    EXPECT_EQ(rd(uart, UTRSTAT), 0x6u);
}

TEST_F(UartTest, FullTransmitFifoSetsItsBitAndLosesFurtherBytes) {
    open(uart);
    send(std::string(17, 'x'));  // one to the shifter, sixteen in the FIFO
    EXPECT_EQ(rd(uart, UFSTAT), 1u << 9);
    send("y");
    EXPECT_TRUE(diag.contains("transmit buffer is full"));
    run_for(17 * kFrame);
    EXPECT_EQ(uart.transcript(), std::string(17, 'x'));
}

TEST_F(UartTest, InputArrivesOneFrameApartIntoTheReceiveFifo) {
    open(uart);
    uart.push_input("hi");
    run_for(kFrame - 1);
    EXPECT_EQ(rd(uart, UTRSTAT) & 1, 0u);
    run_for(1);
    EXPECT_EQ(rd(uart, UFSTAT) & 0xf, 1u);
    run_for(kFrame);
    EXPECT_EQ(rd(uart, UFSTAT) & 0xf, 2u);
    EXPECT_EQ(rd(uart, URXH, 1), uint32_t{'h'});
    EXPECT_EQ(rd(uart, URXH, 1), uint32_t{'i'});
    EXPECT_EQ(rd(uart, UTRSTAT) & 1, 0u);
}

TEST_F(UartTest, FullReceiveFifoReadsCountZeroWithItsBitThenOverruns) {
    open(uart);
    uart.push_input(std::string(16, 'r'));
    run_for(16 * kFrame);
    EXPECT_EQ(rd(uart, UFSTAT), 1u << 8);
    uart.push_input('!');
    run_for(kFrame);
    EXPECT_EQ(rd(uart, UERSTAT), 1u) << "overrun";
    EXPECT_EQ(rd(uart, UERSTAT), 0u) << "cleared by the read";
    EXPECT_EQ(rd(uart, URXH, 1), uint32_t{'r'});
    EXPECT_EQ(rd(uart, UFSTAT), 15u);
}

// A debugger's read gives what the firmware's would, and takes nothing away.
TEST_F(UartTest, InspectingPopsNoByteAndClearsNoError) {
    open(uart);
    uart.push_input(std::string(17, 'q'));
    run_for(17 * kFrame);
    for (int look = 0; look < 2; ++look) {
        EXPECT_EQ(uart.inspect(URXH, 1), uint32_t{'q'});
        EXPECT_EQ(uart.inspect(UERSTAT, 4), 1u) << "the overrun stays";
        EXPECT_EQ(uart.inspect(UFSTAT, 4), 1u << 8) << "the FIFO stays full";
    }
    EXPECT_EQ(rd(uart, UERSTAT), 1u) << "the firmware still finds the error";
    EXPECT_EQ(uart.inspect(UERSTAT, 4), 0u) << "and its read cleared it";
    EXPECT_EQ(uart.inspect(UTXH, 1), 0u) << "write-only";
    EXPECT_FALSE(diag.contains("URXH read"));
}

// A file streamed to the line is read only as the line runs dry, and its
// bytes arrive when they would had they all been pushed at once.
TEST_F(UartTest, ALineSourceIsAskedOnlyWhenTheLineRunsDry) {
    open(uart);
    const std::vector<std::string> chunks = {"abc", "de", ""};
    size_t asked = 0;
    uart.set_line_source([&] { return chunks.at(asked++); });
    EXPECT_EQ(asked, 1u);
    const struct {
        Picos at;
        uint32_t received;
        size_t asked;
    } cases[] = {
        {3 * kFrame - 1, 2, 1}, {3 * kFrame, 3, 2}, {4 * kFrame - 1, 3, 2},
        {4 * kFrame, 4, 2},     {5 * kFrame, 5, 3}, {20 * kFrame, 5, 3},
    };
    for (const auto& c : cases) {
        run_to(c.at);
        EXPECT_EQ(rd(uart, UFSTAT) & 0xf, c.received) << "at " << c.at;
        EXPECT_EQ(asked, c.asked) << "at " << c.at;
    }
    std::string received;
    for (int i = 0; i < 5; ++i) received.push_back(static_cast<char>(rd(uart, URXH, 1)));
    EXPECT_EQ(received, "abcde");
}

TEST_F(UartTest, InputWaitsUntilTheReceiverIsOn) {
    uart.push_input('k');
    run_for(ms(1));
    EXPECT_EQ(uart.input_waiting(), 1u);
    open(uart);
    run_for(kFrame);
    EXPECT_EQ(rd(uart, URXH, 1), uint32_t{'k'});
}

TEST_F(UartTest, BytesWaitWhileTheTransmitterIsOff) {
    wr(uart, UFCON, 1);
    wr(uart, UBRDIV, 33);
    send("w");
    run_for(ms(1));
    EXPECT_EQ(uart.transcript(), "");
    EXPECT_TRUE(diag.contains("transmitter off"));
    wr(uart, UCON, 5);
    run_for(kFrame);
    EXPECT_EQ(uart.transcript(), "w");
}

TEST_F(UartTest, FifoResetBitsEmptyTheFifosAndClearThemselves) {
    open(uart);
    uart.push_input("ab");
    run_for(2 * kFrame);
    send("123");
    wr(uart, UFCON, 0x7);
    EXPECT_EQ(rd(uart, UFSTAT), 0u);
    EXPECT_EQ(rd(uart, UFCON), 1u);
    run_for(3 * kFrame);
    EXPECT_EQ(uart.transcript(), "1") << "the byte in the shifter still goes out";
}

TEST_F(UartTest, RequestsAtTheTriggerLevels) {
    open(uart);
    wr(intc, 0x0c, 0);
    send("ab");
    run_for(2 * kFrame);
    EXPECT_TRUE(pending(Intc::kUtxd0)) << "transmit FIFO empty";
    uart.push_input("1234");
    run_for(3 * kFrame);
    EXPECT_FALSE(pending(Intc::kUrxd0));
    run_for(kFrame);
    EXPECT_TRUE(pending(Intc::kUrxd0)) << "four bytes received";
}

TEST_F(UartTest, GatedUartNeitherRespondsNorReceives) {
    ClockPower power{clock, diag};
    power.gate(uart, ClockPower::kUart0, [this] { uart.clock_gate_changed(); });
    open(uart);
    wr(power, 0x4, 0x7ff8 & ~(1u << ClockPower::kUart0));
    uart.push_input('z');
    send("q");
    run_for(ms(1));
    EXPECT_EQ(uart.transcript(), "");
    EXPECT_EQ(uart.input_waiting(), 1u);
    EXPECT_TRUE(diag.contains("UTXH0 while the UART0 clock is off"));
    wr(power, 0x4, 0x7ff8);
    run_for(kFrame);
    EXPECT_EQ(rd(uart, URXH, 1), uint32_t{'z'});
}

TEST_F(UartTest, TransmitterStopsWithoutItsClockAndGoesOnWhenItIsBack) {
    ClockPower power{clock, diag};
    power.gate(uart, ClockPower::kUart0, [this] { uart.clock_gate_changed(); });
    open(uart);
    send("ab");
    run_for(kFrame / 2);
    wr(power, 0x4, 0x7ff8 & ~(1u << ClockPower::kUart0));
    run_for(ms(10));
    EXPECT_EQ(uart.transcript(), "") << "the frame under way waits";
    wr(power, 0x4, 0x7ff8);
    EXPECT_EQ(rd(uart, UTRSTAT), 0x0u) << "one byte shifting, one in the FIFO";
    run_for(kFrame / 2 - 1);
    EXPECT_EQ(uart.transcript(), "");
    run_for(1);
    EXPECT_EQ(uart.transcript(), "a") << "the rest of the frame, not a new one";
    run_for(kFrame);
    EXPECT_EQ(uart.transcript(), "ab");
}

TEST_F(UartTest, SecondUartHasItsOwnAddressAndBits) {
    Uart uart1{clock, diag, intc, 1};
    EXPECT_EQ(uart1.base(), 0x01d04000u);
    open(uart1);
    wr(intc, 0x0c, 0);
    wr(uart1, UTXH, 'x', 1);
    run_for(kFrame);
    EXPECT_EQ(uart1.transcript(), "x");
    EXPECT_TRUE(pending(Intc::kUtxd1));
    EXPECT_FALSE(pending(Intc::kUtxd0));
}

}  // namespace
}  // namespace nerk
