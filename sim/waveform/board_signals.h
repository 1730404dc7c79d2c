// The board's signals as a waveform (a VCD file), as they change in virtual
// time:
//
//   ports.PA.PA0 .. ports.PG.PG7   every pin of ports A to G
//   intc.INTPND.<source>           the interrupt controller's pending bits
//   intc.I_ISPR.<source>           and its in-service bits, by source name
//   led_left, led_right            the two LEDs (1: lit)
//   wheel_pulse                    an event at every request of timer 4, the
//                                  wheel emulator's pulse, counted or not
//   TxD0, TxD1                     the UARTs' transmit lines, bit by bit
//   pen_line                       the touch panel's pen line (0: touched)
//   key_line                       the keypad's key line (0: a key held)
//
// A pin shows its latch when it is an output and what the board drives onto
// it when it is an input (high when nothing does). On a function it shows
// the function's line where the model has it: TxD0 on PE1, TxD1 on PC12, and
// the levels the board drives on the input functions (EINT0..7 on port G,
// RxD0 on PE2, RxD1 on PC13); any other function ('x') is a signal the model
// does not make (the address bus, the chip selects, the LCD's lines).
//
// A selection names signals by their names (PB9, INTPND.TIMER4, TxD0) or
// whole groups (PB, ports, INTPND, I_ISPR, intc), comma-separated; empty
// selects everything. A UART frame is drawn as it starts, with the bit time
// then programmed; one that the UART's clock gate pauses is drawn whole.
#pragma once

#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "waveform/vcd_writer.h"

namespace nerk {

class Board;
enum class Port;

class BoardSignals {
  public:
    // Empty when every name of the comma-separated `selection` is a signal
    // or a group, else the line that says which is not.
    static std::string check_selection(const std::string& selection);

    // Watches `board` from now on, writing to `out` the changes within
    // [from, until]; both must outlive it.
    BoardSignals(Board& board, std::ostream& out, Picos from = 0, Picos until = kNever,
                 const std::string& selection = "");
    ~BoardSignals();
    BoardSignals(const BoardSignals&) = delete;
    BoardSignals& operator=(const BoardSignals&) = delete;

    // At the end of the run: the frames under way up to now, the last time.
    void finish();

  private:
    struct Edge {
        Picos at;
        bool level;
    };
    static constexpr int kNone = -1;

    void set(int signal, char value);
    void port_changed(Port port);
    void intc_changed();
    void frame_started(int uart, uint8_t byte, Picos bit_time);
    // The UARTs' bit edges up to `t`, in time order.
    void send_edges_until(Picos t);
    char pin_value(Port port, int pin) const;

    Board& board_;
    VcdWriter vcd_;
    std::vector<std::vector<int>> pins_;  // per port, per pin: the signal or kNone
    int pending_[26], in_service_[26];
    int intc_watch_ = 0;
    int led_[2], wheel_pulse_, txd_[2], pen_line_, key_line_;
    bool txd_level_[2] = {true, true};
    std::deque<Edge> edges_[2];  // per UART, the frame's bits still to come
};

}  // namespace nerk
