// What a run is asked for, in every way of running: the command line fills
// one field an option (cli/command_line.cpp), and each way of running takes
// the fields that go with it. An option valid in every way is one field here.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "debug/debug_options.h"
#include "profile/board_tools.h"
#include "run/board_setup.h"

namespace nerk {

struct RunOptions {
    // Every way of running.
    BoardFiles files;      // the image, --rom, --backgrounds, --log, --cpu, --load-snapshot
    DebugOptions debug;    // --gdb, --stop-on, --trace and theirs
    std::string uart_out;  // the console to a file (a scenario's: its transcript at the end)
    // The plain run and the scenario.
    ToolOptions tools;  // --profile, --coverage, --vcd and its window
    // The plain run.
    std::optional<Picos> until;  // none: paced until Ctrl-C
    bool realtime = false;       // paced also with `until`
    bool stats = false;
    std::string uart_in, screenshot;
    std::string save_snapshot;     // the whole board to this file at `save_at`, or at the end
    std::optional<Picos> save_at;  // the virtual time of that snapshot
    bool semihosting = false;      // the image's semihosting calls served
    std::string semihosting_dir;   // the host files it may open: only inside it
    // The scenario.
    std::vector<std::string> scenarios;  // the YAML files to run, or folders of them
    std::string out_dir;  // screenshots and failure pictures (empty: beside the scenario); the
                          // page's recordings (empty: here)
    std::string record;   // if set, the run's inputs are written here as a scenario
    // A suite of scenarios (run/scenario_suite.h).
    std::optional<unsigned> jobs;                        // scenarios at once; none: one a core
    std::string junit;                                   // a JUnit XML report
    std::optional<std::pair<unsigned, unsigned>> shard;  // K of N, from 1
    // Describing the board instead of running it.
    std::string svd;  // the SVD file to write
    // The board page.
    std::string bind = "127.0.0.1";  // also the GDB stub's
    int port = 8040;
    std::vector<std::string> allowed_hosts;  // more names requests may give as their Host
    bool open_browser = false;
};

}  // namespace nerk
