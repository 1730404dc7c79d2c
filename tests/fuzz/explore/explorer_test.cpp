// The explorer: its decoder, its coverage counters, its oracles on small
// images made to trip them and on clean rides, a planted fault found by a
// guided search, and a finding replayed by the scenario runner.
#include "explore/explorer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "explore/session.h"
#include "profile/edge_coverage.h"

namespace fs = std::filesystem;
using namespace nerk::explore;
using nerk::Button;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

Session decoded(const std::vector<uint8_t>& b) {
    return decode(b.data(), b.size());
}

// What every session must be, whatever the bytes.
void expect_valid(const Session& s, const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_LE(s.events.size(), kMaxEvents);
    EXPECT_LE(s.end_ms(), kSessionLimitMs);
    for (size_t i = 0; i < s.events.size(); ++i) {
        const RiderEvent& e = s.events[i];
        EXPECT_LE(e.at_ms, kLastEventMs);
        if (i > 0) {
            EXPECT_GT(e.at_ms, s.events[i - 1].at_ms);
        }
        EXPECT_LE(e.key, 15);
        EXPECT_LT(e.x, 320);
        EXPECT_LT(e.y, 240);
        if (e.kind == RiderEvent::Kind::Console) {
            EXPECT_GE(e.bytes.size(), 1u);
            EXPECT_LE(e.bytes.size(), 4u);
        } else {
            EXPECT_GE(e.hold_ms, 10u);
            EXPECT_LE(e.hold_ms, 5000u);
        }
        // Nothing pressed again while it is still down.
        for (size_t j = 0; j < i; ++j) {
            const RiderEvent& o = s.events[j];
            const bool same = o.kind == e.kind && e.kind != RiderEvent::Kind::Console &&
                              (e.kind != RiderEvent::Kind::Key || o.key == e.key) &&
                              (e.kind != RiderEvent::Kind::Button || o.button == e.button);
            if (same) {
                EXPECT_LE(o.at_ms + o.hold_ms, e.at_ms);
            }
        }
    }
    const std::vector<uint8_t> again = encode(s);
    EXPECT_EQ(decoded(again), s) << "not stable under re-decoding";
}

TEST(ExplorerSession, EveryByteStringIsAValidSessionStableUnderReDecoding) {
    const struct {
        const char* what;
        std::vector<uint8_t> input;
    } cases[] = {
        {"empty", {}},
        {"start byte only, power-on", bytes({7})},
        {"a record cut short", bytes({0, 0})},
        {"all ones", std::vector<uint8_t>(200, 0xff)},
        {"all zeros: keys 0 again and again, 1 ms apart", std::vector<uint8_t>(200, 0)},
        {"a key pressed again while down is left out", bytes({0, 0, 5, 200, 0, 0, 5, 10, 0})},
        {"waits alone run past the last event time",
         std::vector<uint8_t>{0, 6, 255, 6, 255, 6, 255, 0, 1, 2, 3}},
    };
    for (const auto& c : cases) expect_valid(decoded(c.input), c.what);
    std::mt19937 random(23);
    for (int n = 0; n < 2000; ++n) {
        std::vector<uint8_t> input(random() % 120);
        for (uint8_t& b : input) b = static_cast<uint8_t>(random());
        expect_valid(decoded(input), "random input " + std::to_string(n));
    }
}

TEST(ExplorerSession, DecodesEachKindOfEvent) {
    // Start point, then: key B held 90 ms, 300 ms; touch at the middle;
    // the right button held 5 s; two console bytes.
    const Session s =
        decoded(bytes({0, 0, 0x0b, 40, 0x76, 3, 128, 128, 40, 0x7f, 12, 255, 0, 0x0d, 'a', 'b'}));
    ASSERT_EQ(s.events.size(), 4u);
    EXPECT_EQ(s.start, StartPoint::Started);
    EXPECT_EQ(s.events[0].kind, RiderEvent::Kind::Key);
    EXPECT_EQ(s.events[0].key, 0xb);
    EXPECT_EQ(s.events[0].hold_ms, 90u);
    EXPECT_EQ(s.events[1].kind, RiderEvent::Kind::Touch);
    EXPECT_EQ(s.events[1].at_ms, wait_ms(0x76));
    EXPECT_EQ(s.events[1].x, 160);
    EXPECT_EQ(s.events[1].y, 120);
    EXPECT_EQ(s.events[2].kind, RiderEvent::Kind::Button);
    EXPECT_EQ(s.events[2].button, Button::Right);
    EXPECT_EQ(s.events[2].hold_ms, hold_ms(255));
    EXPECT_EQ(s.events[3].kind, RiderEvent::Kind::Console);
    EXPECT_EQ(s.events[3].bytes, "ab");
    EXPECT_EQ(s.events[3].at_ms, s.events[2].at_ms + 1);
    EXPECT_EQ(decoded(bytes({7})).start, StartPoint::PowerOn);
    // Presses and releases in time order, the overlapping button included.
    const auto inputs = input_events(s, 0);
    ASSERT_EQ(inputs.size(), 7u);
    for (size_t i = 1; i < inputs.size(); ++i) EXPECT_LE(inputs[i - 1].at, inputs[i].at);
    EXPECT_EQ(inputs.back().kind, nerk::InputEvent::Kind::ButtonRelease);
}

