// --svd: the board's description for debuggers (board/board_svd.h) written
// to a file, with nothing run.
#pragma once

#include "run/run_options.h"

namespace nerk {

// The exit status: done when the file is written whole, failed with one
// line when it cannot be.
int describe_board(const RunOptions& options);

}  // namespace nerk
