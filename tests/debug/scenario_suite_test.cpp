// Scenario suites: a folder of scenarios (one in a folder below) run in
// parallel, their JUnit XML report read back by an XML parser (a passing,
// a failing and a malformed scenario: their times, the failure's message
// and picture), the command printed for the failure replaying it alone, and
// shards that together run each file once.
#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "debug/process.h"

namespace nerk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// NAME is a placeholder that Suite::scenario fills in, so that one text serves several scenarios.
const char kPasses[] = R"(name: NAME
steps:
  - wait-uart: "Memoria total usada"
)";

// The wait is the same as in kPasses, so it is the second step that fails, on a text the console
// never shows.
const char kFails[] = R"(name: NAME
steps:
  - wait-uart: "Memoria total usada"
  - expect-uart: "no such text"
)";

// Writes four scenario files into a fresh folder for each test: two that pass, one that fails and
// one that cannot be parsed. The tests run the simulator over that folder through suite() and rely
// on these names and this mix.
class Suite : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's folders.
        dir_ = fs::path(NERK_TEST_SCRATCH_DIR) / ("suite-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "scenarios" / "more");
        scenario("a_passes.yaml", kPasses, "first");
        scenario("b_fails.yaml", kFails, "second");
        scenario("more/c_passes.yaml", kPasses, "third");
        // This text has no NAME to replace, so the last argument goes unused. The step is misspelt
        // on purpose, and the report is expected to call the case d_malformed, after the file, not
        // "fourth".
        scenario("d_malformed.yaml", "name: fourth\nsteps:\n  - presss: 1\n", "");
    }
    void TearDown() override {
        // After a failure the folder stays, with its report and pictures, for a look at what went
        // wrong.
        if (!HasFailure()) fs::remove_all(dir_);
    }
    void scenario(const std::string& file, std::string text, const std::string& name) {
        if (const auto at = text.find("NAME"); at != std::string::npos) text.replace(at, 4, name);
        std::ofstream(dir_ / "scenarios" / file) << text;
    }
    testing::Ran suite(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {NERK_SIM_PROGRAM, "--scenario",
                                         (dir_ / "scenarios").string(), "--out-dir",
                                         (dir_ / "out").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        return testing::run(argv, 120s);
    }
    fs::path dir_;
};

// One test case of the report. `failure` holds the tag found, "failure" or "error", and is empty
// for a scenario that passed; `time` stays -1 when the attribute is missing, which the check for
// at least 0 then catches.
struct Case {
    std::string name, file, failure, message, out;
    double time = -1;
};

// The report's test cases by name; fails the test if it is no JUnit XML.
std::map<std::string, Case> read_junit(const fs::path& path, int* failures, int* errors) {
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << path;
    std::map<std::string, Case> cases;
    const tinyxml2::XMLElement* suites = doc.FirstChildElement("testsuites");
    const tinyxml2::XMLElement* suite = suites ? suites->FirstChildElement("testsuite") : nullptr;
    if (!suite) {
        ADD_FAILURE() << "no <testsuites><testsuite> in " << path;
        return cases;
    }
    *failures = suite->IntAttribute("failures", -1);
    *errors = suite->IntAttribute("errors", -1);
    for (auto* t = suite->FirstChildElement("testcase"); t; t = t->NextSiblingElement("testcase")) {
        Case c;
        c.name = t->Attribute("name");
        c.file = t->Attribute("file");
        c.time = t->DoubleAttribute("time", -1);
        for (const char* tag : {"failure", "error"})
            if (auto* f = t->FirstChildElement(tag)) {
                c.failure = tag;
                c.message = f->Attribute("message");
            }
        // GetText gives null for an element without text, which a std::string must not be
        // assigned.
        if (auto* o = t->FirstChildElement("system-out")) c.out = o->GetText() ? o->GetText() : "";
        cases[c.name] = c;
    }
    // The map is keyed by name, so two cases with the same name would collapse into one and make
    // this count differ.
    EXPECT_EQ(suite->IntAttribute("tests", -1), static_cast<int>(cases.size()));
    return cases;
}

// Splits at white space only and knows no quotes, so no argument of the printed command may
// contain a blank.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST_F(Suite, ReportsEachScenarioInJunitAndPrintsTheCommandThatReplaysAFailure) {
    const fs::path junit = dir_ / "report.xml";
    const auto r = suite({"--jobs", "3", "--junit", junit.string()});
    // The failing scenario alone would give 1, as its replay below does; the malformed one raises
    // the suite's status to 2.
    EXPECT_EQ(r.status, 2) << "the worst: a malformed file\n" << r.output;
    int failures = 0, errors = 0;
    const auto cases = read_junit(junit, &failures, &errors);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(errors, 1);
    ASSERT_EQ(cases.size(), 4u) << r.output;
    for (const char* name : {"first", "third"}) {
        ASSERT_TRUE(cases.count(name)) << name;
        EXPECT_EQ(cases.at(name).failure, "");
        EXPECT_GE(cases.at(name).time, 0);
    }
    EXPECT_EQ(cases.at("third").file, (dir_ / "scenarios" / "more" / "c_passes.yaml").string());
    const Case& failed = cases.at("second");
    EXPECT_EQ(failed.failure, "failure");
    EXPECT_NE(failed.message.find("expected \"no such text\" on the console"), std::string::npos)
        << failed.message;
    const auto at = failed.out.find("[[ATTACHMENT|");
    ASSERT_NE(at, std::string::npos) << failed.out;
    // The marker "[[ATTACHMENT|" is 13 characters long: the path starts right after it and runs up
    // to the "]]".
    const std::string picture = failed.out.substr(at + 13, failed.out.find("]]", at) - at - 13);
    EXPECT_TRUE(fs::is_regular_file(picture)) << picture;
    EXPECT_EQ(cases.at("d_malformed").failure, "error");
    EXPECT_NE(cases.at("d_malformed").message.find("unknown step `presss`"), std::string::npos);

    // The command printed for the failure runs it alone, to the same failure.
    std::istringstream lines(r.output);
    std::string replay;
    for (std::string line; std::getline(lines, line);)
        if (line.find("replay: ") != std::string::npos && line.find("b_fails") != std::string::npos)
            replay = line.substr(line.find("replay: ") + 8);
    ASSERT_FALSE(replay.empty()) << r.output;
    const auto alone = testing::run(words(replay), 60s);
    EXPECT_EQ(alone.status, 1) << alone.output;
    EXPECT_NE(alone.output.find("FAIL second"), std::string::npos) << alone.output;
    // The name of a passing scenario must not show up, or the replay ran more than the one file.
    EXPECT_EQ(alone.output.find("first"), std::string::npos) << alone.output;
}

TEST_F(Suite, ShardsTogetherRunEachFileOnce) {
    std::map<std::string, int> runs;  // by file
    for (const char* shard : {"1/3", "2/3", "3/3"}) {
        const fs::path junit = dir_ / ("shard-" + std::string(1, shard[0]) + ".xml");
        // The status is not checked, as it depends on which shard gets the failing and the
        // malformed file.
        suite({"--shard", shard, "--junit", junit.string()});
        int failures = 0, errors = 0;
        // Counts by path over all three reports; a file seen for the first time starts from 0.
        for (const auto& [name, c] : read_junit(junit, &failures, &errors)) ++runs[c.file];
    }
    // Four paths show that no file was left out, the malformed one included; the counts of 1 below
    // show that no two shards shared one.
    ASSERT_EQ(runs.size(), 4u);
    for (const auto& [file, n] : runs) EXPECT_EQ(n, 1) << file;
}

}  // namespace
}  // namespace nerk
