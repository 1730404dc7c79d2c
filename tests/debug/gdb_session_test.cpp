// The real debugger (gdb-multiarch, in MI mode) on the firmware, as a
// developer would use it: attached to a ride held at the entry, it breaks at
// the wheel-pulse handler, reads a variable, watches the distance, steps,
// halts the running core, reads device registers and detaches; the ride
// then ends as a ride without the debugger does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "debug/gdb_mi.h"

namespace nerk {
namespace {

using namespace std::chrono_literals;
using testing::Process;

using testing::field;
using testing::Gdb;
using testing::kWait;
using testing::slurp;

const std::string kScenario = std::string(NERK_TEST_DATA_DIR) + "/debug/first_pulses.yaml";

// The ride as it goes without a debugger: its console and picture in OUT/plain.
::testing::AssertionResult ride_without_debugger(const std::string& out) {
    std::filesystem::create_directories(out + "/plain");
    std::filesystem::create_directories(out + "/debugged");
    const auto plain = testing::run({NERK_SIM_PROGRAM, "--scenario", kScenario, "--out-dir",
                                     out + "/plain", "--uart-out", out + "/plain/console.txt"},
                                    kWait);
    if (plain.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << plain.output;
}

// The same ride held at the entry for a debugger: its outputs in OUT/debugged.
Process ride_for_debugger(const std::string& out) {
    return Process({NERK_SIM_PROGRAM, "--scenario", kScenario, "--out-dir", out + "/debugged",
                    "--uart-out", out + "/debugged/console.txt", "--gdb", "0", "--gdb-wait"});
}

TEST(GdbSession, WorksTheRideAndLeavesItAsItWouldHaveBeen) {
    const std::string out = "gdb-session-" + std::to_string(::getpid());  // in the build tree
    ASSERT_TRUE(ride_without_debugger(out));
    Process sim = ride_for_debugger(out);
    Gdb gdb(NERK_FIRMWARE_ELF);
    ASSERT_TRUE(gdb.attach(sim));
    EXPECT_NE(gdb.command("-data-evaluate-expression $pc").find("<main"), std::string::npos)
        << "held at the image's entry";

    gdb.command("-break-insert wheelTickHandler");
    gdb.command("-exec-continue");
    const std::string at_handler = gdb.stopped();
    EXPECT_EQ(field(at_handler, "reason"), "breakpoint-hit");
    EXPECT_NE(field(at_handler, "func").find("wheelTickHandler"), std::string::npos) << at_handler;
    EXPECT_EQ(field(gdb.command("-data-evaluate-expression distancia"), "value"), "0");
    EXPECT_EQ(field(gdb.command("-data-evaluate-expression \"$spsr_irq & 0x1f\""), "value"), "19")
        << "the banked SPSR of IRQ mode: the interrupted code ran in SVC";

    gdb.command("-break-delete");
    EXPECT_NE(gdb.command("-break-watch distancia").find("^done"), std::string::npos);
    gdb.command("-exec-continue");
    const std::string watched = gdb.stopped();
    EXPECT_EQ(field(watched, "reason"), "watchpoint-trigger") << watched;
    EXPECT_EQ(field(watched, "new"), "140") << watched;
    gdb.command("-break-delete");

    // One ARM instruction.
    const std::string before = field(gdb.command("-data-evaluate-expression $pc"), "value");
    gdb.command("-exec-step-instruction");
    EXPECT_EQ(field(gdb.stopped(), "reason"), "end-stepping-range");
    const std::string after = field(gdb.command("-data-evaluate-expression $pc"), "value");
    EXPECT_NE(before, after);

    // Ctrl-C on a running core.
    gdb.command("-exec-continue");
    gdb.command("-exec-interrupt");
    const std::string interrupted = gdb.stopped();
    EXPECT_EQ(field(interrupted, "signal-name"), "SIGINT") << interrupted;

    // Device registers through the model, with no side effect: the UART's
    // receive register and error flags read twice alike.
    for (int look = 0; look < 2; ++look) {
        EXPECT_NE(gdb.command("-data-read-memory-bytes 0x01d00024 1").find("contents=\"00\""),
                  std::string::npos);
        EXPECT_NE(gdb.console("monitor regs UART0").find("UERSTAT0"), std::string::npos);
    }
    EXPECT_NE(gdb.console("monitor time").find("virtual time"), std::string::npos);
    const std::string unknown = gdb.console("monitor tiem");
    EXPECT_NE(unknown.find("monitor commands:"), std::string::npos) << unknown;
    EXPECT_LT(unknown.find("unknown monitor command 'tiem'"), unknown.find("monitor commands:"))
        << unknown;
    EXPECT_NE(gdb.command("-target-detach").find("^done"), std::string::npos);
    gdb.command("-gdb-exit");

    const std::string rest = sim.rest(kWait);
    EXPECT_EQ(sim.wait(kWait), 0) << rest;
    EXPECT_NE(rest.find("PASS first pulses (22 steps, 10.902 s virtual)"), std::string::npos)
        << rest;
    EXPECT_EQ(slurp(out + "/debugged/console.txt"), slurp(out + "/plain/console.txt"));
    EXPECT_EQ(slurp(out + "/debugged/first_pulses.png"), slurp(out + "/plain/first_pulses.png"));
    std::filesystem::remove_all(out);
}

// A snapshot saved at a breakpoint and loaded after some steps takes the
// board back there; the ride then ends as one without the debugger does.
TEST(GdbSession, SavesAndLoadsTheWholeBoard) {
    // The model's working folder is this test's, in the build tree.
    const std::string name = "gdb-" + std::to_string(::getpid()) + ".snap";
    const std::string out = "gdb-snapshot-" + std::to_string(::getpid());
    ASSERT_TRUE(ride_without_debugger(out));
    Process sim = ride_for_debugger(out);
    Gdb gdb(NERK_FIRMWARE_ELF);
    ASSERT_TRUE(gdb.attach(sim));
    gdb.command("-break-insert wheelTickHandler");
    gdb.command("-exec-continue");
    EXPECT_EQ(field(gdb.stopped(), "reason"), "breakpoint-hit");
    gdb.command("-break-delete");
    const std::string pc = field(gdb.command("-data-evaluate-expression $pc"), "value");
    const std::string saved = gdb.console("monitor snapshot-save " + name);
    EXPECT_NE(saved.find("the whole board at"), std::string::npos) << saved;
    const std::string time = gdb.console("monitor time");
    for (int i = 0; i < 3; ++i) {
        gdb.command("-exec-step-instruction");
        gdb.stopped();
    }
    EXPECT_NE(gdb.console("monitor time"), time);

    const std::string loaded = gdb.console("monitor snapshot-load " + name);
    EXPECT_NE(loaded.find("the board is back at"), std::string::npos) << loaded;
    gdb.console("maintenance flush register-cache");
    EXPECT_EQ(gdb.console("monitor time"), time);
    EXPECT_EQ(field(gdb.command("-data-evaluate-expression $pc"), "value"), pc);
    // The steps before the load are of another past: none to go back to.
    gdb.command("-exec-step-instruction --reverse");
    const std::string back = gdb.stopped();
    EXPECT_NE(back.find("No more reverse-execution history."), std::string::npos) << back;
    EXPECT_NE(gdb.console("monitor snapshot-load ../x.snap").find("a plain file name"),
              std::string::npos);
    EXPECT_NE(gdb.command("-target-detach").find("^done"), std::string::npos);
    gdb.command("-gdb-exit");

    const std::string rest = sim.rest(kWait);
    EXPECT_EQ(sim.wait(kWait), 0) << rest;
    EXPECT_EQ(slurp(out + "/debugged/console.txt"), slurp(out + "/plain/console.txt"));
    EXPECT_EQ(slurp(out + "/debugged/first_pulses.png"), slurp(out + "/plain/first_pulses.png"));
    std::filesystem::remove(name);
    std::filesystem::remove_all(out);
}

// The firmware is all ARM code: the Thumb step is on the small image of the trace's test.
TEST(GdbSession, StepsAThumbInstruction) {
    const std::string elf = std::string(NERK_ARM_TEST_DIR) + "/trace.elf";
    Process sim({NERK_SIM_PROGRAM, "--until", "1ms", "--gdb", "0", "--gdb-wait", elf});
    Gdb gdb(elf);
    ASSERT_TRUE(gdb.attach(sim));
    gdb.command("-break-insert *thumb_part");  // its first instruction, no prologue skipped
    gdb.command("-exec-continue");
    EXPECT_EQ(field(gdb.stopped(), "reason"), "breakpoint-hit");
    EXPECT_EQ(field(gdb.command("-data-evaluate-expression \"$cpsr & 0x20\""), "value"), "32")
        << "in Thumb state";
    gdb.command("-exec-step-instruction");
    EXPECT_EQ(field(gdb.stopped(), "reason"), "end-stepping-range");
    EXPECT_EQ(field(gdb.command("-data-evaluate-expression $pc"), "value").substr(0, 10),
              "0xc1000ca ");
    EXPECT_EQ(field(gdb.command("-data-evaluate-expression $r2"), "value"), "5");
    gdb.command("-target-detach");
    gdb.command("-gdb-exit");
    EXPECT_EQ(sim.wait(kWait), 0) << sim.rest(kWait);
}

}  // namespace
}  // namespace nerk
