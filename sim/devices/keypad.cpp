#include "devices/keypad.h"

#include "devices/ports.h"

namespace nerk {

Keypad::Keypad(Clock& clock, Diagnostics& diag) : diag_(diag) {
    bounce_.set_seed(1);
    for (auto& contact : contacts_)
        contact = std::make_unique<BouncingContact>(clock, bounce_, [this](bool) { update(); });
}

void Keypad::save_state(StateWriter& out) const {
    out.section("keypad");
    bounce_.save_state(out);
    for (const auto& contact : contacts_) contact->save_state(out);
    out.put(key_line_);
}

void Keypad::restore_state(StateReader& in) {
    in.section("keypad");
    bounce_.restore_state(in);
    for (auto& contact : contacts_) contact->restore_state(in);
    in.get(key_line_);
}

void Keypad::set_key_line(std::function<void(bool level)> drive) {
    drive_key_line_ = std::move(drive);
    if (drive_key_line_) drive_key_line_(key_line_);
}

void Keypad::connect(Ports& ports) {
    set_key_line([&ports](bool level) { ports.set_input(Port::G, kKeyLinePin, level); });
}

uint8_t Keypad::read(uint32_t offset) const {
    uint8_t value = 0xff;
    if (selected_ && !selected_()) {
        diag_.once("keypad/select", "keypad read at " + hex32(kBase + offset) +
                                        " while PB8 is not nGCS3 (PCONB bit 8 clear): bank 3 "
                                        "is not selected, the data bus floats (read as all 1s)");
        return value;
    }
    for (int row = 0; row < 4; ++row) {
        if (offset & (1u << (row + 1))) continue;  // A1..A4: a low line selects its row
        for (int column = 0; column < 4; ++column)
            if (contacts_[row * 4 + column]->closed()) value &= ~(1u << (3 - column));
    }
    return value;
}

bool Keypad::valid(int key) const {
    if (key >= 0 && key < kKeys) return true;
    diag_.once("keypad key " + std::to_string(key),
               "keypad: there is no key " + std::to_string(key) + " (keys are 0..15); ignored");
    return false;
}

void Keypad::press(int key) {
    ++inputs_;
    if (valid(key)) contacts_[key]->press();
}

void Keypad::release(int key) {
    ++inputs_;
    if (valid(key)) contacts_[key]->release();
}

void Keypad::release_all() {
    ++inputs_;
    for (auto& contact : contacts_)
        if (contact->held()) contact->release();
}

bool Keypad::held(int key) const {
    return key >= 0 && key < kKeys && contacts_[key]->held();
}

void Keypad::update() {
    bool any_closed = false;
    for (const auto& contact : contacts_) any_closed = any_closed || contact->closed();
    bool level = !any_closed;
    if (level == key_line_) return;
    key_line_ = level;
    if (drive_key_line_) drive_key_line_(key_line_);
}

}  // namespace nerk
