// The board's waveforms read back from the VCD they write: a pin toggled by
// a small image at known cycles (tests/arm/waves.S), the LED on it, the
// window of --vcd-from and --vcd-until, a UART frame bit by bit, the
// interrupt controller's bits, and the selection of signals by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "devices/intc.h"
#include "devices/ports.h"
#include "devices/uart.h"
#include "testing/target.h"
#include "waveform/board_signals.h"

namespace nerk {
namespace {

const std::string kImage = std::string(NERK_ARM_TEST_DIR) + "/waves.elf";

using Changes = std::vector<std::pair<Picos, char>>;

// A VCD read back: each signal's values by its full name ("board.ports.PB.PB9"),
// the dump's first; and the last time written.
struct Waves {
    std::map<std::string, Changes> signals;
    Picos end = 0;
};

Waves read_vcd(const std::string& text) {
    Waves w;
    std::map<std::string, std::string> names;  // id: full name
    std::vector<std::string> scope;
    std::istringstream in(text);
    std::string word;
    Picos now = 0;
    while (in >> word) {
        if (word == "$scope") {
            std::string kind, name;
            in >> kind >> name >> word;
            scope.push_back(name);
        } else if (word == "$upscope") {
            scope.pop_back();
            in >> word;
        } else if (word == "$var") {
            std::string type, width, id, name;
            in >> type >> width >> id >> name >> word;
            std::string full;
            for (const std::string& s : scope) full += s + ".";
            names[id] = full + name;
            w.signals[full + name];
        } else if (word[0] == '$') {
            if (word != "$dumpvars" && word != "$end")
                while (in >> word && word != "$end") {
                }
        } else if (word[0] == '#') {
            now = w.end = std::stoull(word.substr(1));
        } else {
            w.signals[names.at(word.substr(1))].emplace_back(now, word[0]);
        }
    }
    return w;
}

struct Toggled {
    Target t{kImage};
    std::ostringstream out;
    Picos start = 0;

    Changes pb9(Picos from = 0, Picos until = kNever, const std::string& selection = "") {
        Waves w = run(from, until, selection);
        return w.signals["board.ports.PB.PB9"];
    }
    Waves run(Picos from = 0, Picos until = kNever, const std::string& selection = "") {
        BoardSignals signals(t.board(), out, from, until, selection);
        start = t.board().clock().now();
        t.call("toggle", {kPasses});
        signals.finish();
        return read_vcd(out.str());
    }
    Picos at(uint64_t cycles) { return start + t.board().clock().cycles_to_picos(cycles); }

