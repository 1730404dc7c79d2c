// s3cev40-sim from the outside: exit status and the one line it says for bad
// input, and a good run's console file, screenshot and statistics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "model/held_port.h"
#include "model/sim_program.h"

namespace {

namespace fs = std::filesystem;
using nerk::testing::HeldPort;
using nerk::testing::kSimProgram;
using nerk::testing::run_sim;
const std::string kImage = std::string(NERK_ARM_TEST_DIR) + "/devices.elf";

TEST(CommandLineTest, BadInputGivesOneLineAndItsStatus) {
    ASSERT_TRUE(fs::exists(kSimProgram)) << kSimProgram;
    const HeldPort taken;
    const std::string taken_port = std::to_string(taken.port());
    const struct {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"--bogus " + kImage, 2, "unknown option --bogus"},
        {"--until 5 " + kImage, 2, "--until: '5' is not a time"},
        {"--until", 2, "--until needs a time"},
        {"", 2, "no image given"},
        {"--until 1ms /no/such.elf", 1, "/no/such.elf: cannot open the file"},
        {"--until 1ms " + std::string(NERK_ARM_TEST_DIR), 1,
         std::string(NERK_ARM_TEST_DIR) + ": a directory, not an ELF file"},
        {"--until 1ms --rom /no/rom.bin " + kImage, 1,
         "/no/rom.bin: cannot open the boot monitor ROM"},
        {"--until 1ms --backgrounds /no/dir " + kImage, 1,
         "/no/dir/pantalla0.bmp: cannot open the file"},
        {"--until 1ms --uart-in /no/such.txt " + kImage, 1,
         "/no/such.txt: cannot open the file (No such file or directory)"},
        {"--until 1ms --uart-in " + std::string(NERK_ARM_TEST_DIR) + " " + kImage, 1,
         std::string(NERK_ARM_TEST_DIR) + ": a directory, not a file of console input"},
        {"--port 99999 --ui " + kImage, 2, "--port: '99999' is not a port number"},
        // Outputs and resources that cannot be had stop the run before it
        // starts (the console would print on the first line otherwise).
        {"--until 5s --screenshot /no/such/dir/lcd.png " + kImage, 1,
         "cannot write /no/such/dir/lcd.png"},
        {"--until 5s --uart-out /no/such/dir/console.txt " + kImage, 1,
         "cannot write /no/such/dir/console.txt"},
        {"--ui --port " + taken_port + " " + kImage, 1, "cannot listen on 127.0.0.1:" + taken_port},
        {"--ui /no/such.elf", 1, "/no/such.elf: cannot open the file"},
        // An option of one way of running given to another would be ignored.
        {"--scenario x.yaml --until 1s", 2, "--until does not go with --scenario"},
        {"--ui --stats " + kImage, 2, "--stats does not go with --ui"},
        {"--ui --scenario x.yaml", 2, "--ui does not go with --scenario"},
        {"--record r.yaml " + kImage, 2, "--record goes with --scenario only"},
        {"--port 9000 " + kImage, 2, "--port goes with --ui only"},
        {"--ui --no-ui --open " + kImage, 2, "--open goes with --ui only"},
        {"--ui --uart-in c.txt", 2, "--uart-in does not go with --ui"},
        {"--cpu z80 " + kImage, 2, "--cpu: 'z80' is not a core: arm7tdmi, translator or unicorn"},
        // A suite of scenarios: its numbers, and the outputs of one run.
        {"--junit j.xml " + kImage, 2, "--junit goes with --scenario only"},
        {"--scenario x.yaml --jobs 0", 2, "--jobs: '0' is not a number 1..1024"},
        {"--scenario x.yaml --shard 3/2", 2, "--shard: '3/2' is not a shard K/N with 1 <= K <= N"},
        {"--scenario x.yaml --shard 1", 2, "--shard: '1' is not a shard K/N"},
        {"--scenario x.yaml y.yaml --record r.yaml", 2, "--record goes with one scenario, not 2"},
        {"--scenario x.yaml y.yaml --timeline t.json", 2,
         "--timeline goes with one scenario, not 2"},
        // The tools: a window without a waveform, an empty window, a signal
        // the board has not, instruction events from a core that has none,
        // an image without a line table, an output that cannot be written.
        {"--vcd-from 1ms " + kImage, 2, "--vcd-from goes with --vcd"},
        {"--coverage-base . " + kImage, 2, "--coverage-base goes with --coverage"},
        {"--semihosting-dir . " + kImage, 2, "--semihosting-dir goes with --semihosting"},
        {"--semihosting --semihosting-dir /no/dir " + kImage, 2,
         "--semihosting-dir: '/no/dir' is not a folder"},
        {"--scenario x.yaml --semihosting", 2, "--semihosting does not go with --scenario"},
        {"--vcd v.vcd --vcd-from 2ms --vcd-until 1ms " + kImage, 2,
         "--vcd-from is after --vcd-until"},
        {"--vcd v.vcd --vcd-signals PB9,PZ1 " + kImage, 2,
         "--vcd-signals: no signal or group PZ1 ("},
        {"--cpu unicorn --profile p.folded " + kImage, 2,
         "--profile needs our core: the unicorn core (--cpu unicorn) reports no instructions"},
        {"--ui --vcd v.vcd", 2, "--vcd does not go with --ui"},
        {"--until 1ms --coverage c.info " + kImage, 1,
         kImage + ": no debug information (build the image with -g for coverage)"},
        {"--until 1ms --profile /no/such/dir/p.folded " + kImage, 1,
         "cannot write /no/such/dir/p.folded"},
        {"--until 1ms --vcd /no/such/dir/v.vcd " + kImage, 1, "cannot write /no/such/dir/v.vcd"},
        {"--until 1ms --vcd late.vcd --vcd-from 2ms " + std::string(NERK_ARM_TEST_DIR) +
             "/branches.elf",
         1, "--vcd-from is past the end of the run (at 1.000 ms): no waveform written"},
        // The debugging tools.
        {"--bind 0.0.0.0 " + kImage, 2, "--bind goes with --ui or --gdb"},
        {"--gdb-wait " + kImage, 2, "--gdb-wait goes with --gdb"},
        {"--trace-from 1s " + kImage, 2, "--trace-from goes with --trace"},
        {"--gdb 70000 " + kImage, 2, "--gdb: '70000' is not a port number"},
        {"--stop-on abort,segv " + kImage, 2, "--stop-on: 'segv' is not a fault"},
        {"--trace t.txt --trace-events insn,dma " + kImage, 2,
         "--trace-events: 'dma' is not a trace event"},
        {"--trace t.txt --trace-from 2s --trace-until 1s " + kImage, 2,
         "--trace-from comes after --trace-until"},
        {"--until 1ms --gdb " + taken_port + " " + kImage, 1,
         "cannot listen for the debugger on 127.0.0.1 port " + taken_port},
        {"--until 1ms --cpu unicorn --gdb 0 " + kImage, 2,
         "--gdb needs our core: the unicorn core (--cpu unicorn) reports no instructions and has "
         "no debug interface"},
        {"--until 1ms --cpu unicorn --trace /dev/null --trace-events insn " + kImage, 2,
         "--trace of insn, irq or exception needs our core"},
        {"--until 1ms --cpu unicorn --trace /dev/null " + kImage, 2,
         "--trace of insn, irq or exception needs our core"},
        {"--until 1ms --stop-on fatal " + kImage, 1,
         "--stop-on fatal: the image has no function fatalerror"},
        {"--until 1ms --trace /no/such/dir/t.txt " + kImage, 1,
         "cannot write /no/such/dir/t.txt: No such file or directory"},
        {"--until 1ms --trace /dev/null --trace-events io:DMA " + kImage, 1,
         "--trace io:DMA: no such device"},
        // Snapshots.
        {"--save-at 1ms " + kImage, 2, "--save-at goes with --save-snapshot"},
        {"--ui --save-snapshot s.snap", 2, "--save-snapshot does not go with --ui"},
        {"--until 1ms --load-snapshot /no/such.snap " + kImage, 1,
         "cannot read the snapshot /no/such.snap"},
        {"--until 1ms --save-snapshot /no/such/dir/s.snap " + kImage, 1,
         "cannot write /no/such/dir/s.snap"},
        {"--until 1ms --log /dev/null --uart-out /dev/null --save-snapshot never.snap --save-at "
         "2ms " +
             kImage,
         1, "the run ended at 0.001 s, before --save-at: no snapshot"},
        {"--until 1ms --log /dev/null --uart-out /dev/null --cpu unicorn --save-snapshot "
         "unicorn.snap " +
             kImage,
         1,
         "cannot save a snapshot to unicorn.snap: the unicorn core cannot be saved in a snapshot "
         "(use --cpu arm7tdmi)"},
    };
    for (const auto& c : cases) {
        const auto r = run_sim(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
    }
    EXPECT_FALSE(fs::exists("late.vcd"));  // no header-only waveform left behind
}

TEST(CommandLineTest, RunsToTheTimeWithConsoleFileScreenshotAndStatistics) {
    const std::string id = std::to_string(::getpid());
    const fs::path console = fs::temp_directory_path() / ("nerk-console-" + id);
    const fs::path screenshot = fs::temp_directory_path() / ("nerk-lcd-" + id + ".png");
    const auto r = run_sim("--until 25ms --stats --uart-out " + console.string() +
                           " --screenshot " + screenshot.string() + " " + kImage);
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(console);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fs::remove(console);
    std::ifstream picture(screenshot, std::ios::binary);
    std::string magic(4, '\0');
    picture.read(magic.data(), 4);
    fs::remove(screenshot);
    EXPECT_EQ(magic, "\x89PNG");
    EXPECT_EQ(text.substr(0, 15), "boot 1\ntick 10\n");
    for (const char* line : {"instructions ", "cycles ", "virtual time 0.025000 s", "wall time ",
                             "MIPS ", "virtual/wall "})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// The console's input is read as the line takes it: an endless one does not
// keep the run from starting, nor fill the memory.
TEST(CommandLineTest, AnEndlessConsoleInputIsStreamed) {
    const auto r = run_sim("--until 200ms --uart-out /dev/null --uart-in /dev/zero " +
                           std::string(NERK_FIRMWARE_ELF));
    EXPECT_EQ(r.status, 0) << r.output;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A run saved at a time and a run loaded from that snapshot: the second goes
// on as the first did, to the same console and the same screen.
TEST(CommandLineTest, ARunGoesOnFromTheSnapshotSavedAtATime) {
    const fs::path dir = fs::path("snapshot-run-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string snap = (dir / "at10ms.snap").string();
    const auto whole = run_sim("--until 30ms --save-snapshot " + snap + " --save-at 10ms" +
                               " --uart-out " + (dir / "whole.txt").string() + " --screenshot " +
                               (dir / "whole.png").string() + " " + kImage);
    ASSERT_EQ(whole.status, 0) << whole.output;
    const auto rest = run_sim("--until 30ms --load-snapshot " + snap + " --uart-out " +
                              (dir / "rest.txt").string() + " --screenshot " +
                              (dir / "rest.png").string() + " " + kImage);
    ASSERT_EQ(rest.status, 0) << rest.output;
    const std::string all = read_file(dir / "whole.txt"), after = read_file(dir / "rest.txt");
    EXPECT_FALSE(after.empty());
    EXPECT_LT(after.size(), all.size()) << "the console from 10 ms on only";
    EXPECT_EQ(all.substr(all.size() - std::min(all.size(), after.size())), after);
    EXPECT_EQ(read_file(dir / "rest.png"), read_file(dir / "whole.png"));
    fs::remove_all(dir);
}

TEST(CommandLineTest, TheToolsWriteTheirFilesAtTheEndOfTheRun) {
    const fs::path dir = fs::temp_directory_path() / ("nerk-tools-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string image = std::string(NERK_ARM_TEST_DIR) + "/branches.elf";
    nerk::testing::SimRun r = run_sim("--until 5ms --profile " + (dir / "run.folded").string() +
                                      " --coverage " + (dir / "run.info").string() + " --vcd " +
                                      (dir / "run.vcd").string() + " --vcd-signals PB " + image);
    EXPECT_EQ(r.status, 0) << r.output;
    // main() calls choose(20), which goes on in taken_side, then goes on in
    // clamp(5), which takes its place.
    const std::string folded = read_file(dir / "run.folded");
    for (const char* stack : {"\nmain ", "\nmain;choose ", "\nmain;taken_side ", "\nclamp "})
        EXPECT_NE(folded.find(stack), std::string::npos) << stack << "\n" << folded;
    EXPECT_EQ(read_file(dir / "run.folded.txt").rfind("Cycle profile: ", 0), 0u);
    EXPECT_NE(read_file(dir / "run.info")
                  .find("SF:" + std::string(NERK_SOURCE_DIR) + "/tests/arm/branches.c\n"),
              std::string::npos);
    const std::string vcd = read_file(dir / "run.vcd");
    EXPECT_NE(vcd.find(" PB10 $end"), std::string::npos) << vcd;
    EXPECT_EQ(vcd.find(" PA0 $end"), std::string::npos) << vcd;

    // A scenario takes them too.
    r = run_sim("--scenario " + std::string(NERK_SOURCE_DIR) + "/tests/scenarios/boot_report.yaml" +
                " --out-dir " + dir.string() + " --profile " + (dir / "boot.folded").string());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(read_file(dir / "boot.folded").find("\nmain;systemInit "), std::string::npos);
    fs::remove_all(dir);
}

// The count after `label` on a line of --stats' output.
uint64_t stats_count(const std::string& output, const std::string& label) {
    const size_t at = output.find(label + " ");
    return at == std::string::npos ? ~uint64_t{0}
                                   : std::stoull(output.substr(at + label.size() + 1));
}

// --stats tells the instructions executed apart from those the fast paths
// skipped (the firmware waiting for the pen polls its line) and the park
// loop's passes, in a plain run and in a scenario alike.
TEST(CommandLineTest, StatisticsTellInstructionsRunFromInstructionsSkipped) {
    const fs::path dir = fs::temp_directory_path() / ("nerk-stats-" + std::to_string(::getpid()));
    const std::string scenario = std::string(NERK_SOURCE_DIR) + "/tests/scenarios/boot_report.yaml";
    const std::string runs[] = {
        "--until 300ms --stats " + std::string(NERK_FIRMWARE_ELF),
        "--stats --scenario " + scenario + " --out-dir " + dir.string(),
    };
    for (const std::string& args : runs) {
        const auto r = run_sim(args);
        EXPECT_EQ(r.status, 0) << r.output;
        const uint64_t all = stats_count(r.output, "instructions"),
                       executed = stats_count(r.output, "executed"),
                       skipped = stats_count(r.output, "skipped by fast paths"),
                       parked = stats_count(r.output, "park loop passes");
        EXPECT_EQ(all, executed + skipped + parked) << args << "\n" << r.output;
        EXPECT_GT(executed, 0u) << args;
        EXPECT_NE(r.output.find("MIPS "), std::string::npos) << args;
    }
    EXPECT_GT(stats_count(run_sim(runs[0]).output, "skipped by fast paths"), 0u)
        << "the firmware waits for the pen";
    fs::remove_all(dir);
}

}  // namespace
