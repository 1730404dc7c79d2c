// The explorer's baseline: random sessions from the same decoder, without
// feedback, on the snapshot start point. Runs for SECONDS, keeps each input
// that reached an edge no earlier one did (so that its coverage can be
// measured the way the explorer's corpus is: scripts/explore_coverage.py),
// and prints the sessions run, the rate and the edges.
//
// Usage: explore_random SECONDS OUT_DIR [SEED]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "explore/explorer.h"

namespace fs = std::filesystem;
using namespace nerk::explore;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: explore_random SECONDS OUT_DIR [SEED]\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const fs::path out = argv[2];
    std::mt19937_64 random(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1);
    fs::create_directories(out);

    std::vector<uint8_t> counters(1 << 16, 0), seen(counters.size(), 0);
    ExplorerOptions options;
    options.counters = counters.data();
    options.counters_size = counters.size();
    std::string error;
    const auto created = std::chrono::steady_clock::now();
    std::unique_ptr<Explorer> explorer = Explorer::create(options, &error);
    if (!explorer) {
        std::fprintf(stderr, "explore_random: %s\n", error.c_str());
        return 1;
    }
    // What a session's start costs against the start ride from power-on.
    const double ride =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - created).count();
    const auto restores = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        explorer->restart(i % 2 ? StartPoint::Started : StartPoint::PowerOn);
    const double restore =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - restores).count() / 100;
    std::printf("explore_random: the start ride from power-on %.1f ms (once), a restore %.3f ms\n",
                ride * 1e3, restore * 1e3);
    const auto start = std::chrono::steady_clock::now();
    uint64_t runs = 0, kept = 0, findings = 0;
    size_t edges = 0;
    for (;;) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed >= seconds) {
            std::printf(
                "explore_random: %llu sessions in %.0f s (%.2f a second), %zu edges, %llu kept, "
                "%llu findings\n",
                static_cast<unsigned long long>(runs), elapsed, runs / elapsed, edges,
                static_cast<unsigned long long>(kept), static_cast<unsigned long long>(findings));
            return 0;
        }
        // As long as the explorer's inputs may be, the lengths evenly spread;
        // the first byte keeps the snapshot start point.
        std::vector<uint8_t> input(1 + random() % 128);
        for (uint8_t& b : input) b = static_cast<uint8_t>(random());
        input[0] &= 0xf8;
        std::fill(counters.begin(), counters.end(), 0);
        findings += explorer->run(decode(input.data(), input.size())).has_value();
        ++runs;
        bool fresh = false;
        for (size_t i = 0; i < counters.size(); ++i)
            if (counters[i] && !seen[i]) seen[i] = 1, fresh = true, ++edges;
        if (fresh) {
            std::ofstream(out / ("random-" + std::to_string(runs)), std::ios::binary)
                .write(reinterpret_cast<const char*>(input.data()),
                       static_cast<std::streamsize>(input.size()));
            ++kept;
        }
    }
}
