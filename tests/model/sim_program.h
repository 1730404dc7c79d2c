// s3cev40-sim run from the build tree, as a user runs it, for the tests that
// look at it from the outside: its exit status and what it printed.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace nerk::testing {

// The build puts the program beside the ARM images' tree: build/sim, build/arm/tests-arm.
inline const std::filesystem::path kSimProgram =
    std::filesystem::path(NERK_ARM_TEST_DIR).parent_path().parent_path() / "sim" / "s3cev40-sim";

struct SimRun {
    int status;          // the exit status; 124 when it was stopped at the time limit
    std::string output;  // standard output and error together
};

// Runs the program with `args` (through the shell), stopped after `seconds`;
// `shell` goes before it (limits: "ulimit -f 0; ").
inline SimRun run_sim(const std::string& args, int seconds = 60, const std::string& shell = "") {
    const std::string command = shell + "timeout " + std::to_string(seconds) + " " +
                                kSimProgram.string() + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace nerk::testing
