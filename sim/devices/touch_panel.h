// The resistive touch panel over the LCD: its plates, switched by PE4..PE7,
// its two voltages on the converter's inputs AIN1 (x) and AIN0 (y), and the
// pen line on PG2 (EINT2).
//
// Models the three drive patterns the board uses (PE7..PE4 as PDATE bits 7..4):
//   0xb0 touch detect: a touch pulls the pen line low;
//   0x60 x plate powered: the x voltage appears on AIN1;
//   0x90 y plate powered: the y voltage appears on AIN0.
// Touched at pixel (x, y), the voltage is linear between the edge values:
// x-left at the screen's left edge to x-right at its right edge, y-bottom at
// the bottom edge to y-top at the top edge (row 239 is at the bottom); a pixel
// reads the voltage at its centre, rounded. Settable noise adds a uniform
// integer in [-noise, +noise] to every sample, from a seeded splitmix64
// sequence (deterministic), the result kept within 0..1023.
//
// Leaves out: the plates' resistance and settling, pressure, two-finger
// touches, which transistor each of PE4..PE7 switches.
//
// Choices: outside the touch-detect pattern the pen line stays high. An input
// whose plate is not powered, an untouched panel, and inputs other than AIN0
// and AIN1 read 0 (nothing drives them). Positions outside the screen are
// reported once and ignored. The drive pattern starts as 0xf0, the levels of
// PE4..PE7 at reset (inputs, read high), until the ports tell otherwise.
#pragma once

#include <cstdint>
#include <functional>

#include "core/clock.h"
#include "core/diagnostics.h"

namespace nerk {

class Ports;

class TouchPanel {
  public:
    // Inputs given so far (presses, releases, bytes pushed, settings): a
    // debugger's history takes the board again after each.
    uint64_t inputs() const { return inputs_; }
    static constexpr int kPenLinePin = 2;  // PG2 / EINT2
    static constexpr uint8_t kTouchDetect = 0xb0;
    static constexpr uint8_t kMeasureX = 0x60;
    static constexpr uint8_t kMeasureY = 0x90;

    struct Settings {
        uint16_t x_left = 80;
        uint16_t x_right = 940;
        uint16_t y_bottom = 100;
        uint16_t y_top = 920;
        uint16_t noise = 0;  // amplitude of the noise, in converter steps
        uint64_t seed = 1;
    };

    TouchPanel(Clock& clock, Diagnostics& diag);

    // Applies new settings and restarts the noise sequence from the seed.
    void configure(const Settings& settings);
    const Settings& settings() const { return settings_; }

    // Who hears the pen line (PG2), e.g.
    // [&](bool level) { ports.set_input(Port::G, TouchPanel::kPenLinePin, level); }.
    // It is called at once with the current level.
    void set_pen_line(std::function<void(bool level)> drive);

    // The plates' drive, from port E's output levels: either one pin at a time
    // (pin 4..7; other pins are ignored) or the whole PDATE value (bits 7..4 used).
    // The board wires: ports.on_output_change([&](Port p, int pin, bool level) {
    //     if (p == Port::E) touch.set_plate_drive(pin, level); });
    void set_plate_drive(int pin, bool level);
    void set_drive_pattern(uint8_t pdate);
    // Both wirings onto `ports` at once: the pen line onto PG2, the plates from
    // PE4..PE7 (read now, and again at every change of a port E pin). After a
    // reset of the ports, sync(ports) takes their levels again.
    void connect(Ports& ports);
    void sync(const Ports& ports);
    uint8_t drive_pattern() const { return pattern_; }

    // The rider touches pixel (x, y) (0..319, 0..239) or lifts the pen, now.
    void touch(int x, int y);
    void release();
    bool touched() const { return touched_; }
    int x() const { return x_; }
    int y() const { return y_; }

    // The voltage on converter input `channel` now, 0..1023: the ADC's input
    // source, adc.set_input_source([&](int ch) { return touch.sample(ch); }).
    uint16_t sample(int channel);

    bool pen_line() const { return pen_line_; }

    // Its state for a snapshot: settings, the noise's sequence, the touch,
    // the plates' drive and the pen line.
    void save_state(StateWriter& out) const;
    void restore_state(StateReader& in);

  private:
    void update();
    int noise();

    Diagnostics& diag_;
    Settings settings_;
    uint64_t noise_state_ = 1;
    std::function<void(bool)> drive_pen_line_;
    uint8_t pattern_ = 0xf0;
    bool touched_ = false;
    int x_ = 0;
    int y_ = 0;
    bool pen_line_ = true;
    uint64_t inputs_ = 0;
};

}  // namespace nerk
