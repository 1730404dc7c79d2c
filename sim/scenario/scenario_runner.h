// Runs a scenario on a board: steps in order, virtual time as fast as the
// host allows, inputs applied at the virtual times the steps give, checks on
// what the rider would see.
//
// Time: the runner keeps the scenario's own time (the sum of the waits,
// holds and gaps, and the moments the wait-* steps were satisfied) and runs
// the board up to it in slices that end on a fixed grid of kPollPeriod (and
// at the step times), so a run and the replay of its recording slice time
// alike. A wait-* step checks after every slice.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "devices/lcd_controller.h"
#include "loader/symbols.h"
#include "scenario/input_events.h"
#include "scenario/scenario.h"
#include "scenario/screen_text.h"

namespace nerk {

class Board;

constexpr Picos kPollPeriod = ms(1);

struct RunnerOptions {
    std::string out_dir = ".";          // screenshots and the failure picture
    InputRecorder* recorder = nullptr;  // gets every input applied
    // Told of each step as it starts and of each input as it is applied (a
    // timeline marks them).
    std::function<void(const Step&)> on_step = nullptr;
    std::function<void(const InputEvent&)> on_input = nullptr;
};

struct ScenarioOutcome {
    std::string name;
    bool passed = false;
    int steps_run = 0;
    Picos end = 0;                // the scenario's time at the end
    std::string failure;          // the report of the failing step (several lines)
    std::string failure_png;      // the picture saved at the failure, if any
    std::string summary() const;  // "PASS name (N steps, T s virtual)" or the failure
};

class ScenarioRunner {
  public:
    ScenarioRunner(Board& board, const Scenario& scenario, RunnerOptions options = {});
    ~ScenarioRunner();

    // What the scenario needs from the image that is missing (the `font`
    // symbol for text checks, the variables of expect-var, and the element
    // an index names within its variable), each at its step's line; empty
    // if all is there.
    std::vector<ScenarioError> missing_symbols() const;

    ScenarioOutcome run();

    // The panel as it shows now or, while the panel is off, what the
    // firmware's frame buffer holds (`from_buffer` says which; a check of
    // text counts only what the panel shows).
    const Frame& screen(bool* from_buffer) const;

  private:
    struct Failure {
        std::string reason;
    };
    struct CheckResult {
        bool ok = false;
        std::string reason;
    };

    void run_steps(const std::vector<Step>& steps, const std::string& context);
    void run_step(const Step& step);
    void advance_to(Picos target);
    bool advance_until(Picos deadline, const Check& check, CheckResult* last);
    // Applies the event now (its own time is ignored) and records it.
    void input(const InputEvent& event);
    void press_hold_release(const InputEvent& press, const InputEvent& release, Picos hold);
    CheckResult evaluate(const Check& check);
    std::string describe(const Check& check) const;
    const FontTable& font();
    // Where a picture named `path` (relative, no "..") goes in the output
    // folder, its folders made there; empty, with why, when a link would
    // take it outside the folder.
    std::string place_output(const std::string& path, std::string* why) const;

    Board& board_;
    const Scenario& scenario_;
    RunnerOptions options_;
    Picos now_ = 0;
    int steps_run_ = 0;
    std::unique_ptr<FontTable> font_;
    // What a dark panel's check reads instead: the frame buffer, found once.
    mutable Frame buffer_frame_;
    mutable std::vector<uint8_t> buffer_bytes_;  // the frame buffer buffer_frame_ shows
    mutable std::vector<uint8_t> buffer_read_;   // the frame buffer read now
    mutable uint64_t buffer_frame_count_ = 0;
    mutable std::optional<uint32_t> frame_buffer_;
    mutable bool frame_buffer_looked_up_ = false;
    // Golden pictures read so far (a wait-screen compares every slice);
    // emptied by every screenshot, which may overwrite one.
    std::map<std::string, Frame> goldens_;
    // The symbols of variable checks, found once: a wait looks every slice.
    std::map<std::string, std::optional<Symbol>, std::less<>> var_symbols_;
};

// A name fit for a file: "time entry at start-up" becomes "time-entry-at-start-up".
std::string file_slug(const std::string& name);

}  // namespace nerk
