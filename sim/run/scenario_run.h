// The command line's entry into the scenario runner: `s3cev40-sim --scenario
// FILE.yaml [IMAGE.elf] [--out-dir DIR] [--record OUT.yaml] ...`.
#pragma once

#include <string>

#include "debug/debug_options.h"
#include "profile/board_tools.h"
#include "run/board_setup.h"

namespace nerk {

struct ScenarioCliOptions {
    std::string scenario_file;  // the YAML file to run (required)
    std::string out_dir;        // screenshots and failure pictures; empty: beside the scenario
    std::string record_file;    // if set, the run's inputs are written here as a scenario
    std::string uart_out;       // if set, the console transcript is written here at the end
    BoardFiles files;           // an empty image: the file's `image:`, else the build's firmware
    ToolOptions tools;          // profile, coverage, waveform
    DebugOptions debug;         // --gdb, --stop-on, --trace
};

// Runs the scenario and prints its outcome on standard output.
// Returns 0 when every step passed, 1 when a step failed, 2 for a malformed
// file or a bad option (nothing has run then).
int run_scenario_cli(const ScenarioCliOptions& options);

}  // namespace nerk
