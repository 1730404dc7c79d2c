/*
 * Runs scenario files and turns their outcomes into exit statuses. run_scenario expands the
 * arguments into files, then runs a lone file directly or hands the list to the suite.
 * run_scenario_file does one file: it loads the scenario and a board of its own, makes the checks
 * that can fail early, attaches the tools, runs the steps and completes the outputs. Its messages
 * go to the two streams it is given, so the caller chooses where they end up.
 */
#include "run/scenario_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "board/board.h"
#include "core/exit_status.h"
#include "core/output_file.h"
#include "devices/uart.h"
#include "profile/timeline.h"
#include "run/board_setup.h"
#include "run/run_stats.h"
#include "run/run_tools.h"
#include "run/scenario_suite.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"

namespace nerk {

namespace fs = std::filesystem;

namespace {

// Where screenshots go when no --out-dir is given: beside the scenario, or
// a folder of the user's own in the temporary folder if that cannot be
// written (another user's would not be writable).
std::string default_out_dir(const std::string& scenario_file) {
    // Made absolute first, because a bare file name has no parent path; it then gives the current
    // folder.
    const fs::path dir = fs::absolute(fs::path(scenario_file)).parent_path();
    // Creating a file in a folder takes both write and search permission.
    if (::access(dir.c_str(), W_OK | X_OK) == 0) return dir.string();
    std::error_code ec;
    return (fs::temp_directory_path(ec) / ("s3cev40-scenarios-" + std::to_string(::getuid())))
        .string();
}

}  // namespace

ScenarioResult run_scenario_file(const RunOptions& options, const std::string& file,
                                 std::ostream& out, std::ostream& err) {
    ScenarioResult result;
    // Reports the problem and records it in the result as well. `ran` is left as it was, which
    // sets a scenario that could not start apart from one that ran and failed.
    auto fail = [&](const std::string& message, ExitStatus status) {
        err << "s3cev40-sim: " << message << "\n";
        result.status = status;
        result.failure = message;
        return result;
    };
    ScenarioError error;
    const auto scenario = load_scenario_file(file, &error);
    if (!scenario) return fail(error.what(), kExitBadInput);
    result.name = scenario->name;

    // The command line's image first, then the file's, then the build's firmware.
    BoardFiles files = options.files;
    if (files.image.empty()) files.image = scenario->image;
    // The same for where the run starts: a snapshot, else power-on.
    if (files.snapshot.empty()) files.snapshot = scenario->start_from;
    std::string load_error;
    std::optional<LoadedBoard> loaded = load_board(files, &load_error);
    if (!loaded) return fail(load_error, kExitFailed);
    Board& board = *loaded->board;
    if (files.log_file.empty()) board.diag().set_stream(&err);
    const std::string& image = loaded->image;
    // Applied before the recorder, the tools and the runner are set up, so they start from the
    // board with the scenario's settings in place.
    apply(board, scenario->board);

    RunnerOptions runner_options;
    runner_options.out_dir = options.out_dir.empty() ? default_out_dir(file) : options.out_dir;
    // Given the settings, the image and any snapshot with its clock time, so that the recording
    // starts from the same state as this run. The paths are made absolute so that it can be
    // replayed from another folder.
    InputRecorder recorder;
    if (!options.record.empty()) {
        recorder.set_board_settings(scenario->board);
        recorder.set_image(fs::absolute(image).string());
        if (!files.snapshot.empty())
            recorder.set_start_from(fs::absolute(files.snapshot).string(), board.clock().now());
        runner_options.recorder = &recorder;
    }
    // A temporary runner made just for this check. The one that runs is built further down, once
    // the timeline's callbacks are in the options.
    const auto missing = ScenarioRunner(board, *scenario, runner_options).missing_symbols();
    if (!missing.empty()) {
        // All the missing symbols are printed, while the result keeps the first as its one-line
        // failure.
        for (const ScenarioError& m : missing) err << "s3cev40-sim: " << m.what() << "\n";
        result.status = kExitBadInput;
        result.failure = missing.front().what();
        return result;
    }
    // Last of the checks, so that a bad file or image leaves no folder behind.
    const std::string out_dir_problem = prepare_out_dir(runner_options.out_dir);
    if (!out_dir_problem.empty())
        return fail(
            "cannot write to the output folder " + runner_options.out_dir + ": " + out_dir_problem,
            kExitFailed);
    std::string why;
    if (!options.record.empty() && !can_write_at_end(options.record, &why))
        return fail(why, kExitFailed);
    OutputFile console;
    if (!options.uart_out.empty() && !open_console_file(board, options.uart_out, console, &why))
        return fail(why, kExitFailed);
    RunTools tools;
    if (!tools.attach(board, image, options.tools, options.debug, &load_error))
        return fail(load_error, kExitFailed);
    // Null when no timeline is being kept, and then the callbacks stay unset. Otherwise they mark
    // steps and inputs as instants on it. The pointer belongs to `tools`, which lives until this
    // function returns.
    if (Timeline* timeline = tools.board->timeline()) {
        runner_options.on_step = [timeline](const Step& s) {
            timeline->instant("scenario", s.keyword + " (line " + std::to_string(s.line) + ")");
        };
        runner_options.on_input = [timeline](const InputEvent& e) {
            timeline->instant("inputs", describe(e));
        };
    }
    ScenarioRunner runner(board, *scenario, runner_options);
    // Taken after loading and setup, so that the figures and the wall time cover the steps alone.
    const RunStart stats_start(board);
    const auto wall_start = std::chrono::steady_clock::now();
    const ScenarioOutcome outcome = runner.run();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
    result.ran = true;
    result.failure = outcome.failure;
    result.failure_png = outcome.failure_png;

    // Every output completed before the outcome is told, so that a line
    // saying which one failed comes after it, last.
    int status = outcome.passed ? kExitDone : kExitFailed;
    std::vector<std::string> output_errors;
    // Can replace the pass or fail status with one from the debugger's tools or from semihosting;
    // the output errors are weighed in after that.
    tools.finish(&status, &output_errors);
    if (!options.record.empty() &&
        !recorder.write(options.record, scenario->name, outcome.end, &why))
        output_errors.push_back(why);
    if (console.is_open() && !console.commit(&why)) output_errors.push_back(why);
    if (!finish_log(board, loaded->log, &why)) output_errors.push_back(why);
    out << outcome.summary() << std::endl;
    if (options.stats) print_stats(err, board, stats_start, wall.count());
    for (const std::string& error : output_errors) err << "s3cev40-sim: " << error << "\n";
    // An output that failed turns a pass into a failure, but a status already numbered above
    // kExitFailed is kept.
    if (!output_errors.empty()) status = std::max<int>(status, kExitFailed);
    result.status = status;
    return result;
}

int run_scenario(const RunOptions& options) {
    std::vector<std::string> files;
    std::string why;
    if (!scenario_files(options.scenarios, &files, &why)) {
        std::cerr << "s3cev40-sim: " << why << "\n";
        return kExitBadInput;
    }
    // True when the single argument is itself the file. A folder holding one scenario expands to a
    // path that differs from the argument, so it runs as a suite.
    const bool one = files.size() == 1 && options.scenarios.size() == 1 &&
                     options.scenarios.front() == files.front();
    // A report, a shard or a job count is the suite's business, so asking for one sends even a
    // single file there.
    if (one && options.junit.empty() && !options.shard && !options.jobs)
        return run_scenario_file(options, files.front(), std::cout, std::cerr).status;
    return run_scenario_suite(options, files);
}

}  // namespace nerk
