// s3cev40-sim's command line: every option declared once, in one table
// (command_line.cpp), from which the parsing, the checks of which way of
// running an option goes with, and --help all come.
#pragma once

#include <optional>
#include <string>

#include "core/clock.h"
#include "debug/debug_options.h"
#include "profile/board_tools.h"
#include "run/board_setup.h"

namespace nerk::cli {

// The ways of running; an option says which of them it goes with.
enum Way : unsigned {
    kPlain = 1,      // the image on the board, paced or to a time
    kScenario = 2,   // --scenario FILE
    kBoardPage = 4,  // --ui
    kEveryWay = kPlain | kScenario | kBoardPage,
};

// What the command line asks for, every option's value in one place.
struct CommandLine {
    Way way = kPlain;
    BoardFiles files;  // the image, --rom, --backgrounds, --log, --cpu
    std::optional<Picos> until;
    bool realtime = false, stats = false;
    std::string uart_out, uart_in, screenshot;
    std::string scenario, out_dir, record;
    ToolOptions tools;  // --profile, --coverage, --vcd and its window
    bool ui = false, open = false;
    std::string bind = "127.0.0.1";
    int port = 8040;
    DebugOptions debug;  // --gdb, --stop-on, --trace and theirs
};

enum class Parse { Run, Help, Bad };

// Parse::Bad leaves the one line to print in `error`.
Parse parse(int argc, const char* const* argv, CommandLine& out, std::string& error);

// The --help text.
std::string usage();

}  // namespace nerk::cli
