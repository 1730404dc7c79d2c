// Going back with the real debugger on a ride: reverse-stepi out of the
// wheel-pulse handler into the code it interrupted, whose registers are the
// ones the handler's entry saw; forward again to the same point, at the same
// time, with the same registers; reverse-continue to the previous writes of
// distancia under a watchpoint; reverse-next line by line and reverse-finish
// to the caller; and the start of the history.
#include <gtest/gtest.h>

#include <string>

#include "debug/gdb_mi.h"
#include "test_folder.h"

namespace nerk {
namespace {

using testing::field;
using testing::Gdb;
using testing::Process;
using testing::value;

const std::string kRide = std::string(NERK_TEST_DATA_DIR) + "/debug/ride.yaml";

// The registers as gdb shows them, in one line.
std::string registers(Gdb& gdb) {
    std::string all;
    for (const char* r : {"$r0", "$r1", "$r2", "$r3", "$r4", "$r5", "$r6", "$r7", "$r8", "$r9",
                          "$r10", "$r11", "$r12", "$sp", "$lr", "$pc", "$cpsr"})
        all += std::string(r) + "=" + value(gdb, std::string("(unsigned)") + r) + " ";
    return all;
}

std::string time_of(Gdb& gdb) {
    const std::string out = gdb.console("monitor time");
    const size_t at = out.find("virtual time");
    return at == std::string::npos ? out : out.substr(at, out.find("instructions", at) - at);
}

class GdbReverse : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gdb_.attach(sim_));
        gdb_.command("-break-insert wheelTickHandler");
        for (int hit = 0; hit < 3; ++hit) {  // a few pulses into the ride
            gdb_.command("-exec-continue");
            ASSERT_EQ(field(gdb_.stopped(), "reason"), "breakpoint-hit");
        }
    }
    void TearDown() override { gdb_.command("-gdb-exit"); }
    Process sim_{{NERK_SIM_PROGRAM, "--scenario", kRide, "--out-dir", test_folder(), "--gdb", "0",
                  "--gdb-wait"}};
    Gdb gdb_{NERK_FIRMWARE_ELF};
};

TEST_F(GdbReverse, StepsBackIntoTheInterruptedCodeAndForwardToTheSamePoint) {
    Gdb& gdb = gdb_;
    const std::string at_handler = registers(gdb), when = time_of(gdb);
    // What the interrupted code had, as the handler's entry keeps it.
    std::string interrupted;
    for (int n = 0; n <= 12; ++n)
        interrupted +=
            "$r" + std::to_string(n) + "=" + value(gdb, "(unsigned)$r" + std::to_string(n)) + " ";
    interrupted += "$sp=" + value(gdb, "(unsigned)$r13_svc") + " ";
    interrupted += "$lr=" + value(gdb, "(unsigned)$r14_svc") + " ";
    interrupted += "$pc=" + value(gdb, "(unsigned)$r14_irq - 4") + " ";
    interrupted += "$cpsr=" + value(gdb, "(unsigned)$spsr_irq") + " ";

    int steps = 0;
    while (value(gdb, "$cpsr & 0x1f") == "18" && steps < 32) {
        gdb.command("-exec-step-instruction --reverse");
        gdb.stopped();
        ++steps;
    }
    EXPECT_GT(steps, 1) << "through the monitor's forwarding";
    EXPECT_EQ(registers(gdb), interrupted);
    EXPECT_NE(time_of(gdb), when);

    gdb.command("-exec-continue");
    EXPECT_EQ(field(gdb.stopped(), "reason"), "breakpoint-hit");
    EXPECT_EQ(registers(gdb), at_handler);
    EXPECT_EQ(time_of(gdb), when);
}

TEST_F(GdbReverse, ContinuesBackToThePreviousWritesAndFinishesBackToTheCaller) {
    Gdb& gdb = gdb_;
    gdb.command("-break-delete");
    const int distance = std::stoi(value(gdb, "distancia"));
    ASSERT_GE(distance, 280);
    gdb.console("watch distancia");
    for (int back = 1; back <= 2; ++back) {
        gdb.command("-exec-continue --reverse");
        const std::string hit = gdb.stopped();
        EXPECT_EQ(field(hit, "reason"), "watchpoint-trigger") << hit;
        EXPECT_EQ(field(hit, "func"), "wheelTickHandler") << hit;
        // Just before the write: the value it had, a pulse's length less.
        EXPECT_EQ(std::stoi(value(gdb, "distancia")), distance - 140 * back) << hit;
    }
    gdb.command("-break-delete");

    gdb.command("-break-insert rtc_gettime");
    gdb.command("-exec-continue");
    gdb.stopped();
    gdb.command("-break-delete");
    const std::string first_line = field(gdb.command("-stack-info-frame"), "line");
    gdb.command("-exec-next");
    gdb.stopped();
    gdb.command("-exec-next");
    gdb.stopped();
    gdb.command("-exec-next --reverse");
    gdb.stopped();
    gdb.command("-exec-next --reverse");
    EXPECT_EQ(field(gdb.stopped(), "line"), first_line) << "reverse-next, line by line";
    gdb.command("-exec-next");
    gdb.stopped();
    gdb.command("-exec-finish --reverse");
    const std::string caller = gdb.stopped();
    EXPECT_EQ(field(caller, "func"), "calcularVelocidadMedia") << caller;

    EXPECT_NE(gdb.console("monitor history").find("snapshots"), std::string::npos);
    // Before the first thing the history holds, nothing more.
    gdb.command("-exec-continue --reverse");
    const std::string start = gdb.stopped();
    EXPECT_NE(start.find("No more reverse-execution history."), std::string::npos) << start;
    EXPECT_NE(gdb.console("monitor time").find("virtual time 0.0000"), std::string::npos);
}

}  // namespace
}  // namespace nerk
