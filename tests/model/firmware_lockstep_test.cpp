// The firmware image in lockstep on our core and on unicorn, with its
// interrupts.
//
// A ride from power-on (the touch-screen calibration, the time and date,
// the wheel radius and the weight, the pages, the wheel turning) runs on the
// board with our core, polling loops run out in full, while a recorder
// notes every device read (with its value) and write, every interrupt taken
// (after how many instructions, to which vector) and the registers there
// and every kEvery instructions. Unicorn then runs the same image from the
// same memory, its device windows served from the record (reads in order,
// writes compared in order), the interrupts entered after the same number
// of instructions: its registers must be ours at every interrupt and every
// kEvery instructions, its memory at the end.
//
// Two boards, one a core, would not do: unicorn takes interrupts only
// between its translation blocks and charges cycles by the block, so the
// two would run apart in time.
//   NERK_LOCKSTEP_RIDE=tests/scenarios/ride/energy_and_fuel.yaml   another ride
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/clock.h"
#include "core/diagnostics.h"
#include "core_state.h"
#include "cpu/unicorn_cpu.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"
#include "test_folder.h"

namespace nerk {
namespace {

constexpr uint64_t kEvery = 100'000;  // instructions between two comparisons

// The ride: the start-up dialogues, then two pages with the wheel turning.
constexpr const char* kRide = R"(name: lockstep ride
steps:
  - wait-text: {text: "Pulse la esquina superior izquierda:", x: 10, y: 216, timeout: 3s}
  - touch: {x: 1, y: 1, hold: 150ms}
  - wait-text: {text: "Pulse la esquina inferior derecha:", x: 10, y: 216, timeout: 3s}
  - touch: {x: 318, y: 238, hold: 150ms}
  - wait-text: {text: "Pulse sobre la cruz:", x: 10, y: 216, timeout: 3s}
  - touch: {x: 160, y: 120, hold: 150ms}
  - wait-text: {text: "Introduzca la hora inicial", x: 20, y: 16, timeout: 3s}
  - type: "1200010615"
  - wait-text: {text: "Pulse ok para continuar", x: 20, y: 144, timeout: 1s}
  - key: F
  - wait-text: {text: "Introduzca radio de la rueda", x: 20, y: 16, timeout: 2s}
  - type: "35"
  - wait-text: {text: "Pulse ok para continuar", x: 20, y: 144, timeout: 1s}
  - key: F
  - wait-text: {text: "Introduzca su peso", x: 20, y: 16, timeout: 2s}
  - type: "075"
  - wait-text: {text: "Pulse ok para continuar", x: 20, y: 144, timeout: 1s}
  - key: F
  - wait-text: {text: "HORA", x: 210, y: 120, size: 2, timeout: 2s}
  - button: {button: right, hold: 300ms}
  - touch: {x: 160, y: 120}
  - wait: 400ms
)";

// The device windows of the board, as the bus maps them.
struct Window {
    uint32_t base, size;
};
constexpr Window kDeviceWindows[] = {
    {0x01c00000, 0x00400000},  // the special registers
    {0x02000000, 0x02000000},  // bank 1
    {0x06000000, 0x02000000},  // bank 3
};

struct DeviceAccess {
    uint32_t address;
    uint32_t value;
    uint8_t size;
    bool write;
};

// A point where the two are compared: after `instructions`, and for an
// interrupt once it is entered.
struct Checkpoint {
    uint64_t instructions;
    bool interrupt;
    CpuException kind;
    uint32_t return_address, vector;
    CoreState state;
};

// What our core did on the board.
class Recorder : public CpuObserver {
  public:
    explicit Recorder(Cpu& cpu) : cpu_(cpu) {}

    void on_instruction(uint32_t, uint32_t, bool) override {
        const uint64_t n = cpu_.instructions();
        if (n % kEvery == 0 && n > 0)
            checkpoints.push_back({n, false, {}, 0, 0, capture(cpu_, true)});
    }
    void on_exception(CpuException e, uint32_t return_address, uint32_t vector) override {
        if (e == CpuException::Irq || e == CpuException::Fiq)
            checkpoints.push_back(
                {cpu_.instructions(), true, e, return_address, vector, capture(cpu_, true)});
        else
            other_exceptions.push_back(cpu_.instructions());
    }
    void on_device_access(uint32_t address, unsigned size, uint32_t value, bool write) override {
        accesses.push_back({address, value, static_cast<uint8_t>(size), write});
    }

    std::vector<Checkpoint> checkpoints;
    std::vector<DeviceAccess> accesses;
    std::vector<uint64_t> other_exceptions;

  private:
    Cpu& cpu_;
};

std::string describe(const DeviceAccess& a) {
    return std::string(a.write ? "write of " : "read of ") + hex32(a.value) + " (" +
           std::to_string(a.size) + " bytes) at " + hex32(a.address);
}

// The device windows on unicorn: the record in order. The first access that
// is not the next one recorded is kept; the rest read 0.
class Replay {
  public:
    explicit Replay(const std::vector<DeviceAccess>& record) : record_(record) {}

    uint32_t access(Cpu& cpu, uint32_t address, unsigned size, uint32_t value, bool write) {
        const DeviceAccess seen{address, value, static_cast<uint8_t>(size), write};
        if (!mismatch_.empty()) return 0;
        if (next_ == record_.size()) {
            mismatch_ = "unicorn's " + describe(seen) + " at pc " + hex32(cpu.current_pc()) +
                        ", after every access our core made";
            return 0;
        }
        const DeviceAccess& want = record_[next_];
        const bool same = want.address == address && want.size == size && want.write == write &&
                          (!write || want.value == value);
        if (!same) {
            mismatch_ = "device access " + std::to_string(next_) + ": unicorn's " + describe(seen) +
                        " at pc " + hex32(cpu.current_pc()) + ", our core's " + describe(want);
            return 0;
        }
        ++next_;
        return want.value;
    }

