// The interactive board in the browser: serves the board's page on a local
// address and runs the firmware paced to the wall clock until interrupted.
#pragma once

#include "run/run_options.h"

namespace nerk {

// Runs until SIGINT/SIGTERM; the exit status (core/exit_status.h): done, or
// failed with one line on standard error when the image cannot be loaded or
// the port is taken.
int run_board_page(const RunOptions& options);

}  // namespace nerk
