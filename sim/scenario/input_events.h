// What a rider (or a scenario, or the browser page) does to the board, as
// events at virtual times: keys, touches, push buttons and bytes typed on the
// serial console. The recorder turns a run's events back into a scenario file
// that replays them at the same virtual times, so the replay gives the same
// run (the model is deterministic).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "devices/push_buttons.h"

namespace nerk {

class Board;

struct InputEvent {
    enum class Kind {
        KeyPress,
        KeyRelease,
        TouchPress,
        TouchRelease,
        ButtonPress,
        ButtonRelease,
        UartInput
    };

    Picos at = 0;  // the virtual time the event applies at
    Kind kind = Kind::KeyPress;
    int key = 0;                   // KeyPress/KeyRelease: 0..15
    int x = 0, y = 0;              // TouchPress: screen pixel
    Button button = Button::Left;  // ButtonPress/ButtonRelease
    std::string bytes;             // UartInput: bytes for the console's receiver

    static InputEvent key_press(Picos at, int key);
    static InputEvent key_release(Picos at, int key);
    static InputEvent touch_press(Picos at, int x, int y);
    static InputEvent touch_release(Picos at);
    static InputEvent button_press(Picos at, Button button);
    static InputEvent button_release(Picos at, Button button);
    static InputEvent uart_input(Picos at, std::string bytes);

    bool operator==(const InputEvent&) const = default;
};

// Applies the event to the board now (the caller has run the board to `at`).
void apply(Board& board, const InputEvent& event);

// The event for a reader: "key D down", "touch (160,120)", "button left up",
// "console input, 3 bytes".
std::string describe(const InputEvent& event);

// The board settings a scenario's `board:` section gives; unset = the model's
// defaults. The recorder writes them so that a replay runs on the same board.
struct BoardSettings {
    struct Bounce {
        bool enabled = true;
        int pulses = 3;
        Picos length = ms(2);
        std::optional<uint64_t> seed;
    };
    struct Touch {
        std::optional<int> x_left, x_right, y_bottom, y_top, noise;
        std::optional<uint64_t> seed;
    };
    std::optional<Bounce> bounce;
    std::optional<Touch> touch;
};

void apply(Board& board, const BoardSettings& settings);

// Collects the events of a run and writes them as a scenario file:
// `wait` between events, `key`/`touch`/`button` with `hold` where a press is
// followed by its own release with nothing in between, `*-down`/`*-up` steps
// otherwise, `uart-input` for console bytes, and a last `wait` up to the end
// of the run.
//
// With a limit, it keeps events up to that many bytes (an event's own size
// and its console bytes) and no later ones: the scenario then says so in a
// comment and ends where the first event it could not keep came, so that it
// still replays the run up to there.
class InputRecorder {
  public:
    void set_board_settings(const BoardSettings& settings) { settings_ = settings; }
    // The image the replay should run (absolute path or empty = the default).
    void set_image(const std::string& image_path) { image_ = image_path; }
    // The run started from a snapshot file, taken at virtual time `time`.
    void set_start_from(const std::string& snapshot_path, Picos time) {
        start_from_ = snapshot_path;
        start_time_ = time;
    }
    void set_limit(size_t bytes) { limit_ = bytes; }

    // Events must come in time order (an earlier time is recorded at the
    // last one's). False when the recorder is full and did not keep it.
    bool record(const InputEvent& event);
    const std::deque<InputEvent>& events() const { return events_; }
    size_t bytes() const { return bytes_; }
    // The time of the first event not kept, once the recorder is full.
    std::optional<Picos> full_at() const { return full_at_; }

    // The scenario text; `end` is the virtual time the run ended at, relative
    // paths are made relative to `file_dir`, the folder the file goes to
    // (empty: not known, as for a download; paths are then absolute).
    std::string to_yaml(const std::string& name, Picos end, const std::string& file_dir = "") const;
    // The parts of a scenario written as it grows: its head (name, image,
    // board settings; `steps:` not yet), one event as a step of its own (a
    // press as `*-down`), and a wait.
    std::string header_yaml(const std::string& name, const std::string& file_dir = "") const;
    static std::string step_yaml(const InputEvent& event);
    static std::string wait_yaml(Picos length);
    // Writes to_yaml() to `path`; false with `error` set if the file cannot be written.
    bool write(const std::string& path, const std::string& name, Picos end,
               std::string* error) const;

  private:
    BoardSettings settings_;
    std::string image_;
    std::string start_from_;
    Picos start_time_ = 0;
    std::deque<InputEvent> events_;  // no copy of them all as it grows
    size_t bytes_ = 0;
    size_t limit_ = SIZE_MAX;
    std::optional<Picos> full_at_;
};

}  // namespace nerk
