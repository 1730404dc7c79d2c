// The interactive board in the browser: serves the board's page on a local
// address and runs the firmware paced to the wall clock until interrupted.
#pragma once

#include <string>

#include "cpu/cpu.h"
#include "debug/debug_options.h"

namespace nerk {

struct WebOptions {
    std::string image;            // firmware ELF
    std::string backgrounds_dir;  // the page backgrounds (BMP files)
    std::string log_file;         // model diagnostics, empty = stderr
    std::string rom;              // boot monitor ROM, empty = the build's
    CpuKind cpu = CpuKind::Arm7tdmi;
    std::string bind = "127.0.0.1";
    int port = 8040;
    bool open_browser = false;
    DebugOptions debug;  // --gdb, --stop-on, --trace
};

// Runs until SIGINT/SIGTERM; returns the process exit code (non-zero with one
// message on stderr when the image cannot be loaded or the port is taken).
int run_web_ui(const WebOptions& options);

}  // namespace nerk
