// s3cev40-sim: runs an ARM image on the board model, a scenario, or the
// board page, as the command line says.
#include <iostream>

#include "cli/command_line.h"
#include "run/board_page_run.h"
#include "run/plain_run.h"
#include "run/scenario_run.h"

int main(int argc, char** argv) {
    nerk::cli::CommandLine c;
    std::string error;
    switch (nerk::cli::parse(argc, argv, c, error)) {
        case nerk::cli::Parse::Help:
            std::cout << nerk::cli::usage();
            return 0;
        case nerk::cli::Parse::Bad:
            std::cerr << "s3cev40-sim: " << error << " (see --help)\n";
            return 2;
        case nerk::cli::Parse::Run:
            break;
    }
    switch (c.way) {
        case nerk::cli::kScenario: {
            nerk::ScenarioCliOptions s;
            s.scenario_file = c.scenario;
            s.files = c.files;
            s.out_dir = c.out_dir;
            s.record_file = c.record;
            s.uart_out = c.uart_out;
            s.tools = c.tools;
            s.debug = c.debug;
            return nerk::run_scenario_cli(s);
        }
        case nerk::cli::kBoardPage: {
            nerk::WebOptions w;
            w.files = c.files;
            w.bind = c.bind;
            w.port = c.port;
            w.open_browser = c.open;
            w.debug = c.debug;
            return nerk::run_web_ui(w);
        }
        default: {
            nerk::PlainRunOptions p;
            p.files = c.files;
            p.until = c.until;
            p.realtime = c.realtime;
            p.stats = c.stats;
            p.uart_out = c.uart_out;
            p.uart_in = c.uart_in;
            p.screenshot = c.screenshot;
            p.tools = c.tools;
            p.debug = c.debug;
            return nerk::run_plain(p);
        }
    }
}
