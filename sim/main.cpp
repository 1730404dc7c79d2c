// s3cev40-sim: runs an ARM image on the board model, a scenario, or the
// board page, as the command line says.
#include <iostream>

#include "cli/command_line.h"
#include "core/exit_status.h"
#include "run/board_page_run.h"
#include "run/describe_board.h"
#include "run/plain_run.h"
#include "run/scenario_run.h"

int main(int argc, char** argv) {
    nerk::cli::CommandLine c;
    std::string error;
    switch (nerk::cli::parse(argc, argv, c, error)) {
        case nerk::cli::Parse::Help:
            std::cout << nerk::cli::usage();
            return nerk::kExitDone;
        case nerk::cli::Parse::Bad:
            std::cerr << "s3cev40-sim: " << error << " (see --help)\n";
            return nerk::kExitBadInput;
        case nerk::cli::Parse::Run:
            break;
    }
    if (!c.svd.empty()) return nerk::describe_board(c);
    switch (c.way) {
        case nerk::cli::kScenario:
            return nerk::run_scenario(c);
        case nerk::cli::kBoardPage:
            return nerk::run_board_page(c);
        default:
            return nerk::run_plain(c);
    }
}
