// --stop-on: each fault of a small image ends the run with its own exit
// status and a report that names the function at fault; without the option
// the run goes on as the board's would, its log naming the function too.
#include <gtest/gtest.h>

#include <string>

#include "debug/process.h"
#include "test_folder.h"

namespace nerk {
namespace {

using namespace std::chrono_literals;

std::string image(const std::string& fault) {
    return std::string(NERK_ARM_TEST_DIR) + "/fault_" + fault + ".elf";
}

testing::Ran run_image(const std::string& fault, std::vector<std::string> options) {
    std::vector<std::string> argv = {NERK_SIM_PROGRAM, "--until", "100ms"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image(fault));
    return testing::run(argv, 60s);
}

TEST(StopOn, EachFaultEndsTheRunWithItsStatusAndAReportNamingTheFunction) {
    const struct {
        std::string fault;
        int status;
        std::vector<std::string> says;
    } cases[] = {
        {"abort", 3, {"stopped on a data abort (--stop-on abort)", "pc 0x0c10001c (fault+0xc)"}},
        {"undefined",
         4,
         {"stopped on an undefined instruction", "pc 0x0c100018 (fault+0x8)",
          "taken in UND mode: lr_UND 0x0c10001c"}},
        {"swi", 5, {"stopped on a software interrupt (SWI)", "pc 0x0c100018 (fault+0x8)"}},
        {"unhandled",
         6,
         {"stopped on an interrupt (IRQ) with no handler in its slot",
          "pc 0x0c10005c (fault+0x4c)"}},
        {"fatal",
         7,
         {"stopped on the firmware's fatal-error path", "pc 0x0c100024 (fatalerror+0x0)",
          "lr 0x0c100020 (fault+0x10)", "message: \"test fatal\""}},
        {"watchdog", 8, {"stopped on the watchdog's time-out", "pc 0x0c100030 (fault+0x20)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const testing::Ran r =
            run_image(c.fault, {"--stop-on", "abort,undefined,swi,unhandled,fatal,watchdog"});
        EXPECT_EQ(r.status, c.status) << r.output;
        for (const std::string& line : c.says)
            EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
        // The caller of the function at fault, from the stack.
        EXPECT_NE(r.output.find("(_start+0xc)"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("r12 "), std::string::npos) << "every register\n" << r.output;
    }
}

TEST(StopOn, WithoutItTheRunGoesOnAndTheLogNamesTheFunction) {
    const testing::Ran r = run_image("abort", {});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("pc 0x0c10001c (fault+0xc): data abort: read of unmapped address"),
              std::string::npos)
        << r.output;
    // Only the faults asked for stop the run.
    EXPECT_EQ(run_image("swi", {"--stop-on", "abort"}).status, 0);
}

TEST(StopOn, AScenarioFailsAtItsStepWithTheFaultsStatus) {
    const testing::Ran r = testing::run(
        {NERK_SIM_PROGRAM, "--scenario", std::string(NERK_TEST_DATA_DIR) + "/debug/short_wait.yaml",
         "--out-dir", test_folder(), "--stop-on", "abort", image("abort")},
        60s);
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("FAIL a short wait"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("the model stopped: stopped on a data abort"), std::string::npos)
        << r.output;
}

}  // namespace
}  // namespace nerk
