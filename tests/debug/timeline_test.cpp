// --timeline on a short ride (a scenario from power-on through the start-up
// dialogues, the pages and the configuration dialogue): the file is JSON in
// the Trace Event Format, every interrupt handler's run in it is one that the
// trace of the same run shows, with the same source, handler, entry and
// return, and the main loop, the page, the counters, the wheel pulses, the
// inputs and the steps are there. An output that cannot be written fails the
// run before it starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "debug/process.h"

namespace nerk {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kRide =
    std::string(NERK_SOURCE_DIR) + "/tests/scenarios/ride/maximum_after_dialogue.yaml";

// A handler's run: source, handler, entry and return in nanoseconds.
using HandlerRun = std::tuple<std::string, std::string, uint64_t, uint64_t>;

uint64_t nanoseconds(const std::string& seconds) {
    const auto dot = seconds.find('.');
    return std::stoull(seconds.substr(0, dot)) * 1000000000 + std::stoull(seconds.substr(dot + 1));
}

// The trace's interrupts, each entry paired with its return.
std::vector<HandlerRun> traced_runs(const std::string& path) {
    std::ifstream in(path);
    const std::regex taken("^([0-9.]+) [0-9]+ irq (\\S+) taken at .*, handler 0x[0-9a-f]+ (\\w+)");
    const std::regex back("^([0-9.]+) [0-9]+ irq (\\S+) return to ");
    std::vector<HandlerRun> runs, open;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, taken)) {
            open.emplace_back(m[2], m[3], nanoseconds(m[1]), 0);
        } else if (std::regex_search(line, m, back)) {
            EXPECT_FALSE(open.empty()) << line;
            if (open.empty()) continue;
            HandlerRun r = open.back();
            open.pop_back();
            EXPECT_EQ(std::get<0>(r), m[2].str()) << line;
            std::get<3>(r) = nanoseconds(m[1]);
            runs.push_back(r);
        }
    }
    std::sort(runs.begin(), runs.end());
    return runs;
}

uint64_t ns_of(const json& microseconds) {
    return static_cast<uint64_t>(std::llround(microseconds.get<double>() * 1000));
}

struct Timeline {
    std::map<int, std::string> tracks;  // by tid
    std::vector<json> events;
    std::vector<const json*> on(const std::string& track, const char* phase) const {
        std::vector<const json*> found;
        for (const json& e : events)
            if (e["ph"] == phase && e.contains("tid") && tracks.at(e["tid"]) == track)
                found.push_back(&e);
        return found;
    }
};

Timeline read_timeline(const std::string& path) {
    std::ifstream in(path);
    const json doc = json::parse(in);  // throws on anything but JSON
    Timeline t;
    for (const json& e : doc.at("traceEvents")) {
        if (e["ph"] == "M" && e["name"] == "thread_name")
            t.tracks[e["tid"]] = e["args"]["name"];
        else if (e["ph"] != "M")
            t.events.push_back(e);
    }
    return t;
}

TEST(Timeline, ShowsTheRidesHandlersAsTheTraceDoesAndItsLoopPagesCountersAndInputs) {
    const std::string dir =
        std::string(NERK_TEST_SCRATCH_DIR) + "/timeline-" + std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(dir);
    const std::string timeline = dir + "ride.json", trace = dir + "ride.txt";
    const auto r = testing::run({NERK_SIM_PROGRAM, "--scenario", kRide, "--out-dir", dir,
                                 "--timeline", timeline, "--trace", trace, "--trace-events", "irq"},
                                120s);
    ASSERT_EQ(r.status, 0) << r.output;
    const Timeline t = read_timeline(timeline);

    // Every handler span, by its track's name "SOURCE handler".
    std::vector<HandlerRun> spans;
    for (const json& e : t.events) {
        if (e["ph"] != "X") continue;
        const std::string& track = t.tracks.at(e["tid"]);
        const auto space = track.find(' ');
        if (track == "main loop" || track == "page shown" || track == "exceptions") continue;
        ASSERT_NE(space, std::string::npos) << track;
        EXPECT_EQ(e["name"], track.substr(space + 1));
        spans.emplace_back(track.substr(0, space), e["name"], ns_of(e["ts"]),
                           ns_of(e["ts"]) + ns_of(e["dur"]));
    }
    std::sort(spans.begin(), spans.end());
    const std::vector<HandlerRun> traced = traced_runs(trace);
    std::set<std::string> handlers;
    for (const HandlerRun& run : traced) handlers.insert(std::get<1>(run));
    for (const char* h :
         {"isr_tick", "wheelTickHandler", "isr_crono", "touchpad_ISR", "keypad_ISR"})
        EXPECT_TRUE(handlers.count(h)) << h;
    ASSERT_EQ(spans.size(), traced.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(spans[i], traced[i]);
    }

    // The start-up, then passes that follow one another.
    const auto loop = t.on("main loop", "X");
    ASSERT_GT(loop.size(), 100u);
    EXPECT_EQ((*loop.front())["name"], "start-up");
    for (size_t i = 1; i < loop.size(); ++i)
        EXPECT_EQ(ns_of((*loop[i])["ts"]),
                  ns_of((*loop[i - 1])["ts"]) + ns_of((*loop[i - 1])["dur"]));
    std::set<std::string> pages;
    for (const json* e : t.on("page shown", "X")) pages.insert((*e)["name"]);
    EXPECT_TRUE(pages.count("page 0: time and date") && pages.count("page 1: speed and distance"));

    std::map<std::string, json> last;  // each counter's last value
    for (const json& e : t.events)
        if (e["ph"] == "C") last[e["name"]] = e["args"];
    EXPECT_EQ(last["ci"]["index"], 10);
    EXPECT_GT(last["distancia"]["m"].get<double>(), 2.1875);
    EXPECT_DOUBLE_EQ(last["velocidadKH"]["km/h"].get<double>(), 699 / 64.0);  // index 10, radius 35

    const size_t wheel = std::count_if(traced.begin(), traced.end(), [](const HandlerRun& run) {
        return std::get<1>(run) == "wheelTickHandler";
    });
    EXPECT_GE(t.on("wheel pulses", "i").size(), wheel);
    const std::regex steps("\\(([0-9]+) steps");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, steps)) << r.output;
    EXPECT_EQ(t.on("scenario", "i").size(), std::stoul(m[1]));
    const auto inputs = t.on("inputs", "i");
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ((*inputs.front())["name"], "touch (1,1)");
    if (!HasFailure()) std::filesystem::remove_all(dir);
}

TEST(Timeline, ThatCannotBeWrittenFailsTheRunBeforeItStarts) {
    const std::string missing = std::string(NERK_TEST_SCRATCH_DIR) + "/no-such-folder/ride.json";
    const auto r = testing::run(
        {NERK_SIM_PROGRAM, "--until", "1s", "--timeline", missing, NERK_FIRMWARE_ELF}, 60s);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("cannot write " + missing), std::string::npos) << r.output;
}

}  // namespace
}  // namespace nerk
