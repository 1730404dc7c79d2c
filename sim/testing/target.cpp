#include "testing/target.h"

#include <iostream>
#include <vector>

#include "cpu/bus_timing.h"
#include "cpu/cpu.h"

namespace nerk {

namespace {
constexpr uint32_t kSupervisor = static_cast<uint32_t>(CpuMode::Supervisor);
static_assert(Target::kReturnTrapCycles == bus::kArmFetch + bus::refill_cycles(false),
              "a branch to itself in ARM state: its fetch and the refill");
}  // namespace

Target::Target(const std::string& elf_path, const std::string& backgrounds_dir,
               const std::string& rom_path, CpuKind cpu)
    : board_(rom_path, cpu) {
    board_.load_elf(elf_path);
    if (!backgrounds_dir.empty()) board_.load_backgrounds(backgrounds_dir);
    // The monitor boots without entering the image: it sets up the stacks and parks.
    board_.write32(Board::kMonitorEntryWord, 0);
    board_.reset();
    board_.cpu().set_stop_at_park(true);
    RunResult r = board_.run_for(ms(10));
    if (board_.cpu().pc() != board_.park_address())
        throw TargetError("the boot monitor did not come up (" +
                          (r.reason.empty() ? "still running" : r.reason) + ", pc " +
                          hex32(board_.cpu().pc()) + ")");
    std::string error;
    tools_ = BoardTools::attach(board_, elf_path, {}, &error);
    if (!tools_) throw TargetError(error);
}

Target::~Target() {
    std::string error;
    if (!tools_->finish(&error)) std::cerr << "nerk::Target: " << error << "\n";
}

uint32_t Target::symbol(std::string_view name) const {
    auto s = board_.symbols().find(name);
    if (!s) throw TargetError(board_.symbols().why_not_found(name));
    return s->address;
}

uint32_t Target::call(std::string_view name, std::initializer_list<uint32_t> args,
                      uint64_t cycle_budget) {
    auto s = board_.symbols().find(name);
    if (!s)
        throw TargetError("call " + std::string(name) + ": " +
                          board_.symbols().why_not_found(name));
    return call_address(s->address | (s->thumb ? 1 : 0), args, cycle_budget, s->demangled);
}

uint32_t Target::call_address(uint32_t address, std::initializer_list<uint32_t> args,
                              uint64_t cycle_budget, std::string_view what) {
    std::string name = what.empty() ? hex32(address) : std::string(what);
    if (args.size() > 4) throw TargetError("call " + name + ": at most four word arguments");
    Cpu& cpu = board_.cpu();
    // SVC mode, the state the call starts in; I and F stay as the firmware left them.
    uint32_t cpsr = (cpu.cpsr() & ~(Cpu::kModeMask | Cpu::kCpsrT)) | kSupervisor |
                    ((address & 1) ? Cpu::kCpsrT : 0);
    cpu.set_cpsr(cpsr);
    int n = 0;
    for (uint32_t a : args) cpu.set_reg(n++, a);
    cpu.set_reg(14, board_.park_address());
    cpu.set_pc(address & ~1u);
    cpu.set_stop_at_park(true);

    Clock& clock = board_.clock();
    const Picos limit = clock.now() + clock.cycles_to_picos(cycle_budget);
    const uint64_t start_cycles = cpu.cycles();
    RunResult r = board_.run_until(limit);
    last_call_cycles_ = cpu.cycles() - start_cycles;
    auto where = [&] {
        uint32_t pc = cpu.pc();
        auto in = board_.symbols().containing(pc);
        return "pc " + hex32(pc) + (in ? " in " + in->demangled : "");
    };
    if (r.stop == RunResult::Stop::Failed)
        throw TargetError("call " + name + ": " + r.reason + " (" + where() + ")");
    if (cpu.pc() != board_.park_address() || r.stop != RunResult::Stop::Requested)
        throw TargetError("call " + name + ": no return within " + std::to_string(cycle_budget) +
                          " cycles (" + where() + ")");
    return cpu.reg(0);
}

void Target::call_irq_handler(uint32_t handler, uint32_t scratch, uint64_t cycle_budget,
                              std::string_view what) {
    static constexpr uint32_t kEntry[] = {
        0xe92d4010,  // push {r4, lr}
        0xe10f1000,  // mrs r1, cpsr
        0xe16ff001,  // msr spsr_cxsf, r1
        0xe28fe004,  // add lr, pc, #4: the handler returns to lr - 4
        0xe12fff10,  // bx r0
        0xe8bd8010,  // pop {r4, pc}
    };
    uint32_t at = scratch;
    for (uint32_t word : kEntry) {
        write32(at, word);
        at += 4;
    }
    const std::string name = what.empty() ? hex32(handler) : std::string(what);
    call_address(scratch, {handler}, cycle_budget, name);
}

uint32_t Target::reg(int n) const {
    return board_.cpu().reg(n);
}

uint32_t Target::cpsr() const {
    return board_.cpu().cpsr();
}

void Target::run_for(Picos duration) {
    board_.cpu().set_stop_at_park(false);
    RunResult r = board_.run_for(duration);
    board_.cpu().set_stop_at_park(true);
    if (r.stop == RunResult::Stop::Failed)
        throw TargetError("run_for: " + r.reason + " (pc " + hex32(board_.cpu().pc()) + ")");
}

}  // namespace nerk
