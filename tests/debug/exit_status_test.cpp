// The program's exit statuses: the same outcome gives the same status in
// every way of running (the plain run, the scenario, the board page), as
// the one table (core/exit_status.h) and --help say.
#include "core/exit_status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "debug/process.h"
#include "model/held_port.h"
#include "test_folder.h"

namespace nerk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kImage = std::string(NERK_ARM_TEST_DIR) + "/devices.elf";
const std::string kAbort = std::string(NERK_ARM_TEST_DIR) + "/fault_abort.elf";
const std::string kShortWait = std::string(NERK_TEST_DATA_DIR) + "/debug/short_wait.yaml";
const std::string kMalformed = std::string(NERK_TEST_DATA_DIR) + "/scenarios/malformed.yaml";

class ExitStatus : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(test_folder()) / (std::string("exit-status-") + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return (dir_ / name).string();
    }
    fs::path dir_;
};

TEST_F(ExitStatus, EveryWayOfRunningGivesTheTablesStatusForTheSameOutcome) {
    const testing::HeldPort held;
    const std::string taken = std::to_string(held.port());
    // One of the two steps fails, whatever the LED.
    const std::string failing = write("failing.yaml",
                                      "name: failing\nsteps:\n  - wait: 1ms\n"
                                      "  - expect-led: {led: left, state: on}\n"
                                      "  - expect-led: {led: left, state: off}\n");
    const std::string out = dir_.string();
    const struct {
        const char* way;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"plain", {"--until", "1ms", kImage}, kExitDone},
        {"plain", {"--until", "1ms", "/no/such.elf"}, kExitFailed},
        {"plain", {"--until", "1ms", "--gdb", taken, kImage}, kExitFailed},
        {"plain", {"--until", "1ms", "--uart-out", "/no/such/dir/c.txt", kImage}, kExitFailed},
        {"plain", {"--bogus", kImage}, kExitBadInput},
        {"plain", {"--until", "1ms", "--cpu", "unicorn", "--gdb", "0", kImage}, kExitBadInput},
        {"plain", {"--until", "1ms", "--cpu", "unicorn", "--profile", "p", kImage}, kExitBadInput},
        {"plain", {"--until", "100ms", "--stop-on", "abort", kAbort}, kExitFirstFault},

        {"scenario", {"--scenario", kShortWait, "--out-dir", out, kImage}, kExitDone},
        {"scenario", {"--scenario", failing, "--out-dir", out, kImage}, kExitFailed},
        {"scenario", {"--scenario", kShortWait, "--out-dir", out, "/no/such.elf"}, kExitFailed},
        {"scenario",
         {"--scenario", kShortWait, "--out-dir", out, "--gdb", taken, kImage},
         kExitFailed},
        {"scenario",
         {"--scenario", kShortWait, "--out-dir", out, "--uart-out", "/no/such/dir/c.txt", kImage},
         kExitFailed},
        {"scenario", {"--scenario", kMalformed, "--out-dir", out, kImage}, kExitBadInput},
        {"scenario",
         {"--scenario", kShortWait, "--cpu", "unicorn", "--gdb", "0", kImage},
         kExitBadInput},
        {"scenario",
         {"--scenario", kShortWait, "--out-dir", out, "--stop-on", "abort", kAbort},
         kExitFirstFault},

        {"board page", {"--ui", "--port", "0", "/no/such.elf"}, kExitFailed},
        {"board page", {"--ui", "--port", taken, kImage}, kExitFailed},
        {"board page", {"--ui", "--port", "99999", kImage}, kExitBadInput},
        {"board page", {"--ui", "--cpu", "unicorn", "--gdb", "0", kImage}, kExitBadInput},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {NERK_SIM_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        const testing::Ran r = testing::run(argv, 60s);
        EXPECT_EQ(r.status, c.status) << c.way << ":" << line << "\n" << r.output;
    }

    // The board page ends as asked on Ctrl-C.
    testing::Process page({NERK_SIM_PROGRAM, "--ui", "--port", "0", kImage});
    std::optional<std::string> said;
    while ((said = page.read_line(30s)) && said->find("Board page: ") == std::string::npos) {
    }
    ASSERT_TRUE(said) << "the page never said its address";
    page.signal(SIGINT);
    EXPECT_EQ(page.wait(30s), kExitDone);
}

}  // namespace
}  // namespace nerk
