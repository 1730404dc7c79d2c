// What the explorer holds the firmware to while a session runs, each finding
// named by its kind:
//   hang        the main loop has not passed for kHangBound while no dialogue
//               waits for the rider
//   stack       a mode's stack pointer outside the stack the boot monitor gave it
//   code-write  a write into the image's code or constant data
//   speed       a speed shown (current or maximum) above the true speed of the
//               fastest index the emulator has had, from its own table
//   distance    the distance going down without a reset
//   chronometer the chronometer's reading going backwards while it runs
//   background  a page shown without its background after a page change
//   lost-key    a command key (reset, start/stop, configuration) that reaches
//               neither its command nor `tecla`
// The faults --stop-on names (abort, undefined, unhandled, fatal, watchdog)
// come from the debugging tools; the explorer names them the same way.
//
// Each oracle reads the firmware by its symbols; one whose symbols the image
// lacks is not in force (enabled() lists those that are). Where the
// firmware's intended behaviour would trip an oracle, the oracle knows that
// behaviour: the reason is written where it is taught.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "scenario/input_events.h"
#include "scenario/scenario.h"

namespace nerk::explore {

constexpr Picos kHangBound = 2 * kPicosPerSecond;

struct Finding {
    std::string kind;       // "hang", "fatal", ...
    std::string what;       // one line for a reader
    std::string signature;  // tells this finding from others of its kind
    Picos at = 0;           // virtual time it was seen
    // The scenario step that fails on replay where a check can say it (a
    // variable out of bounds); otherwise the replay ends with a wait past `at`.
    std::optional<Check> check;
};

class Oracles final : public CpuObserver {
  public:
    // Reads the board's image (and `image_path` for its sections). What it
    // hears of slows the core down nowhere else: code hooks at the
    // addresses it must know of, write hooks on `tecla` and the read-only part.
    Oracles(Board& board, const std::string& image_path);
    ~Oracles() override;
    Oracles(const Oracles&) = delete;
    Oracles& operator=(const Oracles&) = delete;

    std::vector<std::string> enabled() const;

    // A session starts now from a board that may have been restored:
    // `running` is true when the main loop is already running (a started
    // trip computer), false at power-on.
    void begin(Picos now, bool running);
    // An input the session applies now.
    void on_input(const InputEvent& event, Picos now);
    // After each slice of the run: the first finding, if any.
    std::optional<Finding> check(Picos now);
    // Passes of the main loop seen since begin() (for the tests).
    uint64_t passes() const { return passes_; }

    void on_code_hook(uint32_t pc) override;
    void on_write(uint32_t address, unsigned size, uint32_t value) override;
    void on_exception(CpuException e, uint32_t return_address, uint32_t vector) override;

  private:
    struct Var {
        uint32_t address = 0;
        bool present = false;
    };
    Var var(const char* name) const;
    uint32_t read(const Var& v, unsigned bytes) const;
    std::optional<Finding> stack_of(CpuMode mode, Picos now);
    std::optional<Finding> check_speed(Picos now);
    std::optional<Finding> check_distance(Picos now);
    std::optional<Finding> check_chronometer(Picos now);
    std::optional<Finding> check_background(Picos now);
    std::optional<Finding> check_lost_key(Picos now);
    std::optional<Finding> check_hang(Picos now);
    Finding found(const char* kind, std::string what, std::string signature, Picos now) const;

    Board& board_;
    // Hooked code.
    std::vector<uint32_t> loop_heads_;
    uint32_t configuration_ = 0, wallpaper_ = 0;
    uint32_t read_only_begin_ = 0, read_only_end_ = 0, image_end_ = 0;
    Var distancia_, velocidad_kh_, velocidad_max_, longitud_, ci_, cronometro_, crono_, pantalla_,
        tecla_;

    // Session state.
    Picos now_ = 0;  // of the last check (hooks fire within the next slice)
    bool running_ = false, in_dialogue_ = false;
    uint64_t passes_ = 0;
    Picos last_pass_ = 0;
    std::vector<int> keys_down_;
    Picos last_key_up_ = 0;
    uint32_t top_index_ = 0, top_longitud_ = 0;
    uint32_t last_distance_ = 0;
    bool reset_asked_ = false;  // a reset key given, or a configuration: the distance may go to 0
    uint64_t configurations_ = 0;
    std::optional<uint64_t> last_reading_;  // the chronometer's, in ticks, while it runs
    std::optional<uint64_t> dropped_from_;  // a reading below the last, confirmed next slice
    // Background: the page last seen and whether its picture was drawn since.
    uint32_t page_ = 0;
    std::optional<Picos> page_since_;
    uint64_t page_passes_ = 0;
    bool page_drawn_ = false;
    uint64_t wallpapers_ = 0, wallpapers_seen_ = 0;  // pictures drawn, and as of the last check
    // A command key in `tecla` that a store of 0 took away: its command
    // must show its effect by the next check.
    struct Cleared {
        int key = 0;
        uint32_t page = 0, crono = 0;
        uint64_t configurations = 0;
        Picos at = 0;
        std::string by;  // the code that stored the 0
        uint32_t distance = 0;
    };
    uint32_t tecla_value_ = 0;       // as the last store left it
    uint32_t crono_at_command_ = 0;  // crono when the command key came
    uint64_t configurations_at_command_ = 0;
    std::optional<Cleared> cleared_;
    std::optional<Finding> pending_;  // seen in a hook, reported at the next check
};

}  // namespace nerk::explore
