// What the debugging tools cost a ride from power-on when they are off or
// idle: the scenario tests/data/debug/first_pulses.yaml (calibration, the
// settings typed in, the wheel's first pulses; about 11 s of virtual time)
// on a board with nothing attached, with a trace whose window lies after the
// ride (attached, never on), and with the GDB stub listening and every
// --stop-on armed. Runs alternate, kRuns of each; prints medians of the wall
// time and their ratios to the bare board. Against another build (main), run
// its s3cev40-sim on the same scenario the same way.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "debug/debug_tools.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"
#include "scratch_dir.h"

namespace {

using Wall = std::chrono::steady_clock;
constexpr int kRuns = 7;
const std::string kRide = std::string(NERK_REPO) + "/tests/data/debug/first_pulses.yaml";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One ride, with the tools `options` asks for; its wall time.
double ride(const nerk::Scenario& scenario, const nerk::DebugOptions& options) {
    nerk::Board board;
    board.diag().set_stream(nullptr);
    board.load_elf(NERK_FIRMWARE_ELF);
    board.load_backgrounds(NERK_ASSETS_DIR);
    std::unique_ptr<nerk::DebugTools> tools;
    std::string why;
    if (options.any() && !(tools = nerk::DebugTools::attach(board, options, &why))) {
        std::fprintf(stderr, "debug_overhead: %s\n", why.c_str());
        std::exit(1);
    }
    nerk::RunnerOptions runner_options;
    runner_options.out_dir = nerk::bench::scratch_dir("debug_overhead");
    nerk::ScenarioRunner runner(board, scenario, runner_options);
    const auto start = Wall::now();
    const nerk::ScenarioOutcome outcome = runner.run();
    const double wall = std::chrono::duration<double>(Wall::now() - start).count();
    if (!outcome.passed) {
        std::fprintf(stderr, "debug_overhead: %s\n", outcome.summary().c_str());
        std::exit(1);
    }
    return wall;
}

}  // namespace

int main() {
    nerk::ScenarioError error;
    const auto scenario = nerk::load_scenario_file(kRide, &error);
    if (!scenario) {
        std::fprintf(stderr, "debug_overhead: %s\n", error.what().c_str());
        return 1;
    }
    nerk::DebugOptions bare;
    nerk::DebugOptions trace_idle;
    trace_idle.trace_file = "/dev/null";
    std::string why;
    nerk::parse_trace_selection("insn,irq,exception,io", trace_idle.trace, why);
    trace_idle.trace_from = nerk::ms(60'000);  // after the ride
    nerk::DebugOptions armed;
    armed.gdb_port = 0;
    armed.stop_on = (1u << nerk::kFaultKinds) - 1;

    const struct {
        const char* name;
        nerk::DebugOptions options;
    } cases[] = {{"nothing attached", bare},
                 {"trace attached, its window after the ride", trace_idle},
                 {"gdb stub listening, every --stop-on armed", armed}};
    std::vector<std::vector<double>> walls(std::size(cases));
    for (int run = 0; run < kRuns; ++run)
        for (size_t c = 0; c < std::size(cases); ++c)
            walls[c].push_back(ride(*scenario, cases[c].options));
    const double base = median(walls[0]);
    std::printf("ride from power-on (%s), median of %d runs each, alternating:\n", kRide.c_str(),
                kRuns);
    for (size_t c = 0; c < std::size(cases); ++c)
        std::printf("  %-44s %.3f s wall  %.3f of the bare board\n", cases[c].name,
                    median(walls[c]), median(walls[c]) / base);
    return 0;
}
