// The board's two push buttons: left on PG6 (EINT6), right on PG7 (EINT7).
//
// Models: a button's pin is low while its contact is closed, high otherwise
// (the board's pull-up); press and release bounce as the keypad's keys do
// (see bounce.h).
//
// Leaves out: nothing the firmware can see beyond the pin levels.
//
// Choices: the buttons bounce with their own BounceModel (seed 2 unless set),
// so the keypad's and the buttons' pulses do not depend on each other.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "devices/bounce.h"

namespace nerk {

class Ports;

enum class Button { Left, Right };

class PushButtons {
  public:
    // Inputs given so far (presses, releases, bytes pushed, settings): a
    // debugger's history takes the board again after each.
    uint64_t inputs() const { return inputs_; }
    PushButtons(Clock& clock, Diagnostics& diag);

    // The port G pin of a button: 6 left, 7 right.
    static int pin(Button button) { return button == Button::Left ? 6 : 7; }

    // Who hears the pins: the board passes them to the ports, e.g.
    // [&](Button b, bool level) { ports.set_input(Port::G, PushButtons::pin(b), level); }.
    // It is called at once with both current levels.
    void set_pin_driver(std::function<void(Button, bool level)> drive);
    // The same, onto PG6 and PG7 of `ports`.
    void connect(Ports& ports);

    void press(Button button);
    void release(Button button);

    bool pressed(Button button) const;    // the rider holds it
    bool pin_level(Button button) const;  // the pin now, bounce included (low = closed)

    BounceModel& bounce() { return bounce_; }

    // Its state for a snapshot: the contacts and their bounce to come.
    void save_state(StateWriter& out) const;
    void restore_state(StateReader& in);

  private:
    int index(Button button) const { return button == Button::Left ? 0 : 1; }
    void drive(Button button);

    BounceModel bounce_;
    std::array<std::unique_ptr<BouncingContact>, 2> contacts_;
    std::function<void(Button, bool)> drive_;
    uint64_t inputs_ = 0;
};

}  // namespace nerk
