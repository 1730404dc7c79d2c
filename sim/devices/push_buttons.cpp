#include "devices/push_buttons.h"

#include "devices/ports.h"

namespace nerk {

PushButtons::PushButtons(Clock& clock, Diagnostics&) {
    bounce_.set_seed(2);
    for (Button b : {Button::Left, Button::Right})
        contacts_[index(b)] =
            std::make_unique<BouncingContact>(clock, bounce_, [this, b](bool) { drive(b); });
}

void PushButtons::save_state(StateWriter& out) const {
    out.section("buttons");
    bounce_.save_state(out);
    for (const auto& contact : contacts_) contact->save_state(out);
}

void PushButtons::restore_state(StateReader& in) {
    in.section("buttons");
    bounce_.restore_state(in);
    for (auto& contact : contacts_) contact->restore_state(in);
}

void PushButtons::set_pin_driver(std::function<void(Button, bool level)> drive) {
    drive_ = std::move(drive);
    this->drive(Button::Left);
    this->drive(Button::Right);
}

void PushButtons::connect(Ports& ports) {
    set_pin_driver([&ports](Button b, bool level) { ports.set_input(Port::G, pin(b), level); });
}

void PushButtons::press(Button button) {
    ++inputs_;
    contacts_[index(button)]->press();
}
void PushButtons::release(Button button) {
    ++inputs_;
    contacts_[index(button)]->release();
}
bool PushButtons::pressed(Button button) const {
    return contacts_[index(button)]->held();
}
bool PushButtons::pin_level(Button button) const {
    return !contacts_[index(button)]->closed();
}

void PushButtons::drive(Button button) {
    if (drive_) drive_(button, pin_level(button));
}

}  // namespace nerk
