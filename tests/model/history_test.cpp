// A debugger's history on a ride with a scenario's inputs: gone back to
// before the inputs and forward again, the board is the one the ride left,
// byte for byte, with every touch and key applied again at its cycle and
// the console's streamed bytes read again; one step back is one boundary;
// and going back stops at the history's start.
#include "debug/history.h"

#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "core/device.h"
#include "devices/uart.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"
#include "test_folder.h"

namespace nerk {
namespace {

// What the debugging tools do for the history while a debugger is attached.
struct Keeper : RunSupervisor {
    explicit Keeper(Board& board) : history(board, this) {
        board.set_supervisor(this);
        history.start();
        history.arm();
    }
    std::optional<RunResult> on_debug_stop() override {
        history.on_position();
        history.arm();
        return std::nullopt;
    }
    void on_run_start() override { history.on_run_start(); }
    History history;
};

// What the firmware can tell of the board: time, SDRAM, every register of
// the core in every mode and of every device (read without side effects).
// (A snapshot's state bytes also hold the core's speed-up bookkeeping, its
// count of slices, which a re-executed run need not share.)
std::vector<uint64_t> seen(Board& board) {
    Cpu& cpu = board.cpu();
    std::vector<uint64_t> v = {board.clock().now(), cpu.cycles(), cpu.instructions(), cpu.cpsr(),
                               fold_hash(kHashStart, board.ram(), Board::kRamSize)};
    for (int n = 0; n < 16; ++n) v.push_back(cpu.reg(n));
    for (CpuMode m : {CpuMode::User, CpuMode::Fiq, CpuMode::Irq, CpuMode::Supervisor,
                      CpuMode::Abort, CpuMode::Undefined})
        for (int n = 8; n <= 16; ++n)
            if (n != 15 && !(n == 16 && m == CpuMode::User)) v.push_back(cpu.banked(m, n));
    for (Device* d : board.devices())
        for (const Register& r : d->registers())
            if (r.access != Access::WriteOnly) v.push_back(d->inspect(r.offset, r.width));
    return v;
}

class HistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        board.diag().set_stream(nullptr);
        board.load_elf(NERK_FIRMWARE_ELF);
        board.load_backgrounds(NERK_ASSETS_DIR);
    }
    void ride() {
        ScenarioError error;
        const auto scenario = load_scenario_file(
            std::string(NERK_TEST_DATA_DIR) + "/debug/first_pulses.yaml", &error);
        ASSERT_TRUE(scenario) << error.what();
        RunnerOptions options;
        options.out_dir = test_folder();
        ScenarioRunner runner(board, *scenario, options);
        ASSERT_TRUE(runner.run().passed);
    }
    Board board;
};

TEST_F(HistoryTest, BackBeforeTheInputsAndForwardAgainGivesTheSameBoard) {
    // The console streams bytes, a read at a time, each read unlike the last.
    int reads = 0;
    board.uart0().set_line_source([&reads] {
        return reads < 40 ? std::string(1, static_cast<char>('a' + reads++ % 26)) : "";
    });
    Keeper keeper(board);
    ride();
    const std::vector<uint64_t> end = seen(board);
    const Picos end_time = board.clock().now();
    ASSERT_GT(board.inputs(), 10u);
    ASSERT_GT(keeper.history.snapshots(), 20u);

    ASSERT_TRUE(keeper.history.go_to(board.clock().picos_to_cycles(ms(500))));
    EXPECT_LT(board.clock().now(), ms(600)) << "before the first touch";
    // The core goes on from there as it does when the debugger resumes it.
    keeper.history.arm();
    board.run_until(end_time);
    EXPECT_EQ(seen(board), end);
    EXPECT_EQ(reads, 40) << "the source read once, its bytes given again";
}

TEST_F(HistoryTest, AStepBackIsOneBoundaryAndTheStartStopsIt) {
    Keeper keeper(board);
    board.run_until(ms(300));
    Cpu& cpu = board.cpu();
    const uint64_t here = cpu.cycles();
    const History::Back back = keeper.history.step_back({});
    EXPECT_FALSE(back.at_start);
    const uint64_t before = cpu.cycles();
    ASSERT_LT(before, here);
    // One boundary: a step forward from there comes back here.
    cpu.request_step();
    cpu.set_step_interrupts(true);
    board.set_supervisor(nullptr);
    board.run_until(kNever - 1);
    board.set_supervisor(&keeper);
    EXPECT_EQ(cpu.cycles(), here);

    ASSERT_TRUE(keeper.history.go_to(0));
    EXPECT_TRUE(keeper.history.step_back({}).at_start);
    EXPECT_TRUE(keeper.history.continue_back({}, [](uint32_t) { return false; }).at_start);
}

}  // namespace
}  // namespace nerk
