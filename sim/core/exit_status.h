// The program's exit statuses: one table for every way of running (the
// plain run, the scenario, the board page). --help prints it, and README.md
// and docs/model.md say the same.
#pragma once

namespace nerk {

enum ExitStatus : int {
    kExitDone = 0,       // the run ended as asked
    kExitFailed = 1,     // the run could not be made, or did not end well
    kExitBadInput = 2,   // a bad command line or scenario file: nothing has run
    kExitFirstFault = 3  // 3 and on: the fault --stop-on names (debug/debug_options.h)
};

struct ExitStatusMeaning {
    ExitStatus status;
    const char* when;
};

// What each status but the faults' means, for --help.
inline constexpr ExitStatusMeaning kExitStatusMeanings[] = {
    {kExitDone,
     "the time is reached, Ctrl-C (the board page too), or every step of the scenario "
     "passed"},
    {kExitFailed,
     "an image, ROM, background or log that cannot be had, an output that cannot be written, "
     "a port in use, a scenario step that failed, or a model that cannot go on (one line says "
     "which)"},
    {kExitBadInput,
     "a bad command line, or a scenario file that is malformed or asks for what the image has "
     "not"},
};

}  // namespace nerk
