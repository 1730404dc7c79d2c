/*
 * Runs one scenario for the command line and turns the result into an exit status: 0 when it
 * passed, 1 when it did not, 2 when it could not start or an output could not be written. The
 * scenario is parsed before a board is built, so a malformed file costs nothing more. The
 * firmware, backgrounds and board settings then go into the board, and the runner looks for
 * missing symbols before it runs. The recording and the console transcript are written after the
 * run, whether it passed or not.
 */
#include "scenario/scenario_main.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "board/board.h"
#include "devices/uart.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"

namespace nerk {

namespace fs = std::filesystem;

namespace {

// Where screenshots go when no --out-dir is given: beside the scenario, or
// the temporary folder if that cannot be written.
std::string default_out_dir(const std::string& scenario_file) {
    // Made absolute first, because a bare name such as `ride.yaml` has an empty parent path.
    const fs::path dir = fs::absolute(fs::path(scenario_file)).parent_path();
    std::error_code ec;
    const auto perms = fs::status(dir, ec).permissions();
    if (!ec && (perms & fs::perms::owner_write) != fs::perms::none) return dir.string();
    return (fs::temp_directory_path(ec) / "s3cev40-scenarios").string();
}

int usage_error(const std::string& message) {
    std::cerr << "s3cev40-sim: " << message << "\n";
    return 2;
}

}  // namespace

int run_scenario_cli(const ScenarioCliOptions& options) {
    if (options.scenario_file.empty()) return usage_error("--scenario needs a file");
    ScenarioError error;
    const auto scenario = load_scenario_file(options.scenario_file, &error);
    if (!scenario) return usage_error(error.what());

    std::string image = options.image;
    if (image.empty()) image = scenario->image;
    if (image.empty()) image = NERK_FIRMWARE_ELF;

    // Declared before the board so that it is destroyed after it: the board's diagnostics hold a
    // plain pointer to this stream.
    std::unique_ptr<std::ofstream> log;
    std::unique_ptr<Board> board;
    try {
        board = options.rom.empty() ? std::make_unique<Board>() : std::make_unique<Board>(options.rom);
        if (!options.log_file.empty()) {
            log = std::make_unique<std::ofstream>(options.log_file, std::ios::trunc);
            if (!*log) return usage_error("cannot write the log file " + options.log_file);
            board->diag().set_stream(log.get());
        } else {
            board->diag().set_stream(&std::cerr);
        }
        board->load_elf(image);
        const std::string backgrounds =
            options.backgrounds_dir.empty() ? NERK_ASSETS_DIR : options.backgrounds_dir;
        // A LoadError rethrown from the inner handler reaches the outer one and ends the run with
        // 2.
        try {
            board->load_backgrounds(backgrounds);
        } catch (const LoadError& e) {
            // Without an explicit folder the run goes on without pictures.
            if (!options.backgrounds_dir.empty()) throw;
            std::cerr << "s3cev40-sim: warning: no page backgrounds: " << e.what() << "\n";
        }
    } catch (const LoadError& e) {
        return usage_error(e.what());
    }
    apply(*board, scenario->board);

    InputRecorder recorder;
    RunnerOptions runner_options;
    runner_options.out_dir =
        options.out_dir.empty() ? default_out_dir(options.scenario_file) : options.out_dir;
    if (!options.record_file.empty()) {
        recorder.set_board_settings(scenario->board);
        // Absolute, so that the recorded image does not depend on the folder the program was
        // started in.
        recorder.set_image(fs::absolute(image).string());
        runner_options.recorder = &recorder;
    }
    ScenarioRunner runner(*board, *scenario, runner_options);
    const auto missing = runner.missing_symbols();
    if (!missing.empty()) {
        for (const auto& m : missing)
            std::cerr << "s3cev40-sim: " << options.scenario_file << ": " << m << "\n";
        return 2;
    }

    const ScenarioOutcome outcome = runner.run();
    std::cout << outcome.summary() << std::endl;

    // Later failures raise the status with max: a failed scenario (1) whose recording cannot be
    // written ends as 2.
    int status = outcome.passed ? 0 : 1;
    if (!options.record_file.empty()) {
        std::string write_error;
        if (!recorder.write(options.record_file, scenario->name, outcome.end, &write_error)) {
            std::cerr << "s3cev40-sim: " << write_error << "\n";
            status = std::max(status, 2);
        }
    }
    if (!options.uart_out.empty()) {
        std::ofstream out(options.uart_out, std::ios::binary | std::ios::trunc);
        // Writing to a stream that did not open leaves it failed, so the test below reports that
        // case as well.
        out << board->uart0().transcript();
        if (!out) {
            std::cerr << "s3cev40-sim: cannot write the console transcript to " << options.uart_out
                      << "\n";
            status = std::max(status, 2);
        }
    }
    return status;
}

}  // namespace nerk
