// What the run tools cost: a ride from power-on (a scenario file, by default
// tests/scenarios/ride/speed_and_distance.yaml: start-up dialogues, every
// page, wheel speeds and resets, 45 s of virtual time) run on the board with
// no tool, with the cycle profile, with line coverage, with the waveform of
// every signal, with the timeline, and with the trace (interrupts,
// exceptions and register accesses all along; every instruction for 100 ms
// from 20 s) as text and compact, one after the other in rounds. Prints the
// median wall time of each, its ratio to the run with none, MIPS,
// virtual-to-wall and the size of what it wrote.
//
//   tools_bench [SCENARIO.yaml] [ROUNDS]      (default 3 rounds)
//   tools_bench --hour                        the timeline of bench/hour_ride.yaml
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "debug/debug_tools.h"
#include "profile/board_tools.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Wall = std::chrono::steady_clock;

struct Variant {
    const char* name;
    nerk::ToolOptions tools;
    nerk::DebugOptions debug;
    std::string output;  // what it writes, for its size
};

struct Run {
    double wall = 0, virtual_seconds = 0;
    uint64_t instructions = 0;
    uintmax_t bytes = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Run ride(const nerk::Scenario& scenario, const Variant& variant, const fs::path& out) {
    nerk::Board board;
    board.diag().set_stream(nullptr);
    board.load_elf(NERK_FIRMWARE_ELF);
    board.load_backgrounds(NERK_ASSETS_DIR);
    std::string error;
    auto attached = nerk::BoardTools::attach(board, NERK_FIRMWARE_ELF, variant.tools, &error);
    if (!attached) throw std::runtime_error(error);
    std::unique_ptr<nerk::DebugTools> debug;
    if (variant.debug.any() && !(debug = nerk::DebugTools::attach(board, variant.debug, &error)))
        throw std::runtime_error(error);
    nerk::RunnerOptions options;
    options.out_dir = out.string();
    nerk::ScenarioRunner runner(board, scenario, options);
    const auto start = Wall::now();
    const nerk::ScenarioOutcome outcome = runner.run();
    if (!attached->finish(&error)) throw std::runtime_error(error);
    if (debug && !debug->finish(0, &error)) throw std::runtime_error(error);
    Run r;
    r.wall = std::chrono::duration<double>(Wall::now() - start).count();
    if (!outcome.passed) throw std::runtime_error(outcome.failure);
    r.virtual_seconds = static_cast<double>(board.clock().now()) / nerk::kPicosPerSecond;
    r.instructions = board.cpu().instructions();
    if (!variant.output.empty()) r.bytes = fs::file_size(variant.output);
    return r;
}

std::string size_text(uintmax_t bytes) {
    char text[32];
    if (bytes == 0) return "";
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// An hour's ride with the timeline: its size, and what the timeline costs.
int hour() {
    const std::string file = std::string(NERK_SOURCE_DIR) + "/bench/hour_ride.yaml";
    nerk::ScenarioError error;
    const auto scenario = nerk::load_scenario_file(file, &error);
    if (!scenario) throw std::runtime_error(error.what());
    const fs::path out = nerk::bench::scratch_dir("tools_bench");
    Variant none{"no tool", {}, {}, ""}, timeline{"--timeline", {}, {}, ""};
    timeline.tools.timeline = timeline.output = (out / "hour.json").string();
    const Run bare = ride(*scenario, none, out), timed = ride(*scenario, timeline, out);
    std::printf("An hour's ride (%s), one round\n\n", file.c_str());
    std::printf("  no tool     %8.1f s wall\n", bare.wall);
    std::printf("  --timeline  %8.1f s wall (x %.2f), %s for %.0f s of virtual time\n", timed.wall,
                timed.wall / bare.wall, size_text(timed.bytes).c_str(), timed.virtual_seconds);
    fs::remove_all(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--hour") {
        try {
            return hour();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tools_bench: %s\n", e.what());
            return 1;
        }
    }
    const std::string file =
        argc > 1 ? argv[1]
                 : std::string(NERK_SOURCE_DIR) + "/tests/scenarios/ride/speed_and_distance.yaml";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    try {
        nerk::ScenarioError error;
        const auto scenario = nerk::load_scenario_file(file, &error);
        if (!scenario) throw std::runtime_error(error.what());
        const fs::path out = nerk::bench::scratch_dir("tools_bench");
        std::vector<Variant> variants(9);
        variants[0].name = "no tool";
        variants[1].name = "--profile";
        variants[1].tools.profile = variants[1].output = (out / "ride.folded").string();
        variants[2].name = "--coverage";
        variants[2].tools.coverage = variants[2].output = (out / "ride.info").string();
        variants[3].name = "--vcd (every signal)";
        variants[3].tools.vcd = variants[3].output = (out / "ride.vcd").string();
        variants[4].name = "--timeline";
        variants[4].tools.timeline = variants[4].output = (out / "ride.json").string();
        // The trace's default events all along, and every instruction for 100 ms.
        const char* traces[] = {"--trace (text)", "--trace (compact)", "--trace insn 100 ms (text)",
                                "--trace insn 100 ms (compact)"};
        for (int i = 0; i < 4; ++i) {
            Variant& v = variants[5 + i];
            v.name = traces[i];
            v.debug.trace_file = v.output = (out / ("trace" + std::to_string(i))).string();
            v.debug.trace_format = i % 2 ? nerk::TraceFormat::Compact : nerk::TraceFormat::Text;
            if (i < 2) {
                v.debug.trace.interrupts = v.debug.trace.exceptions = v.debug.trace.all_devices =
                    true;
            } else {
                v.debug.trace.instructions = true;
                v.debug.trace_from = nerk::ms(20000);
                v.debug.trace_until = nerk::ms(20100);
            }
        }

        std::vector<std::vector<Run>> runs(variants.size());
        for (int round = 0; round < rounds; ++round)
            for (size_t v = 0; v < variants.size(); ++v)
                runs[v].push_back(ride(*scenario, variants[v], out));

        std::printf("A ride from power-on: %s, %d rounds, medians\n\n", file.c_str(), rounds);
        std::printf("  %-30s %10s %9s %8s %13s %12s\n", "", "wall s", "x none", "MIPS",
                    "virtual/wall", "written");
        double none = 0;
        for (size_t v = 0; v < variants.size(); ++v) {
            std::vector<double> walls, mips;
            for (const Run& r : runs[v]) {
                walls.push_back(r.wall);
                mips.push_back(static_cast<double>(r.instructions) / r.wall / 1e6);
            }
            const double wall = median(walls);
            if (v == 0) none = wall;
            std::printf("  %-30s %10.3f %9.2f %8.1f %13.2f %12s\n", variants[v].name, wall,
                        wall / none, median(mips), runs[v].front().virtual_seconds / wall,
                        size_text(runs[v].front().bytes).c_str());
        }
        fs::remove_all(out);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tools_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