TEST(ExplorerSession, WaitsAndHoldsCoverTheirRanges) {
    EXPECT_EQ(wait_ms(0), 1u);
    EXPECT_EQ(wait_ms(63), 64u);
    EXPECT_GE(wait_ms(255), 12000u);
    EXPECT_EQ(hold_ms(0), 10u);
    EXPECT_LE(hold_ms(255), 5000u);
    for (int c = 1; c < 256; ++c) {
        EXPECT_GT(wait_ms(static_cast<uint8_t>(c)), wait_ms(static_cast<uint8_t>(c - 1)));
        EXPECT_GT(hold_ms(static_cast<uint8_t>(c)), hold_ms(static_cast<uint8_t>(c - 1)));
    }
}

std::string arm_image(const std::string& name) {
    return std::string(NERK_ARM_TEST_DIR) + "/" + name + ".elf";
}

std::unique_ptr<Explorer> explorer_for(const std::string& image,
                                       std::vector<uint8_t>* counters = nullptr) {
    ExplorerOptions options;
    options.image = image;
    options.power_on_only = !image.empty();
    if (counters) {
        counters->assign(1 << 16, 0);
        options.counters = counters->data();
        options.counters_size = counters->size();
    }
    std::string error;
    std::unique_ptr<Explorer> e = Explorer::create(options, &error);
    EXPECT_NE(e, nullptr) << error;
    return e;
}

// 4 s of nothing, then a console byte: room for every oracle's bound.
const std::vector<uint8_t> kQuietFourSeconds = bytes({7, 6, 0xef, 5, 'x', 0});

TEST(ExplorerOracles, EachFiresOnAnImageMadeToTripItAndOnlyThere) {
    const struct {
        const char* image;
        const char* kind;
    } cases[] = {
        {"explore_hang", "hang"},
        {"explore_stack", "stack"},
        {"explore_code_write", "code-write"},
        {"explore_speed", "speed"},
        {"explore_distance", "distance"},
        {"explore_chronometer", "chronometer"},
        {"explore_background", "background"},
        {"explore_lost_key", "lost-key"},
        {"fault_abort", "abort"},
        {"fault_undefined", "undefined"},
        {"fault_unhandled", "unhandled"},
        {"fault_fatal", "fatal"},
        {"fault_watchdog", "watchdog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        std::unique_ptr<Explorer> e = explorer_for(arm_image(c.image));
        ASSERT_NE(e, nullptr);
        const std::optional<Finding> f = e->run(decoded(kQuietFourSeconds));
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->kind, c.kind) << f->what;
        EXPECT_FALSE(f->what.empty());
    }
    // The same image doing it all right: every oracle in force, none fires.
    std::unique_ptr<Explorer> clean = explorer_for(arm_image("explore_clean"));
    ASSERT_NE(clean, nullptr);
    const std::vector<std::string> all = {"stack",    "hang",        "code-write", "speed",
                                          "distance", "chronometer", "background", "lost-key"};
    EXPECT_EQ(clean->oracles().enabled(), all);
    const std::optional<Finding> none = clean->run(decoded(kQuietFourSeconds));
    EXPECT_FALSE(none.has_value()) << none->kind << ": " << none->what;
}

