// The plain way of running: an image on the board, paced to the wall clock
// or as fast as the host allows up to a time, the console on the terminal.
#pragma once

#include "run/run_options.h"

namespace nerk {

// The exit status (core/exit_status.h): done when the time is reached or the
// run stopped; failed for a load error, an output that cannot be written or
// a model that cannot go on; a fault's that --stop-on names.
int run_plain(const RunOptions& options);

}  // namespace nerk
