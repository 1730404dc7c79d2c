// --trace on the small image tests/arm/trace.S: its known instructions (ARM
// and Thumb, disassembled), its SWI and the timer's interrupt with their
// returns, its register writes, in order; only within the time window; and
// a traced run as long, cycle for cycle, as one without the trace. The
// compact form turns back into the same text, at a tenth of its size or
// less, and s3cev40-trace says what is wrong with a file that is not one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "debug/process.h"
#include "test_folder.h"

namespace nerk {
namespace {

using namespace std::chrono_literals;

const std::string kImage = std::string(NERK_ARM_TEST_DIR) + "/trace.elf";

// The trace's lines without their time and cycle.
std::vector<std::string> events(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    const std::regex stamp("^[0-9]+\\.[0-9]{9} [0-9]+ ");
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        lines.push_back(std::regex_replace(line, stamp, ""));
    }
    return lines;
}

// `expected` appears in `lines` in this order, each line right after the one before.
void expect_run(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    auto at = std::find(lines.begin(), lines.end(), expected.front());
    ASSERT_NE(at, lines.end()) << expected.front();
    for (const std::string& e : expected) {
        ASSERT_NE(at, lines.end()) << "the trace ends before " << e;
        EXPECT_EQ(*at++, e);
    }
}

std::string trace_file(const std::string& name) {
    return test_folder() + name;
}

testing::Ran run(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {NERK_SIM_PROGRAM, "--until", "200us", "--stats"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(kImage);
    return testing::run(argv, 60s);
}

TEST(Trace, ShowsTheImagesInstructionsInterruptsAndRegisterWritesInOrder) {
    const std::string file = trace_file("trace-all.txt");
    const auto r = run({"--trace", file, "--trace-events", "insn,irq,exception,io:TIMERS"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> lines = events(file);
    expect_run(lines, {
                          "insn 0x0c100018 _start+0x18: mov r0, #1",
                          "insn 0x0c10001c _start+0x1c: svc #1",
                          "exception swi at 0x0c10001c _start+0x1c, vector 0x00000008",
                      });
    expect_run(lines, {
                          "insn 0x0c1000a8 swi_handler+0x0: movs pc, lr",
                          "exception swi return to 0x0c100020 _start+0x20",
                          "insn 0x0c100020 _start+0x20: add r0, r0, #2",
                      });
    expect_run(lines, {
                          "insn 0x0c10002c _start+0x2c: bx r1",
                          "insn 0x0c1000c8 thumb_part+0x0: movs r2, #5",
                          "insn 0x0c1000ca thumb_part+0x2: adds r2, #1",
                          "insn 0x0c1000cc thumb_part+0x4: bx lr",
                          "insn 0x0c100030 _start+0x30: ldr r1, [pc, #0x60]",
                          "insn 0x0c100034 _start+0x34: mov r2, #0x64",
                          "insn 0x0c100038 _start+0x38: str r2, [r1]",
                          "io write TIMERS.TCNTB0 0x00000064 by 0x0c100038 _start+0x38",
                      });
    expect_run(lines, {
                          "irq TIMER0 taken at 0x0c100078 _start+0x78, handler 0x0c1000ac "
                          "irq_handler+0x0",
                          "insn 0x00000018 vectors+0x18: b #0x184",
                          "insn 0x00000184 fwd_irq+0x0: sub sp, sp, #4",
                      });
    expect_run(lines, {
                          "insn 0x0c1000c0 irq_handler+0x14: subs pc, lr, #4",
                          "irq TIMER0 return to 0x0c100078 _start+0x78",
                          "insn 0x0c100078 _start+0x78: add r3, r3, #1",
                      });
    for (const std::string& line : lines)
        EXPECT_TRUE(line.rfind("io ", 0) != 0 || line.find("TIMERS.") != std::string::npos)
            << "io:TIMERS only: " << line;

    // The same run, cycle for cycle, without the trace.
    const auto plain = run({});
    const std::regex cycles("cycles ([0-9]+)");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_search(r.output, a, cycles) &&
                std::regex_search(plain.output, b, cycles));
    EXPECT_EQ(a[1], b[1]);
}

TEST(Trace, KeepsToItsWindow) {
    const std::string file = trace_file("trace-window.txt");
    const auto r = run({"--trace", file, "--trace-events", "insn,irq", "--trace-from", "100us",
                        "--trace-until", "115us"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> lines = events(file);
    ASSERT_FALSE(lines.empty());
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const double t = std::stod(line);
        EXPECT_GE(t, 100e-6) << line;
        EXPECT_LT(t, 115e-6) << line;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "irq TIMER0 taken at 0x0c100078 _start+0x78, handler 0x0c1000ac "
                        "irq_handler+0x0"),
              lines.end());
}

// The firmware polling the pen line at its calibration screen: every pass's
// read is in the trace (the core's polling fast path stands aside for it).
TEST(Trace, ShowsEveryReadOfAPollingLoop) {
    const std::string file = trace_file("trace-polling.txt");
    const auto r = testing::run({NERK_SIM_PROGRAM, "--until", "1.9s", "--uart-out", "/dev/null",
                                 "--trace", file, "--trace-events", "io:PORTS", "--trace-from",
                                 "1.8s", "--trace-until", "1.801s", NERK_FIRMWARE_ELF},
                                60s);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> lines = events(file);
    // A pass is ldr, tst and a taken bne: 5 + 2 + 6 cycles, about 4900 in 1 ms at 64 MHz.
    const auto reads = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("io read  PORTS.PDATG", 0) == 0;
    });
    EXPECT_GT(reads, 4800) << lines.size() << " lines";
}

// The boot monitor's code by its functions, from the ELF beside its ROM;
// and a diagnostic at the time and cycle of the instruction that caused it.
TEST(Trace, NamesTheBootMonitorsFunctions) {
    const std::string file = trace_file("trace-monitor.txt");
    const auto r = testing::run({NERK_SIM_PROGRAM, "--until", "1ms", "--trace", file,
                                 std::string(NERK_ARM_TEST_DIR) + "/fault_unhandled.elf"},
                                60s);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> lines = events(file);
    EXPECT_EQ(lines.front(), "io write WDT.WTCON 0x00000000 by 0x000004b0 reset+0x8");
    const auto irq = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("irq TIMER0 taken", 0) == 0;
    });
    ASSERT_NE(irq, lines.end());
    EXPECT_NE(irq->find("handler 0x00000538 unhandled+0x0"), std::string::npos) << *irq;
    // The empty slot is reached at the IRQ's entry (cycle 812) plus the
    // vector's branch: the log says so, not the start of the slice.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.output, m,
        std::regex("\\[0\\.000107 s, cycle ([0-9]+)\\] pc 0x00000538 \\(unhandled\\+0x0\\)")))
        << r.output;
    EXPECT_GT(std::stoi(m[1]), 812);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A folder of the build tree's scratch space for this test program, gone
