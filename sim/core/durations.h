// Virtual time as text, every form of it in one place.
//
// Durations as scenario files and the command line write them: a number with
// a unit, `250ms`, `1.5s`, `2m`, `40us` (also `ns` and `ps`, which the
// recorder uses when an event falls between microseconds). Parsed exactly,
// without floating point, so a recorded time replays to the picosecond.
#pragma once

#include <optional>
#include <string>

#include "core/clock.h"

namespace nerk {

// Why a text is not a time.
enum class DurationProblem {
    Form,     // not a number with one of the units
    TooFine,  // finer than a picosecond
    TooLong,  // more picoseconds than the clock counts
};

// nullopt if `text` is not a time, with the reason in `problem` if given.
std::optional<Picos> parse_duration(const std::string& text, DurationProblem* problem = nullptr);

// The shortest exact form: "1.5s", "150ms", "2.000125s" becomes "2000.125ms".
std::string format_duration(Picos t);

// Seconds to the nanosecond, "0.000074375": traces, fault reports, the debugger.
std::string exact_seconds(Picos t);
// Seconds to the microsecond, trailing zeros dropped to one: "4.213", "45.0".
std::string short_seconds(Picos t);
// Seconds as a number, for figures (ratios, rates).
double to_seconds(Picos t);

}  // namespace nerk
