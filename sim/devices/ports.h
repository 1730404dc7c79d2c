// The S3C44B0X I/O ports A..G and external interrupts (0x01d20000).
//
// Models: PCONx, PDATx, PUPx (ports C..G), SPUCR, EXTINT, EXTINTPND. Widths
// A 10, B 11, C 16, D 8, E 9, F 9, G 8 pins. PCONA/PCONB one bit a pin
// (0 output, 1 function); PCONC..PCONG and PF0..PF4 two bits a pin (00 input,
// 01 output, 1x functions); PF5..PF8 three bits (000 input, 001 output). PDATx
// reads the output latch for output pins and the pin level for the others.
// EINT0..EINT7 are PG0..PG7 with PCONG field 11; EXTINT selects low level,
// high level, falling, rising or both edges. EINT0..EINT3 request INTPND bits
// 25..22; EINT4..EINT7 set their EXTINTPND bit and request bit 21. A level
// mode keeps requesting while the level holds: again whenever its pending
// bit (INTPND, or EXTINTPND for EINT4..7) is cleared, and when PCONG or
// EXTINT are written. The shared request stands while EXTINTPND holds a
// bit: clearing INTPND bit 21 through I_ISPC before EXTINTPND requests it
// again at once (a second interrupt for the same edge; logged when the source
// is unmasked), which is why a handler clears EXTINTPND first.
//
// Leaves out: the pins' special functions themselves (the blocks behind them
// are modelled on their own), pull-up strength, SPUCR's effect (kept only).
//
// Choices: an undriven pin reads high, pulled up or not. Output latches reset
// to all 1s (every output pin high), PUPx and SPUCR to 0. A pin that is not an
// output is released: on_output_change() reports it high, reset included.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.h"
#include "devices/intc.h"

namespace nerk {

enum class Port { A, B, C, D, E, F, G };

class Ports : public Device {
  public:
    static constexpr uint32_t kBase = 0x01d20000;
    static constexpr int kPorts = 7;

    Ports(Clock& clock, Diagnostics& diag, Intc& intc);

    // What the board drives onto a pin (keypad line, buttons, touch detect...).
    void set_input(Port port, int pin, bool level);
    // The level of the pin now: the latch on an output pin, else what is driven
    // (high when nothing is).
    bool pin_level(Port port, int pin) const;
    bool is_output(Port port, int pin) const;
    // The pin's PCON field: one bit on ports A and B (1: the pin's function),
    // three on PF5..PF8, two elsewhere (00 input, 01 output, 10 and 11 functions).
    uint32_t pin_function(Port port, int pin) const;
    // Hears every change of what the chip drives onto a pin: the latch on an
    // output pin; a pin that is not an output is released (reported high).
    void on_output_change(std::function<void(Port, int pin, bool level)> listener);
    // What the board drives onto a pin (high when nothing does), whatever
    // the chip does with it.
    bool driven_level(Port port, int pin) const;
    // One watcher (a waveform) hears of every change that may move a pin of
    // a port: its latch, its PCON fields, what the board drives, a reset.
    // An empty function stops it.
    void watch_pins(std::function<void(Port)> watcher) { pins_watcher_ = std::move(watcher); }

    static int width(Port port);

  private:
    enum class Mode { Input, Output, Function };
    struct PortState {
        uint32_t latch = 0;       // PDAT as written
        uint32_t pulled_low = 0;  // the pins the board drives low (one bit a pin)
        uint32_t shown = 0;       // the drive last reported to the listeners
        uint32_t outputs = 0;     // the output pins (from PCON)
    };

    void on_reset() override;
    void save_inner(StateWriter& out) const override;
    void restore_inner(StateReader& in) override;
    Mode mode(Port port, int pin) const;
    void find_outputs(Port port);
    uint32_t levels(Port port) const;  // every pin's level, one bit a pin
    uint32_t chip_drive(Port port) const;
    // Tells the listeners of every pin whose drive changed since last time,
    // and the pin watcher that the port was written.
    void report_drive(Port port);
    // External interrupts.
    int eint_mode(int line) const;
    bool eint_active(int line) const;
    bool level_holds(int line) const;
    void eint_fire(int line);
    void retrigger_levels(uint32_t lines);
    void intc_cleared(uint32_t bits);

    Intc& intc_;
    std::array<PortState, kPorts> ports_{};
    std::vector<std::function<void(Port, int, bool)>> output_listeners_;
    std::function<void(Port)> pins_watcher_;
};

}  // namespace nerk