// The trip computer itself, on a ride through every page with its commands,
// the wheel sped up and the configuration opened and cancelled.
TEST(ExplorerOracles, QuietOnACleanRideOfTheFirmware) {
    std::unique_ptr<Explorer> e = explorer_for("");
    ASSERT_NE(e, nullptr);
    std::vector<int> ride = {0};
    auto key = [&](int k) { ride.insert(ride.end(), {0, k, 40, 0x76}); };
    auto touch = [&] { ride.insert(ride.end(), {3, 128, 128, 40, 0x90}); };
    ride.insert(ride.end(), {12, 200, 0x90});  // the right button held 1.7 s
    for (int page = 0; page < 5; ++page) {
        touch();
        key(0xc);
        key(0xb);
    }
    key(0xd);
    key(0xe);
    std::vector<uint8_t> input(ride.begin(), ride.end());
    const Session session = decoded(input);
    ASSERT_GE(session.events.size(), 14u);
    const std::optional<Finding> f = e->run(session);
    EXPECT_FALSE(f.has_value()) << f->kind << ": " << f->what;
    EXPECT_GT(e->oracles().passes(), 10u);
}

TEST(ExplorerCoverage, CountersMoveWhenTheFirmwareTakesANewPath) {
    std::vector<uint8_t> counters;
    std::unique_ptr<Explorer> e = explorer_for("", &counters);
    ASSERT_NE(e, nullptr);
    e->run(decoded(bytes({0, 6, 0x80})));  // page 0 for a while
    const std::vector<uint8_t> idle = counters;
    e->run(decoded(bytes({0, 6, 0x80})));
    size_t moved = 0;
    for (size_t i = 0; i < counters.size(); ++i) moved += (idle[i] == 0) != (counters[i] == 0);
    EXPECT_EQ(moved, 0u) << "the same session reaches the same edges";
    e->run(decoded(bytes({0, 3, 128, 128, 40, 0x90})));  // a touch: page 1
    size_t fresh = 0;
    for (size_t i = 0; i < counters.size(); ++i) fresh += idle[i] == 0 && counters[i] != 0;
    EXPECT_GT(fresh, 20u) << "page 1's drawing is new code";
    EXPECT_GT(e->edges_reached(), 100u);
}

// A small guided search: mutations of the inputs that reached new edges,
// the way libFuzzer goes about it, from an empty corpus.
struct Search {
    explicit Search(Explorer& e, std::vector<uint8_t>& c)
        : explorer(e), counters(c), seen(c.size()) {}
    Explorer& explorer;
    std::vector<uint8_t>& counters;
    std::vector<uint8_t> seen;
    std::vector<std::vector<uint8_t>> corpus = {{7}};
    std::mt19937 random{5};

    std::vector<uint8_t> mutate(std::vector<uint8_t> in) {
        const int n = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < n; ++i) {
            switch (random() % 6) {
                case 4:  // a small number: a short wait, a low key
                    if (!in.empty()) in[random() % in.size()] = static_cast<uint8_t>(random() % 16);
                    break;
                case 5:  // a part copied elsewhere: a record twice
                    if (in.size() > 1) {
                        const size_t from = 1 + random() % (in.size() - 1);
                        const size_t n = 1 + random() % std::min<size_t>(4, in.size() - from);
                        const std::vector<uint8_t> part(in.begin() + static_cast<long>(from),
                                                        in.begin() + static_cast<long>(from + n));
                        in.insert(in.begin() + static_cast<long>(1 + random() % in.size()),
                                  part.begin(), part.end());
                    }
                    break;
                case 0:
                    if (!in.empty()) in[random() % in.size()] = static_cast<uint8_t>(random());
                    break;
                case 1:
                    in.insert(in.begin() + static_cast<long>(random() % (in.size() + 1)),
                              static_cast<uint8_t>(random()));
                    break;
                case 2:
                    if (in.size() > 1)
                        in.erase(in.begin() + 1 + static_cast<long>(random() % (in.size() - 1)));
                    break;
                default:
                    if (!in.empty())
                        in[random() % in.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                    break;
            }
        }
        if (in.size() > 24) in.resize(24);
        return in;
    }

    // The runs it took to find a finding of `kind`, or 0 within `budget`.
    int find(const std::string& kind, int budget, std::vector<uint8_t>* found) {
        for (int run = 1; run <= budget; ++run) {
            const std::vector<uint8_t> input = mutate(corpus[random() % corpus.size()]);
            std::fill(counters.begin(), counters.end(), 0);
            const std::optional<Finding> f = explorer.run(decoded(input));
            if (f && f->kind == kind) {
                *found = input;
                return run;
            }
            bool fresh = false;
            for (size_t i = 0; i < counters.size(); ++i)
                if (counters[i] && !seen[i]) seen[i] = 1, fresh = true;
            if (fresh) corpus.push_back(input);
        }
        return 0;
    }
};

