#include "devices/touch_panel.h"

#include <algorithm>
#include <cmath>

#include "devices/bounce.h"
#include "devices/ports.h"

namespace nerk {

namespace {

// The voltage at the centre of pixel `index` of `count`, from `from` at edge 0
// to `to` at edge `count`, rounded to the nearest step.
int edge_interpolate(int from, int to, int index, int count) {
    double v = from + (to - from) * ((index + 0.5) / count);
    return static_cast<int>(std::lround(v));
}

}  // namespace

TouchPanel::TouchPanel(Clock&, Diagnostics& diag) : diag_(diag) {
    configure(Settings{});
}

void TouchPanel::configure(const Settings& settings) {
    ++inputs_;
    settings_ = settings;
    noise_state_ = settings.seed;
}

void TouchPanel::save_state(StateWriter& out) const {
    out.section("touch panel");
    for (uint16_t v : {settings_.x_left, settings_.x_right, settings_.y_bottom, settings_.y_top,
                       settings_.noise})
        out.put(v);
    out.put(settings_.seed);
    out.put(noise_state_);
    out.put(pattern_);
    out.put(touched_);
    out.put(x_);
    out.put(y_);
    out.put(pen_line_);
}

void TouchPanel::restore_state(StateReader& in) {
    in.section("touch panel");
    for (uint16_t* v : {&settings_.x_left, &settings_.x_right, &settings_.y_bottom,
                        &settings_.y_top, &settings_.noise})
        in.get(*v);
    in.get(settings_.seed);
    in.get(noise_state_);
    in.get(pattern_);
    in.get(touched_);
    in.get(x_);
    in.get(y_);
    in.get(pen_line_);
}

void TouchPanel::set_pen_line(std::function<void(bool level)> drive) {
    drive_pen_line_ = std::move(drive);
    if (drive_pen_line_) drive_pen_line_(pen_line_);
}

void TouchPanel::set_plate_drive(int pin, bool level) {
    if (pin < 4 || pin > 7) return;
    uint8_t bit = static_cast<uint8_t>(1u << pin);
    set_drive_pattern(level ? (pattern_ | bit) : (pattern_ & ~bit));
}

void TouchPanel::set_drive_pattern(uint8_t pdate) {
    pattern_ = pdate & 0xf0;
    update();
}

void TouchPanel::connect(Ports& ports) {
    set_pen_line([&ports](bool level) { ports.set_input(Port::G, kPenLinePin, level); });
    ports.on_output_change([this, &ports](Port port, int, bool) {
        if (port == Port::E) sync(ports);
    });
    sync(ports);
}

void TouchPanel::sync(const Ports& ports) {
    uint8_t pattern = 0;
    for (int pin = 4; pin <= 7; ++pin)
        if (ports.pin_level(Port::E, pin)) pattern |= static_cast<uint8_t>(1u << pin);
    set_drive_pattern(pattern);
}

void TouchPanel::touch(int x, int y) {
    ++inputs_;
    if (x < 0 || x > 319 || y < 0 || y > 239) {
        diag_.once("touch position", "touch panel: (" + std::to_string(x) + ", " +
                                         std::to_string(y) +
                                         ") is off the screen (0..319, 0..239); ignored");
        return;
    }
    touched_ = true;
    x_ = x;
    y_ = y;
    update();
}

void TouchPanel::release() {
    ++inputs_;
    touched_ = false;
    update();
}

int TouchPanel::noise() {
    if (settings_.noise == 0) return 0;
    uint64_t z = splitmix64(noise_state_);
    int span = 2 * settings_.noise + 1;
    return static_cast<int>(z % static_cast<uint64_t>(span)) - settings_.noise;
}

uint16_t TouchPanel::sample(int channel) {
    if (!touched_) return 0;
    int value;
    if (channel == 1 && pattern_ == kMeasureX)
        value = edge_interpolate(settings_.x_left, settings_.x_right, x_, 320);
    else if (channel == 0 && pattern_ == kMeasureY)
        value = edge_interpolate(settings_.y_bottom, settings_.y_top, 239 - y_, 240);
    else
        return 0;
    return static_cast<uint16_t>(std::clamp(value + noise(), 0, 1023));
}

void TouchPanel::update() {
    bool level = !(touched_ && pattern_ == kTouchDetect);
    if (level == pen_line_) return;
    pen_line_ = level;
    if (drive_pen_line_) drive_pen_line_(pen_line_);
}

}  // namespace nerk
