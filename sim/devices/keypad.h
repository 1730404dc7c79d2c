// The board's 4 x 4 keypad on bank 3 (0x06000000), and its key line on PG1.
//
// Models: a byte read at 0x06000000 + offset returns on data bits 3..0 the
// row whose address line (A1 keys 0..3, A2 4..7, A3 8..11, A4 12..15) is low;
// bit 3 is the first key of the row and a closed key reads 0. Several low
// address lines combine by wired AND; with no line low no row drives the
// bus. The key line (PG1, EINT1) is low while any key's contact is closed.
// Both follow the contacts, so both bounce (see bounce.h).
//
// Leaves out: bus timing of bank 3, writes, and ghosting (the phantom keys a
// matrix can show when several of its keys are held): a held key reads in its
// own row only.
//
// Choices: the upper four data bits carry no key and read as 1s, and so do
// the low four when no address line selects a row (the firmware ignores the
// upper four). The keypad answers only while bank 3's chip select reaches it
// (the board wires set_chip_select() to PB8 being nGCS3); otherwise nothing
// drives the bus and a read gives all 1s, logged once per site.
// A key number outside 0..15 is reported once and ignored.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "devices/bounce.h"

namespace nerk {

class Ports;

class Keypad {
  public:
    // Inputs given so far (presses, releases, bytes pushed, settings): a
    // debugger's history takes the board again after each.
    uint64_t inputs() const { return inputs_; }
    static constexpr uint32_t kBase = 0x06000000;
    static constexpr int kKeys = 16;
    static constexpr int kKeyLinePin = 1;  // PG1 / EINT1

    Keypad(Clock& clock, Diagnostics& diag);

    // Who hears the key line (PG1): the board passes it to the ports,
    // e.g. [&](bool level) { ports.set_input(Port::G, Keypad::kKeyLinePin, level); }.
    // It is called at once with the current level.
    void set_key_line(std::function<void(bool level)> drive);
    // The same, onto PG1 of `ports`.
    void connect(Ports& ports);

    // A byte read in bank 3; `offset` from kBase (only A1..A4 matter).
    uint8_t read(uint32_t offset) const;
    // Whether a bus read reaches the keypad now; without it, it always does.
    void set_chip_select(std::function<bool()> selected) { selected_ = std::move(selected); }

    // The rider presses or lets go key 0..15 now (with contact bounce).
    void press(int key);
    void release(int key);
    void release_all();

    bool held(int key) const;  // the rider holds it
    bool key_line() const { return key_line_; }

    BounceModel& bounce() { return bounce_; }

    // Its state for a snapshot: the contacts and their bounce to come.
    void save_state(StateWriter& out) const;
    void restore_state(StateReader& in);

  private:
    bool valid(int key) const;
    void update();

    Diagnostics& diag_;
    BounceModel bounce_;
    std::array<std::unique_ptr<BouncingContact>, kKeys> contacts_;
    std::function<void(bool)> drive_key_line_;
    std::function<bool()> selected_;
    bool key_line_ = true;
    uint64_t inputs_ = 0;
};

}  // namespace nerk
