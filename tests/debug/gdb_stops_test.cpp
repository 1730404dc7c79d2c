// The real debugger's stops as gdb on ARM expects them: a fault that
// --stop-on names reaches it as a signal at the faulting line, before the
// exception is entered; a watchpoint stops in the function that stores; a
// reset after `load` starts the image afresh; banked registers take
// writes; a step leaves pending interrupts for the run; gdb's own recording
// works on the one thread; the memory map is gdb's.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "debug/gdb_mi.h"
#include "test_folder.h"

namespace nerk {
namespace {

using testing::field;
using testing::Gdb;
using testing::kWait;
using testing::Process;
using testing::value;

const std::string kRide = std::string(NERK_TEST_DATA_DIR) + "/debug/ride.yaml";

TEST(GdbStops, AFaultStopsAtItsLineWithItsSignalAndContinuingTakesItsException) {
    const struct {
        std::string fault, signal, line;
        int vector;
        int mode;  // the exception's, after one step
    } cases[] = {
        {"abort", "SIGSEGV", "39", 0x10, 0x17},
        {"undefined", "SIGILL", "41", 0x04, 0x1b},
        {"swi", "SIGTRAP", "43", 0x08, 0x13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string elf = std::string(NERK_ARM_TEST_DIR) + "/fault_" + c.fault + ".elf";
        Process sim({NERK_SIM_PROGRAM, "--until", "100ms", "--stop-on", "abort,undefined,swi",
                     "--gdb", "0", "--gdb-wait", elf});
        Gdb gdb(elf);
        ASSERT_TRUE(gdb.attach(sim));
        gdb.command("-exec-continue");
        const std::string stop = gdb.stopped();
        EXPECT_EQ(field(stop, "reason"), "signal-received") << stop;
        EXPECT_EQ(field(stop, "signal-name"), c.signal) << stop;
        EXPECT_EQ(field(stop, "func"), "fault") << stop;
        EXPECT_EQ(field(stop, "line"), c.line) << stop;
        EXPECT_NE(gdb.command("-stack-list-frames").find("func=\"_start\""), std::string::npos)
            << "bt shows the caller";
        // A step takes the exception as the chip would: at its vector, in its mode.
        gdb.command("-exec-step-instruction");
        gdb.stopped();
        EXPECT_EQ(std::stoi(value(gdb, "$pc"), nullptr, 0), c.vector);
        EXPECT_EQ(value(gdb, "$cpsr & 0x1f"), std::to_string(c.mode));
        // The run goes on from there to its end: the monitor parks the empty slot.
        gdb.command("-exec-continue");
        EXPECT_EQ(field(gdb.stopped(), "reason"), "exited-normally");
        gdb.command("-gdb-exit");
        EXPECT_EQ(sim.wait(kWait), 0) << sim.rest(kWait);
    }
}

// The last store of nuevaMuestra before its return: gdb steps it and names
// the function that made it, with the old and new values.
TEST(GdbStops, AWatchpointStopsInTheFunctionThatStores) {
    Process sim({NERK_SIM_PROGRAM, "--scenario", kRide, "--out-dir", test_folder(), "--gdb", "0",
                 "--gdb-wait"});
    Gdb gdb(NERK_FIRMWARE_ELF);
    ASSERT_TRUE(gdb.attach(sim));
    gdb.command("-break-insert nuevaMuestra");
    gdb.command("-exec-continue");
    gdb.stopped();
    gdb.command("-break-delete");
    gdb.console("set var numMedias = 10");  // a full window: the sample goes to medias[9]
    gdb.console("watch -l medias[9]");
    gdb.command("-exec-continue");
    const std::string hit = gdb.stopped();
    EXPECT_EQ(field(hit, "reason"), "watchpoint-trigger") << hit;
    EXPECT_EQ(field(hit, "func"), "nuevaMuestra") << hit;
    EXPECT_EQ(field(hit, "old"), "0") << hit;
    EXPECT_EQ(field(hit, "new"), value(gdb, "velocidadKH")) << hit;
    gdb.command("-gdb-exit");
}

// After a run has changed them, `load` and a reset give main the image's
// globals; `reset halt` holds at the entry, and gdb sees the new registers.
TEST(GdbStops, LoadAndResetStartTheImageAfresh) {
    Process sim({NERK_SIM_PROGRAM, "--scenario", kRide, "--out-dir", test_folder(), "--gdb", "0",
                 "--gdb-wait"});
    Gdb gdb(NERK_FIRMWARE_ELF, std::string(NERK_SOURCE_DIR) + "/scripts/board.gdb");
    ASSERT_TRUE(gdb.attach(sim));
    gdb.command("-break-insert wheelTickHandler");
    gdb.command("-exec-continue");
    gdb.stopped();
    gdb.command("-break-delete");
    gdb.console("set var velocidadMax = 11");
    gdb.console("set var numMedias = 10");
    EXPECT_NE(gdb.console("load").find("^done"), std::string::npos);
    EXPECT_NE(gdb.console("monitor reset halt").find("halted at the image's entry"),
              std::string::npos);
    EXPECT_NE(value(gdb, "$pc").find("<main"), std::string::npos) << "no stale registers";
    EXPECT_EQ(value(gdb, "velocidadMax"), "0");
    EXPECT_EQ(value(gdb, "(int)numMedias"), "0");
    EXPECT_EQ(value(gdb, "distancia"), "0");
    gdb.console("monitor reset");
    EXPECT_EQ(value(gdb, "$pc"), "0x0") << "the plain reset starts in the monitor";
    gdb.command("-gdb-exit");
}

// The standard way, with no flush: in extended-remote, `start` and `run`
// after `load` restart the image as the run began, held at its entry, and
// gdb reads every register afresh; the history starts again there; a kill
// waits for the next run, and the debugger leaving then ends the run.
// The *stopped record of what gdb said, and the registers' values of a listing.
std::string stop_of(const std::string& records) {
    const size_t at = records.find("*stopped");
    return at == std::string::npos ? "" : records.substr(at);
}
std::string register_values(const std::string& records) {
    const size_t at = records.find("^done,register-values=");
    return at == std::string::npos ? "" : records.substr(at);
}
double seconds(const std::string& monitor_time) {
    std::smatch m;
    if (!std::regex_search(monitor_time, m, std::regex("virtual time ([0-9.]+) s"))) return -1;
    return std::stod(m[1]);
}

TEST(GdbStops, RunInExtendedRemoteStartsTheImageAfresh) {
    Process sim(
        {NERK_SIM_PROGRAM, "--until", "100s", "--gdb", "0", "--gdb-wait", NERK_FIRMWARE_ELF});
    Gdb gdb(NERK_FIRMWARE_ELF);
    ASSERT_TRUE(gdb.attach(sim, true));
    const std::string at_entry = gdb.command("-data-list-register-values x");
    gdb.command("-break-insert lcd_clear");
    gdb.command("-exec-continue");
    gdb.stopped();
    gdb.command("-break-delete");
    gdb.console("set var velocidadMax = 11");
    gdb.console("set var numMedias = 10");
    const double before = seconds(gdb.console("monitor time"));
    EXPECT_NE(gdb.console("load").find("^done"), std::string::npos);

    gdb.command("-exec-run --start");
    const std::string start = gdb.stopped();
    EXPECT_EQ(field(stop_of(start), "func"), "main") << start;
    EXPECT_EQ(register_values(gdb.command("-data-list-register-values x")),
              register_values(at_entry))
        << "the entry's registers";
    EXPECT_EQ(value(gdb, "velocidadMax"), "0");
    EXPECT_EQ(value(gdb, "(int)numMedias"), "0");
    // The history begins at the restart: going back ends at once, later than before it.
    gdb.command("-exec-step-instruction --reverse");
    const std::string back = gdb.stopped();
    EXPECT_NE(back.find("No more reverse-execution history."), std::string::npos) << back;
    EXPECT_GT(seconds(gdb.console("monitor time")), before);
    EXPECT_NE(value(gdb, "$pc").find("<main"), std::string::npos);

    // run while the program runs: killed and started again, to the breakpoint.
    gdb.console("set var velocidadMax = 11");
    gdb.command("-break-insert lcd_clear");
    gdb.command("-exec-run");
    EXPECT_EQ(field(stop_of(gdb.stopped()), "func"), "lcd_clear");
    EXPECT_EQ(value(gdb, "velocidadMax"), "0");
    // A kill waits for the next run; the debugger leaving then ends the run.
    EXPECT_NE(gdb.console("kill").find("^done"), std::string::npos);
    gdb.command("-gdb-exit");
    EXPECT_EQ(sim.wait(kWait), 0) << sim.rest(kWait);
}

TEST(GdbStops, BankedRegistersRecordingAndTheMemoryMap) {
    Process sim({NERK_SIM_PROGRAM, "--scenario", kRide, "--out-dir", test_folder(), "--gdb", "0",
                 "--gdb-wait"});
    Gdb gdb(NERK_FIRMWARE_ELF);
    ASSERT_TRUE(gdb.attach(sim));

    const std::string map = gdb.console("info mem");
    for (const char* region :
         {"0x00000000 0x00200000 ro", "0x01c00000 0x02000000 rw", "0x0c000000 0x0c800000 rw"})
        EXPECT_NE(map.find(region), std::string::npos) << region << "\n" << map;

    gdb.command("-break-insert wheelTickHandler");
    gdb.command("-exec-continue");
    gdb.stopped();
    gdb.command("-break-delete");
    // Every mode's banked registers and SPSRs take a write, the current mode's too.
    for (const std::string r :
         {"$r13_irq", "$r14_svc", "$r8_fiq", "$r12_usr", "$spsr_abt", "$spsr_irq", "$r13_usr"}) {
        const std::string was = value(gdb, r);
        gdb.console("set var " + r + " = 0x1234");
        EXPECT_EQ(value(gdb, r + " == 0x1234"), "true") << r;
        gdb.console("set var " + r + " = " + was);
        EXPECT_EQ(value(gdb, r), was) << r;
    }
    EXPECT_EQ(value(gdb, "$sp == $r13_irq"), "true") << "the current mode's bank is the registers";

    // gdb's own recording on the one thread: forward, then back.
    EXPECT_NE(gdb.console("record full").find("^done"), std::string::npos);
    const std::string before = value(gdb, "$pc"), r0 = value(gdb, "$r0");
    gdb.console("stepi 3");
    gdb.stopped();
    EXPECT_NE(value(gdb, "$pc"), before);
    gdb.console("reverse-stepi 3");
    gdb.stopped();
    EXPECT_EQ(value(gdb, "$pc"), before);
    EXPECT_EQ(value(gdb, "$r0"), r0);
    gdb.console("record stop");
    gdb.command("-gdb-exit");
}

// A core in a loop with IRQs on and the timer's request pending: a step
// runs the loop's instruction, unless the setting has it take the interrupt.
TEST(GdbStops, AStepLeavesAPendingInterruptUnlessAskedToTakeIt) {
    const std::string elf = std::string(NERK_ARM_TEST_DIR) + "/fault_unhandled.elf";
    Process sim({NERK_SIM_PROGRAM, "--until", "100ms", "--gdb", "0", "--gdb-wait", elf});
    Gdb gdb(elf);
    ASSERT_TRUE(gdb.attach(sim));
    gdb.command("-break-insert faults.S:63");  // 2: b 2b, IRQs on
    gdb.command("-exec-continue");
    gdb.stopped();
    gdb.command("-break-delete");
    const std::string loop = value(gdb, "$pc");
    constexpr auto kTimer0Pending = "(*(unsigned*)0x01e00004 >> 13) & 1";
    for (int i = 0; i < 20 && value(gdb, kTimer0Pending) != "1"; ++i) {
        gdb.console("stepi 50");
        gdb.stopped();
    }
    ASSERT_EQ(value(gdb, kTimer0Pending), "1");
    gdb.console("stepi 3");
    gdb.stopped();
    EXPECT_EQ(value(gdb, "$pc"), loop);
    EXPECT_NE(gdb.console("monitor step-interrupts on").find("as the chip would"),
              std::string::npos);
    gdb.command("-exec-step-instruction");
    gdb.stopped();
    EXPECT_EQ(value(gdb, "$pc"), "0x18");
    EXPECT_EQ(value(gdb, "$cpsr & 0x1f"), "18");
    gdb.command("-gdb-exit");
}

}  // namespace
}  // namespace nerk
