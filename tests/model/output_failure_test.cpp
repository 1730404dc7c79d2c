// Every output of the program when its writes fail: a full disk (a file-size
// limit of 0 for the program, with its signal ignored, so that writes fail
// with EFBIG; no root, no mount) gives a failing status and the line naming
// the file, and what was there before stays, with no temporary file left.
// Targets that are no regular file are written where they are and kept, and
// a picture that a link would take out of the output folder is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model/sim_program.h"

namespace {

namespace fs = std::filesystem;
using nerk::testing::run_sim;

const std::string kDevices = std::string(NERK_ARM_TEST_DIR) + "/devices.elf";
const std::string kBranches = std::string(NERK_ARM_TEST_DIR) + "/branches.elf";  // a line table
const std::string kFullDisk = "trap '' XFSZ; ulimit -f 0; ";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class OutputFailureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::path(NERK_TEST_SCRATCH_DIR) / ("outputs-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        write("pass.yaml", "name: short\nsteps:\n  - wait: 5ms\n");
        write("shot.yaml", "name: picture\nsteps:\n  - wait: 5ms\n  - screenshot: shot.png\n");
        write("fails.yaml",
              "name: fails\nsteps:\n  - wait-uart: {text: never shown, timeout: 2ms}\n");
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }
    std::vector<std::string> entries(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            names.push_back(fs::relative(e.path(), folder).string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string scenario(const std::string& file) const {
        return "--scenario " + (dir / file).string() + " --out-dir " + dir.string() + " ";
    }

    fs::path dir;
};

TEST_F(OutputFailureTest, EveryOutputOnAFullDiskFailsAndLeavesTheOldFile) {
    const struct {
        std::string args;
        std::vector<std::string> kept;  // the first is named in the error
    } cases[] = {
        {"--until 5ms --uart-out " + (dir / "console.txt").string() + " " + kDevices,
         {"console.txt"}},
        {"--until 5ms --log " + (dir / "model.log").string() + " " + kDevices, {"model.log"}},
        {"--until 5ms --screenshot " + (dir / "lcd.png").string() + " " + kDevices, {"lcd.png"}},
        {"--until 5ms --trace " + (dir / "run.trace").string() + " " + kDevices, {"run.trace"}},
        {"--until 5ms --vcd " + (dir / "run.vcd").string() + " " + kDevices, {"run.vcd"}},
        {"--until 5ms --profile " + (dir / "run.folded").string() + " " + kBranches,
         {"run.folded", "run.folded.txt"}},
        {"--until 5ms --coverage " + (dir / "run.info").string() + " " + kBranches, {"run.info"}},
        {scenario("pass.yaml") + "--record " + (dir / "rec.yaml").string() + " " + kDevices,
         {"rec.yaml"}},
        {scenario("pass.yaml") + "--uart-out " + (dir / "seen.txt").string() + " " + kDevices,
         {"seen.txt"}},
        {scenario("pass.yaml") + "--log " + (dir / "scenario.log").string() + " " + kDevices,
         {"scenario.log"}},
        {scenario("shot.yaml") + kDevices, {"shot.png"}},
        {scenario("fails.yaml") + kDevices, {"fails-failure.png"}},
    };
    for (const auto& c : cases) {
        for (const std::string& name : c.kept) write(name, "old " + name);
        const std::vector<std::string> before = entries(dir);
        const auto r = run_sim(c.args, 60, kFullDisk);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.output;
        const std::string line = "cannot write " + (dir / c.kept[0]).string() + ": File too large";
        EXPECT_EQ(count(r.output, line), 1u) << c.args << "\n" << r.output;
        for (const std::string& name : c.kept)
            EXPECT_EQ(read_file(dir / name), "old " + name) << c.args;
        EXPECT_EQ(entries(dir), before) << c.args << "\n" << r.output;
    }
    // Without the limit the same runs replace the files.
    for (const auto& c : {cases[0], cases[7]}) {
        EXPECT_EQ(run_sim(c.args).status, 0) << c.args;
        EXPECT_NE(read_file(dir / c.kept[0]), "old " + c.kept[0]) << c.args;
    }
}

TEST_F(OutputFailureTest, TargetsThatAreNoRegularFileAreWrittenWhereTheyAreAndKept) {
    const fs::path full = dir / "full";
    fs::create_symlink("/dev/full", full);
    for (const std::string option : {"--uart-out", "--log", "--screenshot", "--trace"}) {
        const auto r = run_sim("--until 5ms " + option + " " + full.string() + " " + kDevices);
        EXPECT_EQ(r.status, 1) << option << "\n" << r.output;
        EXPECT_EQ(count(r.output, "cannot write " + full.string() + ": No space left on device"),
                  1u)
            << option << "\n"
            << r.output;
        EXPECT_TRUE(fs::is_symlink(full)) << option;
        EXPECT_TRUE(fs::is_character_file("/dev/full")) << option;
    }
    const auto r = run_sim("--until 5ms --trace /dev/null --vcd /dev/null " + kDevices);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(OutputFailureTest, APictureALinkWouldTakeOutOfTheOutputFolderIsRefused) {
    const fs::path out = dir / "out", outside = dir / "outside";
    fs::create_directories(out / "inner");
    fs::create_directories(outside);
    fs::create_symlink("../outside", out / "away");             // a folder outside
    fs::create_symlink("../outside/lcd.png", out / "lcd.png");  // a file outside, not there yet
    fs::create_symlink("inner", out / "within");                // a folder inside
    const struct {
        std::string picture;
        bool written;
    } cases[] = {{"away/lcd.png", false},
                 {"away/deeper/lcd.png", false},
                 {"lcd.png", false},
                 {"within/lcd.png", true}};
    for (const auto& c : cases) {
        write("picture.yaml",
              "name: link\nsteps:\n  - wait: 1ms\n  - screenshot: " + c.picture + "\n");
        const auto r = run_sim("--scenario " + (dir / "picture.yaml").string() + " --out-dir " +
                               out.string() + " " + kDevices);
        EXPECT_EQ(r.status, c.written ? 0 : 1) << c.picture << "\n" << r.output;
        if (!c.written) {
            EXPECT_NE(r.output.find((out / c.picture).string() +
                                    " leads outside the output folder " + out.string()),
                      std::string::npos)
                << r.output;
        }
        EXPECT_TRUE(fs::is_empty(outside)) << c.picture;
    }
    EXPECT_TRUE(fs::is_regular_file(out / "inner" / "lcd.png"));
}

}  // namespace
