// What the debugging tools cost a ride from power-on when they are off or
// idle: the scenario tests/data/debug/first_pulses.yaml (calibration, the
// settings typed in, the wheel's first pulses; about 11 s of virtual time)
// on a board with nothing attached, with a trace whose window lies after the
// ride (attached, never on), and with the GDB stub listening and every
// --stop-on armed. Runs alternate, kRuns of each; prints medians of the wall
// time and their ratios to the bare board. Against another build (main), run
// its s3cev40-sim on the same scenario the same way.
//
// Then the history a debugger's session keeps for going back, driven as
// the stub drives it (its bs and bc packets call the same History
// methods): the ride of tests/data/debug/ride.yaml (about 51 s) with the
// history kept against the bare ride, alternating; on the ride of
// first_pulses.yaml run on to 70 s, reverse-stepi from points anywhere in
// the last minute and reverse-continue to the write of `longitud` (typed in
// the settings) from 30 s after it; and the history's memory after an hour
// of riding (the wheel pulses on). `debug_overhead SECONDS` rides that long
// instead of an hour.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/durations.h"
#include "debug/debug_tools.h"
#include "debug/history.h"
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

const std::string kLongRide = std::string(NERK_REPO) + "/tests/data/debug/ride.yaml";

// What DebugTools does for the history while a debugger is attached.
class HistoryKeeper : public nerk::RunSupervisor {
  public:
    explicit HistoryKeeper(nerk::Board& board) : history(board, this) {
        board.set_supervisor(this);
        history.start();
        history.arm();
    }
    std::optional<nerk::RunResult> on_debug_stop() override {
        history.on_position();
        history.arm();
        return std::nullopt;
    }
    void on_run_start() override { history.on_run_start(); }
    nerk::History history;
};

struct RideBoard {
    nerk::Board board;
    RideBoard() {
        board.diag().set_stream(nullptr);
        board.load_elf(NERK_FIRMWARE_ELF);
        board.load_backgrounds(NERK_ASSETS_DIR);
    }
};

void run_scenario(nerk::Board& board, const nerk::Scenario& scenario) {
    nerk::RunnerOptions runner_options;
    runner_options.out_dir = nerk::bench::scratch_dir("debug_overhead");
    nerk::ScenarioRunner runner(board, scenario, runner_options);
    const nerk::ScenarioOutcome outcome = runner.run();
    if (!outcome.passed) {
        std::fprintf(stderr, "debug_overhead: %s\n", outcome.summary().c_str());
        std::exit(1);
    }
}

double ride_with_history(const nerk::Scenario& scenario, bool keep) {
    RideBoard b;
    std::unique_ptr<HistoryKeeper> keeper;
    if (keep) keeper = std::make_unique<HistoryKeeper>(b.board);
    const auto start = Wall::now();
    run_scenario(b.board, scenario);
    return std::chrono::duration<double>(Wall::now() - start).count();
}

template <typename F>
double timed(F f) {
    const auto start = Wall::now();
    f();
    return std::chrono::duration<double>(Wall::now() - start).count();
}

void history_figures(const nerk::Scenario& long_ride, const nerk::Scenario& first_pulses,
                     double hour) {
    std::vector<double> bare, kept;
    for (int run = 0; run < kRuns; ++run) {
        bare.push_back(ride_with_history(long_ride, false));
        kept.push_back(ride_with_history(long_ride, true));
    }
    std::printf("ride of %s, median of %d runs each, alternating:\n", kLongRide.c_str(), kRuns);
    std::printf("  %-44s %.3f s wall\n", "bare", median(bare));
    std::printf("  %-44s %.3f s wall  %.3f of the bare ride\n", "history kept (a debugger's)",
                median(kept), median(kept) / median(bare));

    RideBoard b;
    nerk::Board& board = b.board;
    nerk::Cpu& cpu = board.cpu();
    HistoryKeeper keeper(board);
    nerk::History& history = keeper.history;
    run_scenario(board, first_pulses);
    board.run_until(nerk::ms(70'000));
    const uint64_t end = cpu.cycles();
    const uint64_t minute = board.clock().picos_to_cycles(nerk::ms(60'000));
    std::mt19937_64 random(1);
    // reverse-stepi from 25 points of the minute before `last`.
    auto steps_back = [&](uint64_t last, const char* when) {
        std::vector<double> steps;
        for (int i = 0; i < 25; ++i) {
            history.go_to(last - random() % minute);
            steps.push_back(timed([&] { history.step_back({}); }));
        }
        std::printf(
            "reverse-stepi from 25 points of the last minute (%s): median %.1f ms, "
            "worst %.1f ms\n",
            when, 1e3 * median(steps), 1e3 * *std::max_element(steps.begin(), steps.end()));
    };
    steps_back(end, "ride to 70 s");

    const auto longitud = board.symbols().find("longitud");
    if (!longitud) {
        std::fprintf(stderr, "debug_overhead: no longitud in the image\n");
        std::exit(1);
    }
    const std::vector<nerk::History::Watched> watch = {
        {longitud->address, 4, nerk::WatchKind::Write}};
    // The write is in the settings dialogue; from 30 s after it, back to it.
    const auto no_breakpoint = [](uint32_t) { return false; };
    auto back_to_the_write = [&] {
        for (const auto& w : watch) cpu.set_watchpoint(w.address, w.length, w.kind, true);
        history.continue_back(watch, no_breakpoint);
        for (const auto& w : watch) cpu.set_watchpoint(w.address, w.length, w.kind, false);
    };
    history.go_to(end);
    back_to_the_write();
    const uint64_t write = cpu.cycles();
    const nerk::Picos written = board.clock().now();
    std::vector<double> backs;
    for (int i = 0; i < 5; ++i) {
        history.go_to(write + board.clock().picos_to_cycles(nerk::ms(30'000)));
        backs.push_back(timed(back_to_the_write));
        if (cpu.cycles() != write) {
            std::fprintf(stderr, "debug_overhead: reverse-continue missed the write\n");
            std::exit(1);
        }
    }
    std::printf("reverse-continue to the write of longitud at %.3f s, 30 s back: median %.2f s\n",
                nerk::to_seconds(written), median(backs));

    history.go_to(end);
    history.arm();  // as the stub does when the core goes on
    const auto ride_start = Wall::now();
    board.run_until(board.clock().now() + static_cast<nerk::Picos>(hour * 1e12));
    std::printf(
        "history after %.0f s more of riding (%.0f s wall): %zu snapshots, %.1f MiB "
        "(budget %zu MiB), from %.3f s\n",
        hour, std::chrono::duration<double>(Wall::now() - ride_start).count(), history.snapshots(),
        static_cast<double>(history.bytes()) / (1 << 20), history.budget() >> 20,
        nerk::to_seconds(history.oldest()));
    steps_back(cpu.cycles(), "after that hour");
}

}  // namespace

int main(int argc, char** argv) {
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

    const auto long_ride = nerk::load_scenario_file(kLongRide, &error);
    if (!long_ride) {
        std::fprintf(stderr, "debug_overhead: %s\n", error.what().c_str());
        return 1;
    }
    history_figures(*long_ride, *scenario, argc > 1 ? std::atof(argv[1]) : 3600.0);
    return 0;
}
