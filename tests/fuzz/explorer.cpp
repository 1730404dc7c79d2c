// The explorer: every input is a rider's session on the real firmware (see
// explore/session.h), run from a snapshot, with the firmware's own branch
// coverage in libFuzzer's extra counters and the oracles of
// explore/oracles.h watching. A finding is reduced to the fewest events that
// still give it and written as a scenario, NAME.yaml, with the session's
// bytes, NAME.input, in the findings folder; a finding already there is
// not reported again. Then the run aborts, so libFuzzer keeps the input too.
//
// Environment: NERK_EXPLORE_FINDINGS (the folder, default explore-findings),
// NERK_EXPLORE_START (power-on or started: every session from there;
// default: as the input's first byte says), NERK_EXPLORE_IMAGE (another
// ELF), NERK_EXPLORE_COVERAGE=FILE.info (measure: the image's lines reached
// by all inputs run, as an lcov tracefile written at exit, and the edges on
// standard error; findings are counted, not reported). A folder
// explorer-data/ beside the program (nerk.elf, monitor.bin, assets/,
// start.yaml) takes the place of the build's files.
#include "explore/explorer.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "profile/line_coverage.h"

namespace fs = std::filesystem;
using namespace nerk::explore;

extern "C" {
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t nerk_explorer_counters[1 << 16];
}

namespace {

const char* env(const char* name, const char* otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? v : otherwise;
}

struct Measure {
    std::unique_ptr<nerk::LineCoverage> lines;
    std::string path;
    std::vector<uint8_t> edges = std::vector<uint8_t>(sizeof nerk_explorer_counters, 0);
    uint64_t runs = 0, findings = 0;
};
Measure* measure = nullptr;

void write_measure() {
    size_t edges = 0;
    for (uint8_t e : measure->edges) edges += e != 0;
    std::string why;
    if (!measure->lines->write_tracefile(measure->path, &why))
        std::fprintf(stderr, "explore: %s\n", why.c_str());
    // The edges reached, a byte each, for merging the measures of several processes.
    std::ofstream(measure->path + ".edges", std::ios::binary)
        .write(reinterpret_cast<const char*>(measure->edges.data()),
               static_cast<std::streamsize>(measure->edges.size()));
    std::fprintf(
        stderr, "explore: measured %llu sessions: %zu firmware edges, %llu findings; lines in %s\n",
        static_cast<unsigned long long>(measure->runs), edges,
        static_cast<unsigned long long>(measure->findings), measure->path.c_str());
}

Explorer& explorer() {
    static std::unique_ptr<Explorer> e = [] {
        ExplorerOptions options;
        options.image = env("NERK_EXPLORE_IMAGE", "");
        // A copy that runs elsewhere (a fuzzing service) takes its files
        // from explorer-data/ beside itself, if there.
        std::error_code ec;
        const fs::path data = fs::canonical("/proc/self/exe", ec).parent_path() / "explorer-data";
        if (!ec && fs::is_directory(data)) {
            if (options.image.empty()) options.image = data / "nerk.elf";
            options.rom = data / "monitor.bin";
            options.backgrounds_dir = data / "assets";
            options.start_file = data / "start.yaml";
        }
        options.counters = nerk_explorer_counters;
        options.counters_size = sizeof nerk_explorer_counters;
        std::string error;
        std::unique_ptr<Explorer> made = Explorer::create(options, &error);
        nerk::fuzz::require(made != nullptr, "the explorer starts", error);
        if (const char* path = env("NERK_EXPLORE_COVERAGE", nullptr)) {
            measure = new Measure;
            measure->path = path;
            const std::string image = options.image.empty() ? NERK_FIRMWARE_ELF : options.image;
            measure->lines = std::make_unique<nerk::LineCoverage>(made->board().cpu(), image);
            made->board().cpu().add_observer(*measure->lines, nerk::Cpu::kInstructions);
            std::atexit(write_measure);
        }
        return made;
    }();
    return *e;
}

// A name fit for a file.
std::string slug(const std::string& s) {
    std::string out;
    for (char c : s) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    return out.substr(0, 80);
}

void report(Explorer& e, const Session& session, const Finding& first) {
    const fs::path dir = env("NERK_EXPLORE_FINDINGS", "explore-findings");
    const fs::path yaml = dir / (slug(first.signature) + ".yaml");
    std::error_code ec;
    if (fs::exists(yaml, ec)) return;  // known
    const Session small = e.minimize(session, first);
    std::optional<Finding> f = e.run(small);
    const bool reduced = f && f->signature == first.signature;
    if (!reduced) f = first;
    const Session& kept = reduced ? small : session;
    fs::create_directories(dir, ec);
    const std::vector<uint8_t> bytes = encode(kept);
    // Written beside and renamed in: a finding is whole or not there.
    const fs::path input = dir / (slug(first.signature) + ".input");
    std::ofstream(fs::path(input) += ".part", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    fs::rename(fs::path(input) += ".part", input, ec);
    std::ofstream(fs::path(yaml) += ".part") << e.scenario(kept, *f);
    fs::rename(fs::path(yaml) += ".part", yaml, ec);
    std::fprintf(stderr, "explore: FOUND %s: %s (%zu events) -> %s\n", f->kind.c_str(),
                 f->what.c_str(), kept.events.size(), yaml.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Explorer& e = explorer();
    Session session = decode(data, size);
    const std::string start = env("NERK_EXPLORE_START", "");
    if (start == "power-on") session.start = StartPoint::PowerOn;
    if (start == "started") session.start = StartPoint::Started;
    const std::optional<Finding> f = e.run(session);
    if (measure) {
        ++measure->runs;
        measure->findings += f.has_value();
        for (size_t i = 0; i < measure->edges.size(); ++i)
            measure->edges[i] |= nerk_explorer_counters[i];
        std::fill(std::begin(nerk_explorer_counters), std::end(nerk_explorer_counters), 0);
        return 0;
    }
    if (f) report(e, session, *f);
    return 0;
}
