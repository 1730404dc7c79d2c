// s3cev40-sim's command line: every option declared once, in one table
// (command_line.cpp), from which the parsing, the checks of which way of
// running an option goes with, and --help all come.
#pragma once

#include <string>

#include "run/run_options.h"

namespace nerk::cli {

// The ways of running; an option says which of them it goes with.
enum Way : unsigned {
    kPlain = 1,      // the image on the board, paced or to a time
    kScenario = 2,   // --scenario FILE
    kBoardPage = 4,  // --ui
    kEveryWay = kPlain | kScenario | kBoardPage,
};

// What the command line asks for: the way of running and the run's options.
struct CommandLine : RunOptions {
    Way way = kPlain;
    bool ui = false;
};

enum class Parse { Run, Help, Bad };

// Parse::Bad leaves the one line to print in `error`.
Parse parse(int argc, const char* const* argv, CommandLine& out, std::string& error);

// The --help text.
std::string usage();

}  // namespace nerk::cli
