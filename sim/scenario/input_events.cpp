#include "scenario/input_events.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "core/durations.h"
#include "core/output_file.h"

namespace nerk {

namespace {

InputEvent event_at(Picos at, InputEvent::Kind kind) {
    InputEvent e;
    e.at = at;
    e.kind = kind;
    return e;
}

}  // namespace

InputEvent InputEvent::key_press(Picos at, int key) {
    InputEvent e = event_at(at, Kind::KeyPress);
    e.key = key;
    return e;
}

InputEvent InputEvent::key_release(Picos at, int key) {
    InputEvent e = event_at(at, Kind::KeyRelease);
    e.key = key;
    return e;
}

InputEvent InputEvent::touch_press(Picos at, int x, int y) {
    InputEvent e = event_at(at, Kind::TouchPress);
    e.x = x;
    e.y = y;
    return e;
}

InputEvent InputEvent::touch_release(Picos at) {
    return event_at(at, Kind::TouchRelease);
}

InputEvent InputEvent::button_press(Picos at, Button button) {
    InputEvent e = event_at(at, Kind::ButtonPress);
    e.button = button;
    return e;
}

InputEvent InputEvent::button_release(Picos at, Button button) {
    InputEvent e = event_at(at, Kind::ButtonRelease);
    e.button = button;
    return e;
}

InputEvent InputEvent::uart_input(Picos at, std::string bytes) {
    InputEvent e = event_at(at, Kind::UartInput);
    e.bytes = std::move(bytes);
    return e;
}

bool InputRecorder::record(const InputEvent& event) {
    const size_t size = sizeof(InputEvent) + event.bytes.size();
    // Never earlier than the last one kept.
    const Picos at = events_.empty() ? event.at : std::max(event.at, events_.back().at);
    if (full_at_ || size > limit_ - bytes_) {
        if (!full_at_) full_at_ = at;
        return false;
    }
    InputEvent e = event;
    e.at = at;
    events_.push_back(std::move(e));
    bytes_ += size;
    return true;
}

namespace {

const char* side_name(Button b) {
    return b == Button::Left ? "left" : "right";
}

std::string key_name(int key) {
    return std::string(1, static_cast<char>(key < 10 ? '0' + key : 'A' + key - 10));
}

// A double-quoted YAML string that reads back as the same bytes: the
// board's (Latin-1, every byte above 0x7e escaped as its character) or,
// for names and paths, the file's own UTF-8 (written as it is).
std::string quoted(const std::string& bytes, bool utf8 = false) {
    std::string out = "\"";
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if ((c >= 0x20 && c < 0x7f) || (utf8 && c >= 0x80)) {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

// The release that ends a press, if it is the very next event.
bool releases(const InputEvent& press, const InputEvent& next) {
    using K = InputEvent::Kind;
    switch (press.kind) {
        case K::KeyPress:
            return next.kind == K::KeyRelease && next.key == press.key;
        case K::TouchPress:
            return next.kind == K::TouchRelease;
        case K::ButtonPress:
            return next.kind == K::ButtonRelease && next.button == press.button;
        default:
            return false;
    }
}

std::string board_yaml(const BoardSettings& settings) {
    std::ostringstream out;
    if (!settings.bounce && !settings.touch) return "";
    out << "board:\n";
    if (const auto& b = settings.bounce) {
        if (!b->enabled) {
            out << "  bounce: off\n";
        } else {
            out << "  bounce: {pulses: " << b->pulses << ", length: " << format_duration(b->length);
            if (b->seed) out << ", seed: " << *b->seed;
            out << "}\n";
        }
    }
    if (const auto& t = settings.touch) {
        std::string fields;
        auto add = [&](const char* name, const std::optional<int>& v) {
            if (v)
                fields +=
                    std::string(fields.empty() ? "" : ", ") + name + ": " + std::to_string(*v);
        };
        add("x-left", t->x_left);
        add("x-right", t->x_right);
        add("y-bottom", t->y_bottom);
        add("y-top", t->y_top);
        add("noise", t->noise);
        if (t->seed)
            fields += std::string(fields.empty() ? "" : ", ") + "seed: " + std::to_string(*t->seed);
        out << "  touch: {" << fields << "}\n";
    }
    return out.str();
}

}  // namespace

std::string describe(const InputEvent& e) {
    using K = InputEvent::Kind;
    switch (e.kind) {
        case K::KeyPress:
            return "key " + key_name(e.key) + " down";
        case K::KeyRelease:
            return "key " + key_name(e.key) + " up";
        case K::TouchPress:
            return "touch (" + std::to_string(e.x) + "," + std::to_string(e.y) + ")";
        case K::TouchRelease:
            return "touch up";
        case K::ButtonPress:
            return std::string("button ") + side_name(e.button) + " down";
        case K::ButtonRelease:
            return std::string("button ") + side_name(e.button) + " up";
        case K::UartInput:
            return "console input, " + std::to_string(e.bytes.size()) + " bytes";
    }
    return "input";
}

std::string InputRecorder::header_yaml(const std::string& name, const std::string& file_dir) const {
    std::ostringstream out;
    out << "# The inputs of a recorded run, at the virtual times they happened.\n";
    out << "name: " << quoted(name, true) << "\n";
    // Relative to the file when its folder is known and both lie in the same
    // top folder (the repository, say), so the recording moves with it; else
    // absolute.
    auto file_path = [&file_dir](const std::string& path) {
        const auto file = std::filesystem::absolute(path).lexically_normal();
        const auto dir = file_dir.empty() ? std::filesystem::path()
                                          : std::filesystem::absolute(file_dir).lexically_normal();
        const bool same_top = std::distance(file.begin(), file.end()) > 1 &&
                              std::distance(dir.begin(), dir.end()) > 1 &&
                              *std::next(file.begin()) == *std::next(dir.begin());
        return quoted(same_top ? file.lexically_relative(dir).string() : file.string(), true);
    };
    if (!image_.empty()) out << "image: " << file_path(image_) << "\n";
    if (!start_from_.empty()) out << "start-from: " << file_path(start_from_) << "\n";
    out << board_yaml(settings_);
    return out.str();
}

std::string InputRecorder::wait_yaml(Picos length) {
    return "  - wait: " + format_duration(length) + "\n";
}

std::string InputRecorder::step_yaml(const InputEvent& e) {
    using K = InputEvent::Kind;
    switch (e.kind) {
        case K::KeyPress:
            return "  - key-down: " + key_name(e.key) + "\n";
        case K::KeyRelease:
            return "  - key-up: " + key_name(e.key) + "\n";
        case K::TouchPress:
            return "  - touch-down: {x: " + std::to_string(e.x) + ", y: " + std::to_string(e.y) +
                   "}\n";
        case K::TouchRelease:
            return "  - touch-up:\n";
        case K::ButtonPress:
            return std::string("  - button-down: ") + side_name(e.button) + "\n";
        case K::ButtonRelease:
            return std::string("  - button-up: ") + side_name(e.button) + "\n";
        case K::UartInput:
            break;
    }
    return "  - uart-input: " + quoted(e.bytes) + "\n";
}

std::string InputRecorder::to_yaml(const std::string& name, Picos end,
                                   const std::string& file_dir) const {
    using K = InputEvent::Kind;
    std::ostringstream out;
    out << header_yaml(name, file_dir);
    if (full_at_) {
        out << "# The recorder was full: it kept the first " << events_.size()
            << " inputs from power-on, and this replays the run up to "
            << format_duration(*full_at_)
            << " (virtual), where the first input it could not keep came.\n";
        end = std::min(end, *full_at_);
    }
    out << "steps:\n";
    Picos now = start_time_;
    size_t step_count = 0;
    auto wait_until = [&](Picos t) {
        if (t > now) {
            out << wait_yaml(t - now);
            ++step_count;
        }
        now = std::max(now, t);
    };
    for (size_t i = 0; i < events_.size(); ++i) {
        const InputEvent& e = events_[i];
        wait_until(e.at);
        ++step_count;
        const bool paired = i + 1 < events_.size() && releases(e, events_[i + 1]);
        const std::string hold = paired ? format_duration(events_[i + 1].at - e.at) : "";
        if (!paired) {
            out << step_yaml(e);
            continue;
        }
        switch (e.kind) {
            case K::KeyPress:
                out << "  - key: {key: " << key_name(e.key) << ", hold: " << hold << "}\n";
                break;
            case K::TouchPress:
                out << "  - touch: {x: " << e.x << ", y: " << e.y << ", hold: " << hold << "}\n";
                break;
            case K::ButtonPress:
                out << "  - button: {button: " << side_name(e.button) << ", hold: " << hold
                    << "}\n";
                break;
            default:
                break;  // only a press is paired with its release
        }
        now = events_[i + 1].at;
        ++i;
    }
    wait_until(end);
    if (step_count == 0) out << wait_yaml(0);
    return out.str();
}

bool InputRecorder::write(const std::string& path, const std::string& name, Picos end,
                          std::string* error) const {
    const auto dir = std::filesystem::absolute(std::filesystem::path(path)).parent_path();
    std::string why;
    if (write_output_file(path, to_yaml(name, end, dir.string()), &why)) return true;
    if (error) *error = why;
    return false;
}

}  // namespace nerk
