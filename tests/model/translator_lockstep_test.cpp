// The firmware through a ride on two boards, one with our interpreter and
// one with the translator: every device access (address, size, value,
// direction) with the cycle count, the pc and the registers at it, and every
// exception with the count of instructions, must be alike on both (the
// interpreter's kept as hashes; the first difference found is looked up
// again on a second interpreter ride), and so must the ends (registers of
// every mode, cycles, instructions) and the memory. The fast paths are on, as in a user's run, so
// that their passes, cycles and reads are held alike too.
//   NERK_LOCKSTEP_RIDE=tests/scenarios/ride/energy_and_fuel.yaml   another ride
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/clock.h"
#include "core/diagnostics.h"
#include "core_state.h"
#include "cpu/arm7tdmi.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"
#include "test_folder.h"

namespace nerk {
namespace {

struct Event {
    uint64_t cycles = 0;
    uint64_t instructions = 0;  // an exception's; 0 for a device access
    CoreState registers;
    uint32_t pc = 0, address = 0, value = 0;
    uint8_t size = 0;  // 0: an exception, `address` its vector, `value` its return address
    bool write = false;

    uint64_t hash() const {
        uint64_t h = 1469598103934665603ull;
        auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
        for (uint32_t r : registers.r) mix(r);
        for (uint64_t v : {uint64_t{registers.cpsr}, cycles, instructions, uint64_t{pc},
                           uint64_t{address}, uint64_t{value}, uint64_t{size}, uint64_t{write}})
            mix(v);
        return h;
    }
};

std::string describe(const Event& e) {
    std::string what;
    if (e.size == 0) {
        what = "exception to " + hex32(e.address);
        what += " returning to " + hex32(e.value);
        what += " after " + std::to_string(e.instructions) + " instructions";
    } else {
        what = e.write ? "write of " : "read of ";
        what += hex32(e.value);
        what += " (" + std::to_string(e.size) + " bytes) at " + hex32(e.address);
    }
    what += " at pc " + hex32(e.pc);
    what += ", cycle " + std::to_string(e.cycles) + "\n";
    return what + nerk::describe(e.registers);
}

// Every event's hash (the interpreter's ride), or the first that is not the
// one `expected` holds (the translator's), or the event of a given number.
class Recorder : public CpuObserver {
  public:
    explicit Recorder(Cpu& cpu) : cpu_(cpu) {}
    void on_exception(CpuException, uint32_t return_address, uint32_t vector) override {
        add(vector, return_address, 0, false, cpu_.instructions());
    }
    void on_device_access(uint32_t address, unsigned size, uint32_t value, bool write) override {
        add(address, value, static_cast<uint8_t>(size), write, 0);
    }

    const std::vector<uint64_t>* expected = nullptr;
    uint64_t wanted = ~uint64_t{0};
    std::vector<uint64_t> hashes;
    uint64_t count = 0;
    std::optional<uint64_t> first_difference;
    Event kept;

  private:
    void add(uint32_t address, uint32_t value, uint8_t size, bool write, uint64_t n) {
        const uint64_t i = count++;
        if (first_difference) return;
        const Event e{cpu_.cycles(), n,    capture(cpu_, false), cpu_.current_pc(), address, value,
                      size,          write};
        const uint64_t h = e.hash();
        if (i == wanted) kept = e;
        if (!expected) {
            if (wanted == ~uint64_t{0}) hashes.push_back(h);
        } else if (i >= expected->size() || (*expected)[i] != h) {
            first_difference = i;
            kept = e;
        }
    }
    Cpu& cpu_;
};

struct Ride {
    CoreState end;
    uint64_t instructions = 0, cycles = 0;
    std::vector<uint8_t> ram;
};

Ride ride_on(CpuKind kind, const Scenario& scenario, Recorder* recorder_out,
             const std::vector<uint64_t>* expected, uint64_t wanted = ~uint64_t{0}) {
    Board board(NERK_MONITOR_BIN, kind);
    board.load_elf(NERK_FIRMWARE_ELF);
    board.load_backgrounds(NERK_ASSETS_DIR);
    Recorder recorder(board.cpu());
    recorder.expected = expected;
    recorder.wanted = wanted;
    board.cpu().add_observer(recorder, Cpu::kExceptions | Cpu::kDeviceAccesses);
    RunnerOptions options;
    options.out_dir = test_folder();
    const ScenarioOutcome outcome = ScenarioRunner(board, scenario, options).run();
    EXPECT_TRUE(outcome.passed) << cpu_kind_name(kind) << ": " << outcome.failure;
    board.cpu().remove_observer(recorder);
    Ride r;
    r.end = capture(board.cpu(), true);
    r.instructions = board.cpu().instructions();
    r.cycles = board.cpu().cycles();
    r.ram.assign(board.ram(), board.ram() + Board::kRamSize);
    recorder_out->hashes = std::move(recorder.hashes);
    recorder_out->count = recorder.count;
    recorder_out->first_difference = recorder.first_difference;
    recorder_out->kept = recorder.kept;
    return r;
}

TEST(TranslatorLockstep, ARideRunsAlikeOnTheInterpreterAndTheTranslator) {
    const char* file = std::getenv("NERK_LOCKSTEP_RIDE");
    const std::string path = file && *file ? std::string(file)
                                           : std::string(NERK_SOURCE_DIR) +
                                                 "/tests/scenarios/ride/speed_and_distance.yaml";
    ScenarioError error;
    const auto scenario = load_scenario_file(path, &error);
    ASSERT_TRUE(scenario) << error.what();

    Clock unused_clock;
    Diagnostics unused_diag;
    Arm7tdmi unused(unused_clock, unused_diag);
    Recorder interpreted(unused), translated(unused);
    const Ride ours = ride_on(CpuKind::Arm7tdmi, *scenario, &interpreted, nullptr);
    const Ride theirs = ride_on(CpuKind::Translator, *scenario, &translated, &interpreted.hashes);
    if (translated.first_difference) {
        const uint64_t i = *translated.first_difference;
        Recorder again(unused);
        ride_on(CpuKind::Arm7tdmi, *scenario, &again, nullptr, i);
        FAIL() << "event " << i << " of " << interpreted.count
               << ":\n  interpreter: " << (i < interpreted.count ? describe(again.kept) : "none")
               << "\n  translator:  " << describe(translated.kept);
    }
    ASSERT_EQ(interpreted.count, translated.count) << "the translator made fewer events";
    EXPECT_EQ(ours.instructions, theirs.instructions);
    EXPECT_EQ(ours.cycles, theirs.cycles);
    const std::string d = differences(ours.end, theirs.end, "interpreter", "translator");
    EXPECT_TRUE(d.empty()) << "at the end the registers differ:\n" << d;
    for (uint32_t i = 0; i < Board::kRamSize; ++i)
        if (ours.ram[i] != theirs.ram[i])
            FAIL() << "at the end the memory differs first at " << hex32(Board::kRamBase + i);
    std::printf("translator lockstep: %s, %llu instructions, %llu events\n", path.c_str(),
                static_cast<unsigned long long>(ours.instructions),
                static_cast<unsigned long long>(interpreted.count));
}

}  // namespace
}  // namespace nerk
