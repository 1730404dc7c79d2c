// The plain way of running: an image on the board, paced to the wall clock
// or as fast as the host allows up to a time, the console on the terminal.
#pragma once

#include <optional>
#include <string>

#include "core/clock.h"
#include "debug/debug_options.h"
#include "profile/board_tools.h"
#include "run/board_setup.h"

namespace nerk {

struct PlainRunOptions {
    BoardFiles files;
    std::optional<Picos> until;  // none: paced until Ctrl-C
    bool realtime = false;       // paced also with `until`
    bool stats = false;
    std::string uart_out, uart_in, screenshot;
    ToolOptions tools;
    DebugOptions debug;  // --gdb, --stop-on, --trace
};

// The exit status: 0 time reached or stopped, 1 a load error, an output that
// cannot be written or a model that cannot go on.
int run_plain(const PlainRunOptions& options);

}  // namespace nerk