TEST(ExplorerSearch, FindsAPlantedFaultInANarrowWindowWithinBoundedRuns) {
    std::vector<uint8_t> counters;
    std::unique_ptr<Explorer> e = explorer_for(arm_image("explore_planted"), &counters);
    ASSERT_NE(e, nullptr);
    // Two console bytes 2 to 3 ms apart take distance back; any other gap adds to it.
    EXPECT_FALSE(e->run(decoded(bytes({7, 5, 'a', 100, 5, 'b', 0}))).has_value());
    EXPECT_TRUE(e->run(decoded(bytes({7, 5, 'a', 1, 5, 'b', 0}))).has_value());
    Search search(*e, counters);
    std::vector<uint8_t> found;
    const int runs = search.find("distance", 6000, &found);
    EXPECT_GT(runs, 0) << "not found in 6000 runs";
    if (runs) {
        const std::optional<Finding> f = e->run(decoded(found));
        ASSERT_TRUE(f.has_value());
        // Reduced to the two bytes that make it.
        const Session small = e->minimize(decoded(found), *f);
        EXPECT_EQ(small.events.size(), 2u);
        std::cout << "planted fault found after " << runs << " runs, " << small.events.size()
                  << " events once reduced\n";
    }
}

// Runs the scenario with the model's program; its exit status and output.
int replay(const std::string& scenario, const std::string& image, std::string* output,
           const std::string& stop_on = kStopOn) {
    // A folder of the test's own: the tests run at once.
    const fs::path dir = fs::path(NERK_TEST_SCRATCH_DIR) /
                         (std::string("explore-replay-") +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    const fs::path file = dir / "finding.yaml", out = dir / "out.txt";
    std::ofstream(file) << scenario;
    const std::string command = std::string(NERK_SIM_PROGRAM) + " --scenario " + file.string() +
                                " " + image + " --stop-on " + stop_on + " --out-dir " +
                                dir.string() + " >" + out.string() + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(out);
    output->assign(std::istreambuf_iterator<char>(in), {});
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExplorerFindings, AWrittenFindingReplaysToTheSameFailure) {
    const struct {
        const char* image;
        int status;
        const char* says;
    } cases[] = {
        {"explore_distance", 1, "distancia"},  // its last step, the check, fails
        {"explore_lost_key", 1, "tecla"},
        {"fault_undefined", 4, "undefined"},  // the fault stops the replay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        std::unique_ptr<Explorer> e = explorer_for(arm_image(c.image));
        ASSERT_NE(e, nullptr);
        const Session session = decoded(kQuietFourSeconds);
        const std::optional<Finding> f = e->run(session);
        ASSERT_TRUE(f.has_value());
        const std::string scenario = e->scenario(session, *f);
        std::string output;
        // The small images have no fatal-error path to stop at.
        EXPECT_EQ(
            replay(scenario, arm_image(c.image), &output, "abort,undefined,unhandled,watchdog"),
            c.status)
            << scenario << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
}

TEST(ExplorerFindings, TheFirmwaresFindingReplaysFromTheStartRide) {
    // A session on the started trip computer, written as a ride ending in a
    // check it passes up to the last step: the start ride and the inputs
    // replay to the same state.
    std::unique_ptr<Explorer> e = explorer_for("");
    ASSERT_NE(e, nullptr);
    const Session session = decoded(bytes({0, 3, 128, 128, 40, 0x90, 12, 60, 0x90}));
    ASSERT_FALSE(e->run(session).has_value());
    Finding made_up;
    made_up.kind = "distance";
    made_up.at = e->origin(StartPoint::Started) + nerk::ms(session.end_ms());
    nerk::Check check;
    check.kind = nerk::Check::Kind::Var;
    check.var = "distancia";
    check.equals = e->board().read32(e->board().symbols().find("distancia")->address) + 1;
    check.compare = nerk::Check::Compare::AtLeast;
    made_up.check = check;
    std::string output;
    EXPECT_EQ(replay(e->scenario(session, made_up), "", &output), 1) << output;
    EXPECT_NE(output.find("distancia is " + std::to_string(check.equals - 1)), std::string::npos)
        << output;
}

}  // namespace
