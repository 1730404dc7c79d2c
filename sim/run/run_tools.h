// The tools a run from the command line takes along: the profile, the
// coverage and the waveforms (BoardTools), and the debugger's when asked for
// (DebugTools). The plain run and the scenario runner attach them after
// loading the board and finish them when the run is done.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "debug/debug_tools.h"
#include "debug/semihosting.h"
#include "profile/board_tools.h"

namespace nerk {

struct RunTools {
    std::unique_ptr<BoardTools> board;
    std::unique_ptr<DebugTools> debug;
    std::unique_ptr<Semihosting> semihosting;

    // Attached to `b`, which runs `image`; false with one line in *why.
    bool attach(Board& b, const std::string& image, const ToolOptions& tools,
                const DebugOptions& debug_options, std::string* why) {
        board = BoardTools::attach(b, image, tools, why);
        if (!board) return false;
        return !debug_options.any() || (debug = DebugTools::attach(b, debug_options, why));
    }

    // At the run's end, `status` its exit status so far: every output
    // written, and the status as the image's semihosting exit or a fault
    // the debugger's tools stopped on makes it. A line in `errors` for each
    // output that could not be written.
    void finish(int* status, std::vector<std::string>* errors) {
        std::string why;
        if (!board->finish(&why)) errors->push_back(why);
        if (semihosting && semihosting->exit_status()) *status = *semihosting->exit_status();
        if (!debug) return;
        *status = debug->exit_status(*status);
        if (!debug->finish(*status, &why)) errors->push_back(why);
    }
};

}  // namespace nerk
