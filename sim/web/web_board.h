// What the board page needs from a board: run it, look at it, give it the
// rider's inputs. The page's session talks to the board only through this
// interface, from the model thread alone, so the session and the server can
// be tested on a small fake board without a CPU or firmware.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "devices/push_buttons.h"

namespace nerk {

// One input of the rider, already checked for range by the page protocol.
struct PageInput {
    enum class Kind { Key, Touch, Button, Serial };
    Kind kind = Kind::Key;
    bool down = true;              // key, touch, button: pressed or let go
    int key = 0;                   // 0..15
    int x = 0, y = 0;              // touch position, 0..319, 0..239
    Button button = Button::Left;  // push button
    std::string text;              // serial: bytes to type on the console
};

constexpr int kPanelWidth = 320;
constexpr int kPanelHeight = 240;

class WebBoard {
  public:
    virtual ~WebBoard() = default;

    virtual Picos now() const = 0;
    virtual void run_until(Picos t) = 0;

    // The LCD panel: refreshes shown so far, and the picture (grey levels
    // 0 white .. 15 black, row by row, kPanelWidth x kPanelHeight).
    virtual uint64_t frame_count() const = 0;
    virtual bool panel(std::vector<uint8_t>& grey) const = 0;  // false: panel off

    virtual bool led_lit(int led) const = 0;  // 0 left, 1 right
    virtual uint8_t segments() const = 0;     // the 7-segment latch (a 0 bit lights)
    // The last bytes UART0 sent (the board keeps a tail of them), and how
    // many it sent before those.
    virtual const std::string& console() const = 0;
    virtual uint64_t console_start() const { return 0; }

    // Applies `input` at the board's current virtual time (and records it
    // when recording).
    virtual void apply(const PageInput& input) = 0;

    // The text of `count` cells of the LCD from (x, y), in normal (1) or
    // double (2) size, read back with the firmware's font ('?' for a cell
    // that reads as no character).
    virtual std::string read_text(int x, int y, int size, int count) const = 0;

    // Recording of the applied inputs as a scenario replayable with
    // `--scenario`: start says where the recording is kept as it grows
    // (empty: in memory only), recording() is the scenario up to now, and
    // stop returns the whole scenario's YAML.
    virtual std::string start_recording() = 0;
    virtual std::string recording() const = 0;
    virtual std::string stop_recording() = 0;

    // The whole board as a snapshot file's bytes (empty, with one line in
    // *why, when it cannot be taken), and the board back as such bytes hold
    // it (false with one line in *why, the board then as it was). After a
    // load, now() is the snapshot's time and the inputs are recorded from it.
    virtual std::string save_snapshot(std::string* why) {
        *why = "this board keeps no snapshots";
        return {};
    }
    virtual bool load_snapshot(const std::string& bytes, std::string* why) {
        (void)bytes;
        *why = "this board keeps no snapshots";
        return false;
    }

    // Told true when a debugger halts the core inside run_until() and false
    // when it goes on (on the model thread).
    virtual void set_halt_listener(std::function<void(bool halted)> listener) { (void)listener; }
    // From any thread: the run under way returns soon, even from a halt for
    // the debugger (the session is stopping).
    virtual void interrupt() {}
};

}  // namespace nerk
