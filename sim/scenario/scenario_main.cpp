#include "scenario/scenario_main.h"

#include <iostream>

namespace nerk {

int run_scenario_cli(const ScenarioCliOptions& options) {
    std::cerr << "s3cev40-sim: the scenario runner is not built yet (" << options.scenario_file << ")\n";
    return 2;
}

}  // namespace nerk
