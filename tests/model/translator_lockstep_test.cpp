// The firmware through a ride on two boards, one with our interpreter and
// one with the translator, compared two ways.
//
// The whole ride: every device access (address, size, value, direction)
// with the counts of cycles and instructions, the pc and the registers at
// it, and every exception with its counts, must be alike on both (the interpreter's
// kept as hashes; the first difference found is looked up again on a second
// interpreter ride), and so must the ends (registers of every mode, cycles,
// instructions) and the memory. The fast paths are on, as in a user's run,
// so that their passes, cycles and reads are held alike too.
//
// Its first seconds, at every exit of a translated block: the translator's
// count of instructions, pc, registers, CPSR, SPSR and cycles there against
// the interpreter's at the same count (watched before every instruction).
// An interrupt or a data abort is taken between two instructions, where
// the interpreter cannot be watched before its entry: an exit that such an
// entry follows is compared just after it, with every mode's registers.
//   NERK_LOCKSTEP_RIDE=tests/scenarios/ride/energy_and_fuel.yaml   another ride
#include <gtest/gtest.h>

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
#include "cpu/arm7tdmi.h"
#include "scenario/scenario.h"
#include "scenario/scenario_runner.h"
#include "test_folder.h"

namespace nerk {
namespace {

// A hash of the words mixed into it (FNV-1a, a word at a time).
struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void mix(uint64_t v) { h = (h ^ v) * 1099511628211ull; }
};

struct Event {
    uint64_t cycles = 0;
    uint64_t instructions = 0;  // before the accessing instruction, or the exception
    CoreState registers;
    uint32_t pc = 0, address = 0, value = 0;
    uint8_t size = 0;  // 0: an exception, `address` its vector, `value` its return address
    bool write = false;

    uint64_t hash() const {
        Fnv h;
        for (uint32_t r : registers.r) h.mix(r);
        for (uint64_t v : {uint64_t{registers.cpsr}, cycles, instructions, uint64_t{pc},
                           uint64_t{address}, uint64_t{value}, uint64_t{size}, uint64_t{write}})
            h.mix(v);
        return h.h;
    }
};

std::string describe(const Event& e) {
    std::string what;
    if (e.size == 0) {
        what = "exception to " + hex32(e.address);
        what += " returning to " + hex32(e.value);
    } else {
        what = e.write ? "write of " : "read of ";
        what += hex32(e.value);
        what += " (" + std::to_string(e.size) + " bytes) at " + hex32(e.address);
    }
    what += " after " + std::to_string(e.instructions) + " instructions";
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
        add(vector, return_address, 0, false);
    }
    void on_device_access(uint32_t address, unsigned size, uint32_t value, bool write) override {
        add(address, value, static_cast<uint8_t>(size), write);
    }

    const std::vector<uint64_t>* expected = nullptr;
    uint64_t wanted = ~uint64_t{0};
    std::vector<uint64_t> hashes;
    uint64_t count = 0;
    std::optional<uint64_t> first_difference;
    Event kept;