    static constexpr uint32_t kPasses = 10;
};

TEST(Waveform, APinTogglesAtTheCyclesOfItsStores) {
    Toggled w;
    const Changes pb9 = w.pb9();
    const Changes expected = {
        {0, 'x'},  // on its function at power-on
        {w.at(14), '1'},
        {w.at(25), '0'},
        {w.at(29 + 8 * Toggled::kPasses), '1'},
    };
    EXPECT_EQ(pb9, expected);
}

TEST(Waveform, TheLedOnThePinIsLitWhileItIsLow) {
    Toggled w;
    const Waves waves = w.run();
    const Changes expected = {{0, '0'}, {w.at(25), '1'}, {w.at(29 + 8 * Toggled::kPasses), '0'}};
    EXPECT_EQ(waves.signals.at("board.led_left"), expected);
}

TEST(Waveform, OnlyTheWindowIsWritten) {
    // From between the first two edges to between the last two.
    Toggled w;
    const Picos from = w.t.board().clock().now() + w.t.board().clock().cycles_to_picos(20);
    const Picos until = w.t.board().clock().now() + w.t.board().clock().cycles_to_picos(60);
    const Waves waves = w.run(from, until);
    const Changes expected = {{from, '1'}, {w.at(25), '0'}};
    EXPECT_EQ(waves.signals.at("board.ports.PB.PB9"), expected);
    EXPECT_EQ(waves.end, until);
}

TEST(Waveform, ASelectionKeepsTheSignalsItNames) {
    Toggled w;
    const Waves waves = w.run(0, kNever, "PB9, led_left,INTPND.TIMER4, PC");
    std::vector<std::string> names;
    for (const auto& [name, changes] : waves.signals) names.push_back(name);
    std::vector<std::string> expected = {"board.intc.INTPND.TIMER4", "board.led_left"};
    for (int pin = 0; pin < 16; ++pin)
        expected.push_back("board.ports.PC.PC" + std::to_string(pin));
    expected.push_back("board.ports.PB.PB9");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    EXPECT_EQ(BoardSignals::check_selection("PB9,ports, intc,I_ISPR.EINT0,TxD1"), "");
    const std::string why = BoardSignals::check_selection("PB9,PB11");
    EXPECT_EQ(why.rfind("no signal or group PB11 (", 0), 0u) << why;
}

TEST(Waveform, AUartFrameIsDrawnBitByBitOnTxdAndItsPin) {
    Board board;
    std::ostringstream out;
    BoardSignals signals(board, out);
    board.run_for(us(10));
    constexpr uint32_t kUbrdiv = 3;  // a bit is 16 x 4 cycles
    Uart& uart = board.uart0();
    uart.bus_write(0x28, 4, kUbrdiv);
    uart.bus_write(0x00, 4, 0x03);              // ULCON: 8N1
    uart.bus_write(0x04, 4, 0x04);              // UCON: transmit, polling
    board.ports().bus_write(0x28, 4, 2u << 2);  // PCONE: PE1 on TxD0
    const Picos t0 = board.clock().now();
    uart.bus_write(0x20, 1, 0xa6);  // 1010 0110, sent least significant bit first
    board.run_for(board.clock().cycles_to_picos(12 * 16 * (kUbrdiv + 1)));
    signals.finish();

    const Picos bit = board.clock().cycles_to_picos(16 * (kUbrdiv + 1));
    const Changes expected = {
        {0, '1'},   // idle
        {t0, '0'},  // start bit, and bit 0
        {t0 + 2 * bit, '1'},
        {t0 + 4 * bit, '0'},
        {t0 + 6 * bit, '1'},  // 1 1, 0 0, 1
        {t0 + 7 * bit, '0'},
        {t0 + 8 * bit, '1'},  // 0, 1 and the stop bit
    };
    const Waves waves = read_vcd(out.str());
    EXPECT_EQ(waves.signals.at("board.TxD0"), expected);
    // PE1 reads high as an input, then carries TxD0 from PCONE on.
    EXPECT_EQ(waves.signals.at("board.ports.PE.PE1"), expected);
}

TEST(Waveform, TheInterruptBitsFollowRequestAcknowledgeAndClear) {
    Board board;
    std::ostringstream out;
    BoardSignals signals(board, out, 0, kNever, "INTPND.TIMER4,I_ISPR.TIMER4,wheel_pulse");
    board.run_for(ms(1));  // the boot monitor masks every source first
    Intc& intc = board.intc();
    intc.bus_write(0x00, 4, 0x1);  // INTCON: IRQ requests on, vectored
    intc.bus_write(0x0c, 4, ~(1u << Intc::kTimer4) & ~(1u << Intc::kGlobalMaskBit));
    board.run_for(us(1));
    intc.request(Intc::kTimer4);
    const Picos requested = board.clock().now();
    board.run_for(us(1));
    intc.request(Intc::kTimer4);  // again while pending: not counted, but a pulse
    const Picos again = board.clock().now();
    board.run_for(us(1));
    intc.acknowledge_irq();
    const Picos taken = board.clock().now();
    board.run_for(us(1));
    intc.bus_write(0x24, 4, 1u << Intc::kTimer4);  // I_ISPC
    const Picos cleared = board.clock().now();
    signals.finish();

    const Waves waves = read_vcd(out.str());
    EXPECT_EQ(waves.signals.at("board.intc.INTPND.TIMER4"),
              (Changes{{0, '0'}, {requested, '1'}, {cleared, '0'}}));
    EXPECT_EQ(waves.signals.at("board.intc.I_ISPR.TIMER4"),
              (Changes{{0, '0'}, {taken, '1'}, {cleared, '0'}}));
    EXPECT_EQ(waves.signals.at("board.wheel_pulse"), (Changes{{requested, '1'}, {again, '1'}}));
}

}  // namespace
}  // namespace nerk
