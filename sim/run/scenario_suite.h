// Scenarios as a suite, for CI: `s3cev40-sim --scenario A.yaml B.yaml DIR
// [--jobs N] [--shard K/N] [--junit FILE]`.
//
// The files are those given and every *.yaml under the folders given, in
// the order of their paths; a shard K/N keeps every N-th from the K-th (K
// from 1), so that the N machines of a CI matrix run each file once. They
// run in parallel, --jobs at once (default: one a core), each on its own
// board in its own thread, with the options that go with every scenario
// (the image, --rom, --backgrounds, --cpu, --load-snapshot, --out-dir,
// --stop-on). As each
// ends, what it printed is printed whole, and for a failure the one command
// that runs it alone; at the end a count, and the failures' commands again.
// The exit status is the worst of the scenarios'. Outputs that one run
// writes (--record, --uart-out, the tools, the trace, --gdb, --log) go with
// one scenario only.
#pragma once

#include <string>
#include <vector>

#include "run/run_options.h"

namespace nerk {

// The scenario files `paths` name (files as given, the *.yaml under
// folders), sorted and without repeats; false with one line in `why` for a
// path that is neither, or a folder with none.
bool scenario_files(const std::vector<std::string>& paths, std::vector<std::string>* files,
                    std::string* why);

int run_scenario_suite(const RunOptions& options, const std::vector<std::string>& files);

// The command that runs `file` alone with the suite's options, quoted for
// a shell.
std::string replay_command(const RunOptions& options, const std::string& file);

}  // namespace nerk
