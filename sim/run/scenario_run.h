// The scenario runner from the command line: `s3cev40-sim --scenario
// FILE.yaml [IMAGE.elf] [--out-dir DIR] [--record OUT.yaml] ...`.
#pragma once

#include "run/run_options.h"

namespace nerk {

// Runs options.scenario (an empty image: the file's `image:`, else the
// build's firmware) and prints its outcome on standard output. The exit
// status (core/exit_status.h): done when every step passed; failed for a
// step that failed, an image that does not load or an output that cannot be
// written; bad input for a malformed file (nothing has run then).
int run_scenario(const RunOptions& options);

}  // namespace nerk
