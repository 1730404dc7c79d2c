// The interactive board in the browser: serves the board's page on a local
// address and runs the firmware paced to the wall clock until interrupted.
#pragma once

#include <string>

#include "debug/debug_options.h"
#include "run/board_setup.h"

namespace nerk {

struct WebOptions {
    BoardFiles files;
    std::string bind = "127.0.0.1";
    int port = 8040;
    bool open_browser = false;
    DebugOptions debug;  // --gdb, --stop-on, --trace
};

// Runs until SIGINT/SIGTERM; returns the process exit code (non-zero with one
// message on stderr when the image cannot be loaded or the port is taken).
int run_web_ui(const WebOptions& options);

}  // namespace nerk
