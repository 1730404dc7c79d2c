#include "run/scenario_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "board/board.h"
#include "devices/uart.h"
#include "run/board_setup.h"
#include "run/run_tools.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"

namespace nerk {

namespace fs = std::filesystem;

namespace {

// Where screenshots go when no --out-dir is given: beside the scenario, or
// the temporary folder if that cannot be written.
std::string default_out_dir(const std::string& scenario_file) {
    const fs::path dir = fs::absolute(fs::path(scenario_file)).parent_path();
    if (::access(dir.c_str(), W_OK | X_OK) == 0) return dir.string();
    std::error_code ec;
    return (fs::temp_directory_path(ec) / "s3cev40-scenarios").string();
}

// The output folder, made if need be; empty if it can take the run's
// pictures, else why not.
std::string prepare_out_dir(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return ec.message();
    if (!fs::is_directory(dir, ec)) return "not a folder";
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return "";
}

// A file written at the end of the run, tried now (without emptying it) so
// that a path that cannot be written stops the run before it starts.
bool can_write(const std::string& path) {
    return path.empty() || static_cast<bool>(std::ofstream(path, std::ios::app));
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

    // The command line's image first, then the file's, then the build's firmware.
    BoardFiles files = options.files;
    if (files.image.empty()) files.image = scenario->image;
    std::string load_error;
    std::optional<LoadedBoard> loaded = load_board(files, &load_error);
    if (!loaded) return usage_error(load_error);
    Board& board = *loaded->board;
    const std::string& image = loaded->image;
    apply(board, scenario->board);

    RunnerOptions runner_options;
    runner_options.out_dir =
        options.out_dir.empty() ? default_out_dir(options.scenario_file) : options.out_dir;
    InputRecorder recorder;
    if (!options.record_file.empty()) {
        recorder.set_board_settings(scenario->board);
        recorder.set_image(fs::absolute(image).string());
        runner_options.recorder = &recorder;
    }
    ScenarioRunner runner(board, *scenario, runner_options);
    const auto missing = runner.missing_symbols();
    if (!missing.empty()) {
        for (const ScenarioError& m : missing) std::cerr << "s3cev40-sim: " << m.what() << "\n";
        return 2;
    }
    // Last of the checks, so that a bad file or image leaves no folder behind.
    const std::string out_dir_problem = prepare_out_dir(runner_options.out_dir);
    if (!out_dir_problem.empty())
        return usage_error("cannot write to the output folder " + runner_options.out_dir + ": " +
                           out_dir_problem);
    if (!can_write(options.record_file))
        return usage_error("cannot write the recording to " + options.record_file);
    if (!can_write(options.uart_out))
        return usage_error("cannot write the console transcript to " + options.uart_out);
    RunTools tools;
    if (!tools.attach(board, image, options.tools, options.debug, &load_error))
        return usage_error(load_error);

    const ScenarioOutcome outcome = runner.run();
    std::cout << outcome.summary() << std::endl;

    int status = outcome.passed ? 0 : 1;
    std::vector<std::string> tool_errors;
    tools.finish(&status, &tool_errors);
    for (const std::string& error : tool_errors) std::cerr << "s3cev40-sim: " << error << "\n";
    if (!tool_errors.empty()) status = std::max(status, 2);
    if (!options.record_file.empty()) {
        std::string write_error;
        if (!recorder.write(options.record_file, scenario->name, outcome.end, &write_error)) {
            std::cerr << "s3cev40-sim: " << write_error << "\n";
            status = std::max(status, 2);
        }
    }
    if (!options.uart_out.empty()) {
        std::ofstream out(options.uart_out, std::ios::binary | std::ios::trunc);
        out << board.uart0().transcript();
        if (!out) {
            std::cerr << "s3cev40-sim: cannot write the console transcript to " << options.uart_out
                      << "\n";
            status = std::max(status, 2);
        }
    }
    return status;
}

}  // namespace nerk
