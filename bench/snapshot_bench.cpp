// What snapshots cost in the middle of a ride: each of the scenarios
// tests/data/debug/first_pulses.yaml (calibration, the settings typed in,
// the wheel's first pulses; about 11 s of virtual time) and
// tests/scenarios/ride/speed_and_distance.yaml (the pages drawn, the wheel
// at several speeds; about 45 s) is run once for its inputs, then replayed
// to its middle, where a snapshot is taken alone and
// on top of one taken 100 ms of virtual time before, restored in place and
// into a fresh board, and saved to a file and loaded back. Prints medians of
// kRuns, the memory each holds, the file's size, and the wall time of the
// ride from power-on to its middle that a restore saves.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/snapshot.h"
#include "board/snapshot_file.h"
#include "scenario/input_events.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"
#include "scratch_dir.h"

namespace {

using Wall = std::chrono::steady_clock;
constexpr int kRuns = 21;
// The debugger's ride (calibration, settings, the first pulses) and a
// whole ride (the pages drawn, the wheel turning at several speeds).
const std::string kRides[] = {
    std::string(NERK_REPO) + "/tests/data/debug/first_pulses.yaml",
    std::string(NERK_REPO) + "/tests/scenarios/ride/speed_and_distance.yaml"};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double millis(const std::function<void()>& work) {
    const auto start = Wall::now();
    work();
    return std::chrono::duration<double, std::milli>(Wall::now() - start).count();
}

double median_millis(const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) times.push_back(millis(work));
    return median(times);
}

void fail(const std::string& why) {
    std::fprintf(stderr, "snapshot_bench: %s\n", why.c_str());
    std::exit(1);
}

void load(nerk::Board& board) {
    board.diag().set_stream(nullptr);
    board.load_elf(NERK_FIRMWARE_ELF);
    board.load_backgrounds(NERK_ASSETS_DIR);
}

void replay(nerk::Board& board, const std::deque<nerk::InputEvent>& events, nerk::Picos from,
            nerk::Picos until) {
    auto run = [&board](nerk::Picos t) {
        const nerk::RunResult r = board.run_until(t);
        if (!r.ok()) fail(r.reason);
    };
    for (const nerk::InputEvent& e : events) {
        if (e.at < from) continue;
        if (e.at >= until) break;
        run(e.at);
        nerk::apply(board, e);
    }
    run(until);
}

void measure(const std::string& ride) {
    nerk::ScenarioError error;
    const auto scenario = nerk::load_scenario_file(ride, &error);
    if (!scenario) fail(error.what());
    nerk::InputRecorder recorder;
    nerk::Picos end = 0;
    {
        nerk::Board board;
        load(board);
        nerk::RunnerOptions options;
        options.out_dir = nerk::bench::scratch_dir("snapshot_bench");
        options.recorder = &recorder;
        const nerk::ScenarioOutcome outcome = nerk::ScenarioRunner(board, *scenario, options).run();
        if (!outcome.passed) fail(outcome.summary());
        end = board.clock().now();
    }
    const nerk::Picos middle = end / 2;
    const auto& events = recorder.events();

    nerk::Board board;
    load(board);
    const double boot = millis([&] { replay(board, events, 0, middle - nerk::ms(100)); });
    const nerk::Snapshot before = board.take_snapshot();
    replay(board, events, middle - nerk::ms(100), middle);

    nerk::Snapshot alone, on_base;
    const double take = median_millis([&] { alone = board.take_snapshot(); });
    const double take_on_base = median_millis([&] { on_base = board.take_snapshot(&before); });
    // In place, after the board has gone on (so that its memory differs).
    std::vector<double> restores;
    for (int i = 0; i < kRuns; ++i) {
        replay(board, events, middle, middle + nerk::ms(100));
        restores.push_back(millis([&] { board.restore_snapshot(alone); }));
    }
    std::vector<double> fresh_restores;
    for (int i = 0; i < 5; ++i) {
        nerk::Board fresh;
        load(fresh);
        fresh_restores.push_back(millis([&] { fresh.restore_snapshot(alone); }));
    }
    const nerk::Snapshot* chain[] = {&before, &on_base};

    // The file, in the scratch folder, removed at the end.
    const std::string path = nerk::bench::scratch_dir("snapshot_bench") + "/snapshot_bench-" +
                             std::to_string(::getpid()) + ".snap";
    std::string why;
    const double save = median_millis([&] {
        if (!nerk::save_snapshot_file(board, path, &why)) fail(why);
    });
    const auto file_size = std::filesystem::file_size(path);
    const double load = median_millis([&] {
        if (!nerk::load_snapshot_file(board, path, &why)) fail(why);
    });
    std::filesystem::remove(path);

    std::printf("snapshot in the middle of %s (%.3f s of virtual time; medians of %d)\n",
                ride.c_str(), static_cast<double>(middle) / nerk::kPicosPerSecond, kRuns);
    std::printf("  ride from power-on to the middle:      %8.2f ms\n", boot);
    std::printf("  take, alone:                           %8.3f ms, %zu KiB held\n", take,
                alone.bytes() / 1024);
    std::printf("  take, on one 100 ms before:            %8.3f ms, %zu KiB more\n", take_on_base,
                (nerk::distinct_bytes(chain) - before.bytes()) / 1024);
    std::printf("  restore in place, 100 ms on:           %8.3f ms\n", median(restores));
    std::printf("  restore into a fresh board:            %8.3f ms\n", median(fresh_restores));
    std::printf("  save to a file (take, compress, write): %7.3f ms, %ju bytes\n", save,
                static_cast<uintmax_t>(file_size));
    std::printf("  load from the file (read, check, restore): %4.3f ms\n", load);
}

}  // namespace

int main() {
    for (const std::string& ride : kRides) measure(ride);
    return 0;
}