// at the end of a test that passed.
std::string scratch(const std::string& name) {
    const std::string dir =
        std::string(NERK_TEST_SCRATCH_DIR) + "/" + name + "-" + std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(Trace, CompactTurnsBackIntoTheTextAtATenthOfItsSize) {
    struct Case {
        const char* what;
        std::vector<std::string> run;
        double at_most;  // the compact trace's size over the text's
    };
    const std::vector<Case> cases = {
        {"every event of the small image",
         {"--until", "200us", "--trace-events", "insn,irq,exception,io", kImage},
         1.0},
        {"the firmware's start-up, instructions and all",
         {"--until", "4ms", "--uart-out", "/dev/null", "--trace-events", "insn,irq,exception,io",
          "--trace-from", "1ms", NERK_FIRMWARE_ELF},
         0.1},
    };
    const std::string dir = scratch("compact-trace");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto traced = [&](const std::string& format, const std::string& file) {
            std::vector<std::string> argv = {NERK_SIM_PROGRAM, "--trace", file, "--trace-format",
                                             format};
            argv.insert(argv.end(), c.run.begin(), c.run.end());
            const auto r = testing::run(argv, 60s);
            EXPECT_EQ(r.status, 0) << r.output;
        };
        traced("text", dir + "trace.txt");
        traced("compact", dir + "trace.bin");
        const auto converted =
            testing::run({NERK_TRACE_PROGRAM, dir + "trace.bin", dir + "back.txt"}, 60s);
        ASSERT_EQ(converted.status, 0) << converted.output;
        const std::string text = read_file(dir + "trace.txt");
        ASSERT_GT(text.size(), 10000u);
        EXPECT_TRUE(read_file(dir + "back.txt") == text) << "not the same text";
        const auto compact = static_cast<double>(std::filesystem::file_size(dir + "trace.bin"));
        EXPECT_LE(compact / static_cast<double>(text.size()), c.at_most);
    }
    if (!HasFailure()) std::filesystem::remove_all(dir);
}

TEST(Trace, ConverterSaysWhatIsWrongWithAFileThatIsNoCompactTrace) {
    const std::string dir = scratch("compact-trace-damage");
    ASSERT_EQ(testing::run({NERK_SIM_PROGRAM, "--until", "200us", "--trace", dir + "whole.bin",
                            "--trace-format", "compact", "--trace-events", "insn", kImage},
                           60s)
                  .status,
              0);
    const std::string whole = read_file(dir + "whole.bin");
    std::ofstream(dir + "cut.bin", std::ios::binary) << whole.substr(0, whole.size() - 3);
    std::ofstream(dir + "text.txt") << "0.000000000 0 insn 0x0c100000 _start+0x0: mov r0, #0\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{dir + "text.txt"}, 1, "not a compact trace"},
        {{dir + "cut.bin"}, 1, "the trace is cut short at byte"},
        {{dir + "no-such.bin"}, 1, "cannot read " + dir + "no-such.bin"},
        {{}, 2, "usage: s3cev40-trace TRACE [OUT]"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {NERK_TRACE_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = testing::run(argv, 60s);
        EXPECT_EQ(r.status, c.status) << c.says;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // A cut trace still gives the lines before the cut.
    const auto r = testing::run({NERK_TRACE_PROGRAM, dir + "cut.bin"}, 60s);
    EXPECT_NE(r.output.find("insn 0x0c100018 _start+0x18: mov r0, #1\n"), std::string::npos);
    if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nerk