    size_t done() const { return next_; }
    const std::string& mismatch() const { return mismatch_; }

  private:
    const std::vector<DeviceAccess>& record_;
    size_t next_ = 0;
    std::string mismatch_;
};

class ReplayWindow : public IoRegion {
  public:
    ReplayWindow(Replay& replay, Cpu& cpu, uint32_t base)
        : replay_(replay), cpu_(cpu), base_(base) {}
    uint32_t io_read(uint32_t offset, unsigned size) override {
        return replay_.access(cpu_, base_ + offset, size, 0, false);
    }
    void io_write(uint32_t offset, unsigned size, uint32_t value) override {
        replay_.access(cpu_, base_ + offset, size, value, true);
    }

  private:
    Replay& replay_;
    Cpu& cpu_;
    uint32_t base_;
};

// The ride of NERK_LOCKSTEP_RIDE, or kRide.
std::optional<Scenario> load_ride(std::string* name, ScenarioError* error) {
    const char* file = std::getenv("NERK_LOCKSTEP_RIDE");
    if (file && *file) {
        *name = file;
        return load_scenario_file(file, error);
    }
    *name = "the lockstep ride";
    return parse_scenario(kRide, ".", *name, error);
}

TEST(FirmwareLockstep, ARideRunsAlikeOnBothCores) {
    // Our core on the board, recorded.
    Board board;
    board.load_elf(NERK_FIRMWARE_ELF);
    board.load_backgrounds(NERK_ASSETS_DIR);
    Cpu& ours = board.cpu();
    ours.set_fast_forward(false);  // the record must hold every pass of a polling loop
    Recorder recorder(ours);
    ours.add_observer(recorder, Cpu::kInstructions | Cpu::kExceptions | Cpu::kDeviceAccesses);
    std::vector<uint8_t> rom(Board::kRomSize), ram(board.ram(), board.ram() + Board::kRamSize);
    board.read_memory(Board::kRomBase, rom.data(), rom.size());

    std::string name;
    ScenarioError error;
    const auto ride = load_ride(&name, &error);
    ASSERT_TRUE(ride) << error.what();
    RunnerOptions options;
    options.out_dir = test_folder();
    const ScenarioOutcome outcome = ScenarioRunner(board, *ride, options).run();
    ASSERT_TRUE(outcome.passed) << outcome.failure;
    ours.remove_observer(recorder);
    ASSERT_TRUE(recorder.other_exceptions.empty())
        << "the ride took an exception other than an interrupt, after "
        << recorder.other_exceptions.front() << " instructions";
    const uint64_t total = ours.instructions();
    const CoreState end = capture(ours, true);

    // Unicorn on the same memory, its devices the record.
    Clock clock;
    Diagnostics diag;
    UnicornCpu ref(clock, diag);
    ref.map_memory(Board::kRomBase, Board::kRomSize, rom.data(), false);
    ref.map_memory(Board::kRamBase, Board::kRamSize, ram.data(), true);
    Replay replay(recorder.accesses);
    std::vector<std::unique_ptr<ReplayWindow>> windows;
    for (const Window& w : kDeviceWindows) {
        windows.push_back(std::make_unique<ReplayWindow>(replay, ref, w.base));
        ref.map_io(w.base, w.size, *windows.back());
    }

    uint64_t done = 0;
    auto where = [&](uint64_t n) {
        return "after " + std::to_string(n) + " instructions of " + std::to_string(total) +
               " (pc " + hex32(ref.pc()) + "): ";
    };
    auto run_to = [&](uint64_t n) {
        if (n > done && !ref.step(n - done)) return where(n) + "unicorn failed: " + ref.failure();
        done = n;
        return replay.mismatch().empty() ? std::string() : where(n) + replay.mismatch();
    };
    size_t interrupts = 0;
    for (const Checkpoint& cp : recorder.checkpoints) {
        if (std::string e = run_to(cp.instructions); !e.empty()) FAIL() << e;
        if (cp.interrupt) {
            ++interrupts;
            ASSERT_EQ(ref.pc() + 4, cp.return_address)
                << where(done) << "our core took the interrupt before another instruction";
            ref.enter_exception(cp.kind, cp.return_address, cp.vector);
        }
        const std::string d = differences(cp.state, capture(ref, true));
        ASSERT_TRUE(d.empty()) << where(done) << (cp.interrupt ? "entered the interrupt, " : "")
                               << "the registers differ:\n"
                               << d;
    }
    if (std::string e = run_to(total); !e.empty()) FAIL() << e;
    const std::string d = differences(end, capture(ref, true));
    ASSERT_TRUE(d.empty()) << where(total) << "at the end the registers differ:\n" << d;
    EXPECT_EQ(replay.done(), recorder.accesses.size())
        << "unicorn made fewer device accesses than our core";
    const uint8_t* after = board.ram();
    for (uint32_t i = 0; i < Board::kRamSize; ++i)
        if (after[i] != ram[i])
            FAIL() << "at the end the memory differs first at " << hex32(Board::kRamBase + i)
                   << ": ours " << int(after[i]) << ", unicorn " << int(ram[i]);
    RecordProperty("instructions", std::to_string(total));
    RecordProperty("interrupts", std::to_string(interrupts));
    std::printf("lockstep: %s, %llu instructions, %zu interrupts, %zu device accesses\n",
                name.c_str(), static_cast<unsigned long long>(total), interrupts,
                recorder.accesses.size());
}

}  // namespace
}  // namespace nerk
