// What the run tools cost: a ride from power-on (a scenario file, by default
// tests/scenarios/ride/speed_and_distance.yaml: start-up dialogues, every
// page, wheel speeds and resets, 45 s of virtual time) run on the board with
// no tool, with the cycle profile, with line coverage and with the waveform
// of every signal, one after the other in rounds. Prints the median wall
// time of each, its ratio to the run with none, MIPS and virtual-to-wall.
//
//   tools_bench [SCENARIO.yaml] [ROUNDS]      (default 3 rounds)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "profile/board_tools.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"

namespace {

namespace fs = std::filesystem;
using Wall = std::chrono::steady_clock;

struct Variant {
    const char* name;
    nerk::ToolOptions tools;
};

struct Run {
    double wall = 0, virtual_seconds = 0;
    uint64_t instructions = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Run ride(const nerk::Scenario& scenario, const nerk::ToolOptions& tools, const fs::path& out) {
    nerk::Board board;
    board.diag().set_stream(nullptr);
    board.load_elf(NERK_FIRMWARE_ELF);
    board.load_backgrounds(NERK_ASSETS_DIR);
    std::string error;
    auto attached = nerk::BoardTools::attach(board, NERK_FIRMWARE_ELF, tools, &error);
    if (!attached) throw std::runtime_error(error);
    nerk::RunnerOptions options;
    options.out_dir = out.string();
    nerk::ScenarioRunner runner(board, scenario, options);
    const auto start = Wall::now();
    const nerk::ScenarioOutcome outcome = runner.run();
    if (!attached->finish(&error)) throw std::runtime_error(error);
    Run r;
    r.wall = std::chrono::duration<double>(Wall::now() - start).count();
    if (!outcome.passed) throw std::runtime_error(outcome.failure);
    r.virtual_seconds = static_cast<double>(board.clock().now()) / nerk::kPicosPerSecond;
    r.instructions = board.cpu().instructions();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string file =
        argc > 1 ? argv[1]
                 : std::string(NERK_SOURCE_DIR) + "/tests/scenarios/ride/speed_and_distance.yaml";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    try {
        nerk::ScenarioError error;
        const auto scenario = nerk::load_scenario_file(file, &error);
        if (!scenario) throw std::runtime_error(error.what());
        const fs::path out = fs::temp_directory_path() / "nerk-tools-bench";
        fs::create_directories(out);
        std::vector<Variant> variants(4);
        variants[0].name = "no tool";
        variants[1].name = "--profile";
        variants[1].tools.profile = (out / "ride.folded").string();
        variants[2].name = "--coverage";
        variants[2].tools.coverage = (out / "ride.info").string();
        variants[3].name = "--vcd (every signal)";
        variants[3].tools.vcd = (out / "ride.vcd").string();

        std::vector<std::vector<Run>> runs(variants.size());
        for (int round = 0; round < rounds; ++round)
            for (size_t v = 0; v < variants.size(); ++v)
                runs[v].push_back(ride(*scenario, variants[v].tools, out));

        std::printf("A ride from power-on: %s, %d rounds, medians\n\n", file.c_str(), rounds);
        std::printf("  %-22s %10s %9s %8s %13s\n", "", "wall s", "x none", "MIPS", "virtual/wall");
        double none = 0;
        for (size_t v = 0; v < variants.size(); ++v) {
            std::vector<double> walls, mips;
            for (const Run& r : runs[v]) {
                walls.push_back(r.wall);
                mips.push_back(static_cast<double>(r.instructions) / r.wall / 1e6);
            }
            const double wall = median(walls);
            if (v == 0) none = wall;
            std::printf("  %-22s %10.3f %9.2f %8.1f %13.2f\n", variants[v].name, wall, wall / none,
                        median(mips), runs[v].front().virtual_seconds / wall);
        }
        fs::remove_all(out);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tools_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