  private:
    void add(uint32_t address, uint32_t value, uint8_t size, bool write) {
        const uint64_t i = count++;
        if (first_difference) return;
        const Event e{cpu_.cycles(),
                      cpu_.instructions(),
                      capture(cpu_, false),
                      cpu_.current_pc(),
                      address,
                      value,
                      size,
                      write};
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

std::unique_ptr<Board> firmware_board(CpuKind kind) {
    auto board = std::make_unique<Board>(NERK_MONITOR_BIN, kind);
    board->load_elf(NERK_FIRMWARE_ELF);
    board->load_backgrounds(NERK_ASSETS_DIR);
    return board;
}

ScenarioOutcome ride(Board& board, const Scenario& scenario) {
    RunnerOptions options;
    options.out_dir = test_folder();
    const ScenarioOutcome outcome = ScenarioRunner(board, scenario, options).run();
    EXPECT_TRUE(outcome.passed) << cpu_kind_name(board.cpu().kind()) << ": " << outcome.failure;
    return outcome;
}

// The ride of NERK_LOCKSTEP_RIDE, or the one with speeds, distances and
// their resets.
std::string ride_file() {
    const char* file = std::getenv("NERK_LOCKSTEP_RIDE");
    return file && *file
               ? std::string(file)
               : std::string(NERK_SOURCE_DIR) + "/tests/scenarios/ride/speed_and_distance.yaml";
}

Ride ride_on(CpuKind kind, const Scenario& scenario, Recorder* recorder_out,
             const std::vector<uint64_t>* expected, uint64_t wanted = ~uint64_t{0}) {
    const auto owned = firmware_board(kind);
    Board& board = *owned;
    Recorder recorder(board.cpu());
    recorder.expected = expected;
    recorder.wanted = wanted;
    board.cpu().add_observer(recorder, Cpu::kExceptions | Cpu::kDeviceAccesses);
    ride(board, scenario);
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
    const std::string path = ride_file();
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

// --- every block exit ------------------------------------------------------------------------

// The core at an instruction boundary.
struct Boundary {
    uint64_t instructions = 0, cycles = 0;
    CoreState registers;  // every mode's after an exception's entry

    uint64_t hash() const {
        Fnv h;
        for (uint32_t r : registers.r) h.mix(r);
        for (uint32_t r : registers.banks) h.mix(r);
        for (uint64_t v :
             {uint64_t{registers.cpsr}, uint64_t{registers.spsr}, cycles, instructions})
            h.mix(v);
        return h.h;
    }
};

Boundary boundary(Cpu& cpu, bool with_banks) {
    return {cpu.instructions(), cpu.cycles(), capture(cpu, with_banks)};
}

std::string describe(const Boundary& b) {
    return "after " + std::to_string(b.instructions) + " instructions, cycle " +
           std::to_string(b.cycles) + "\n" + describe(b.registers);
}

// Taken between two instructions rather than raised by one.
bool between_instructions(CpuException e) {
    return e == CpuException::Irq || e == CpuException::Fiq || e == CpuException::DataAbort;
}

// The translator's ride: the hash of every block exit's boundary, and the
// boundary of exit number `wanted`.
class ExitRecorder : public CpuObserver {
  public:
    struct Exit {
        uint64_t instructions, hash;
        bool entry;  // taken after the entry of an exception that followed it
    };

    ExitRecorder(Arm7tdmi& core, uint64_t wanted) : core_(core), wanted_(wanted) {
        core.translator()->set_exit_hook([this] { add(boundary(core_, false), false); });
    }
    ~ExitRecorder() override { core_.translator()->set_exit_hook(nullptr); }

    void on_exception(CpuException e, uint32_t, uint32_t) override {
        const uint64_t n = core_.instructions();
        if (!between_instructions(e) || exits.empty() || exits.back().instructions != n ||
            exits.back().entry)
            return;
        while (!exits.empty() && exits.back().instructions == n) exits.pop_back();
        add(boundary(core_, true), true);
    }

    std::vector<Exit> exits;
    Boundary kept;

  private:
    void add(const Boundary& b, bool entry) {
        if (exits.size() == wanted_) kept = b;
        exits.push_back({b.instructions, b.hash(), entry});
    }
    Arm7tdmi& core_;
    uint64_t wanted_;
};

// The interpreter's ride, watched before every instruction and at every
// entry between two: each of the translator's exits against the boundary
// of its count; the first that differs, or that the interpreter went past.
class ExitChecker : public CpuObserver {
  public:
    ExitChecker(Cpu& cpu, const std::vector<ExitRecorder::Exit>& exits, uint64_t wanted)
        : cpu_(cpu), exits_(exits), wanted_(wanted) {}

    void on_instruction(uint32_t, uint32_t, bool) override { check(false); }
    void on_exception(CpuException e, uint32_t, uint32_t) override {
        if (between_instructions(e)) check(true);
    }
    // The exits at the ride's end.
    void finish() { check(false); }

    std::optional<uint64_t> first_difference;
    uint64_t compared = 0;
    Boundary kept;

  private:
    void check(bool entry) {
        if (first_difference) return;
        const uint64_t n = cpu_.instructions();
        while (next_ < exits_.size() && exits_[next_].instructions <= n) {
            const ExitRecorder::Exit& x = exits_[next_];
            // Gone past, or an entry on one core and none on the other.
            if (x.instructions < n || x.entry != entry) return difference();
            const Boundary b = boundary(cpu_, entry);
            if (next_ == wanted_) kept = b;
            if (b.hash() != x.hash) return difference();
            ++next_;
            ++compared;
        }
    }
    void difference() {
        first_difference = next_;
        kept = boundary(cpu_, false);
    }
    Cpu& cpu_;
    const std::vector<ExitRecorder::Exit>& exits_;
    uint64_t wanted_;
    size_t next_ = 0;
};

// The ride's first steps (10 s of the ride with speeds and distances: the
// start-up, the calibration, the time, the wheel and the rider entered).
constexpr size_t kExitRideSteps = 40;

struct ExitRides {
    std::vector<ExitRecorder::Exit> exits;
    Boundary translated;  // exit number `wanted`'s
    Boundary interpreted;
    std::optional<uint64_t> first_difference;
    uint64_t compared = 0;
    Picos length = 0;
};

ExitRides compare_exits(const Scenario& scenario, uint64_t wanted) {
    ExitRides r;
    {
        const auto board = firmware_board(CpuKind::Translator);
        auto& core = dynamic_cast<Arm7tdmi&>(board->cpu());
        ExitRecorder recorder(core, wanted);
        core.add_observer(recorder, Cpu::kExceptions);
        r.length = ride(*board, scenario).end;
        core.remove_observer(recorder);
        r.exits = std::move(recorder.exits);
        r.translated = recorder.kept;
    }
    const auto board = firmware_board(CpuKind::Arm7tdmi);
    ExitChecker checker(board->cpu(), r.exits, wanted);
    board->cpu().add_observer(checker, Cpu::kInstructions | Cpu::kExceptions);
    ride(*board, scenario);
    checker.finish();
    board->cpu().remove_observer(checker);
    r.interpreted = checker.kept;
    r.first_difference = checker.first_difference;
    r.compared = checker.compared;
    return r;
}

TEST(TranslatorLockstep, EveryBlockExitIsWhereTheInterpreterIs) {
    const std::string path = ride_file();
    ScenarioError error;
    auto scenario = load_scenario_file(path, &error);
    ASSERT_TRUE(scenario) << error.what();
    if (scenario->steps.size() > kExitRideSteps) scenario->steps.resize(kExitRideSteps);

    const ExitRides rides = compare_exits(*scenario, ~uint64_t{0});
    ASSERT_GT(rides.exits.size(), 1000000u) << "the translator hardly ran";
    if (rides.first_difference) {
        const uint64_t i = *rides.first_difference;
        const ExitRides again = compare_exits(*scenario, i);
        FAIL() << "exit " << i << " of " << rides.exits.size()
               << (rides.exits[i].entry ? ", after the entry that follows it" : "")
               << ":\n  translator:  " << describe(again.translated)
               << "\n  interpreter: " << describe(again.interpreted);
    }
    EXPECT_EQ(rides.compared, rides.exits.size());
    size_t entries = 0;
    for (const ExitRecorder::Exit& x : rides.exits) entries += x.entry;
    std::printf("translator exits: %s, %.1f s virtual, %zu exits, %zu before an entry\n",
                path.c_str(), static_cast<double>(rides.length) / kPicosPerSecond,
                rides.exits.size(), entries);
}

}  // namespace
}  // namespace nerk
