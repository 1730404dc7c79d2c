// A scenario: the steps that work the board as a rider would and the checks
// of what the rider would see, as read from a YAML file (see
// docs/scenarios.md for the format). Every step keeps its line in the file
// for the messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "devices/push_buttons.h"
#include "scenario/input_events.h"

namespace nerk {

// What an `expect-*` step checks once and a `wait-*` step waits for.
struct Check {
    enum class Kind { Uart, NoUart, Text, NoText, Led, Var, Screen };
    Kind kind = Kind::Uart;
    std::string text;            // Uart, NoUart, Text, NoText: bytes (Latin-1)
    int x = 0, y = 0, size = 1;  // Text, NoText: top-left pixel of the first cell
    Button led = Button::Left;   // Led: left or right
    bool on = true;              // Led
    std::string var;             // Var: symbol name
    // Var: the value must equal `equals`, or (`compare`) be at most or at
    // least it, as an unsigned number of its width.
    enum class Compare { Equals, AtMost, AtLeast };
    Compare compare = Compare::Equals;
    int64_t equals = 0;
    int bytes = 0;     // Var: 1, 2 or 4; 0 = the symbol's size (4 if not 1 or 2)
    int index = 0;     // Var: element of an array
    std::string path;  // Screen: the golden PNG (resolved)
};

struct Step {
    enum class Kind {
        Wait,       // duration
        Expect,     // check
        WaitFor,    // check, timeout
        Key,        // key, hold
        KeyDown,    // key
        KeyUp,      // key
        Type,       // keys, hold, gap
        Touch,      // x, y, hold
        TouchDown,  // x, y
        TouchUp,
        Button,        // button, hold
        ButtonDown,    // button
        ButtonUp,      // button
        UartInput,     // bytes
        Screenshot,    // path
        SaveSnapshot,  // path
        Repeat,        // times, body
    };
    Kind kind = Kind::Wait;
    std::string keyword;  // as written: "wait-text", "key", ...
    int line = 0;         // 1-based line in the file

    Picos duration = 0;
    Picos hold = 0;
    Picos gap = 0;
    Picos timeout = 0;
    int key = 0;
    std::string keys;  // Type: key numbers 0..15, one a byte
    int x = 0, y = 0;
    nerk::Button button = nerk::Button::Left;
    std::string bytes;
    std::string path;
    Check check;
    int times = 0;
    std::vector<Step> body;
};

struct Scenario {
    std::string name;
    std::string file;        // the file it was read from (empty for a string)
    std::string image;       // resolved path, empty if the file names none
    std::string start_from;  // a snapshot file to start from (resolved); empty: power-on
    BoardSettings board;
    std::vector<Step> steps;
};

// Defaults of the format.
constexpr Picos kDefaultHold = ms(100);
constexpr Picos kDefaultTypeGap = ms(150);
constexpr Picos kDefaultTimeout = 10 * kPicosPerSecond;
// The longest a scenario may run (its waits, holds and timeouts added up),
// well inside what the clock counts.
constexpr Picos kMaxScenarioTime = 100ull * 24 * 3600 * kPicosPerSecond;
constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 240;

// A malformed file: where and why.
struct ScenarioError {
    std::string file;
    int line = 0;  // 1-based; 0 = the whole file
    std::string message;
    std::string what() const;  // "file:line: message"
};

// Reads a scenario; on a malformed file returns nullopt with `error` set.
// Relative paths in the file are taken relative to the file's folder.
std::optional<Scenario> load_scenario_file(const std::string& path, ScenarioError* error);
// The same from text, paths relative to `base_dir`.
std::optional<Scenario> parse_scenario(const std::string& text, const std::string& base_dir,
                                       const std::string& file_name, ScenarioError* error);

}  // namespace nerk
