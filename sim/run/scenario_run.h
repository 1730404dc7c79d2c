// The scenario runner from the command line: `s3cev40-sim --scenario
// FILE.yaml [IMAGE.elf] [--out-dir DIR] [--record OUT.yaml] ...`.
#pragma once

#include <ostream>
#include <string>

#include "run/run_options.h"

namespace nerk {

// Runs options.scenarios: one file alone, else as a suite
// (scenario_suite.h). The exit status (core/exit_status.h): done when every
// step passed; failed for a step that failed, an image that does not load or
// an output that cannot be written; bad input for a malformed file (nothing
// has run then).
int run_scenario(const RunOptions& options);

struct ScenarioResult {
    int status = 0;
    std::string name;         // the scenario's, once its file is read
    bool ran = false;         // its steps ran (a failure is then a step's)
    std::string failure;      // the report, or the one line why it could not run
    std::string failure_png;  // the picture at the failure, if any
};

// Runs `file` (an empty image: the file's `image:`, else the build's
// firmware): its outcome to `out`, the model's diagnostics and the errors
// to `err`.
ScenarioResult run_scenario_file(const RunOptions& options, const std::string& file,
                                 std::ostream& out, std::ostream& err);

}  // namespace nerk
