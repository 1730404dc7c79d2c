// Target calls: run one firmware function on the board model, as a test would
// call it on the real board through a debugger.
//
//   nerk::Target t(NERK_FIRMWARE_ELF);       // fresh board, image loaded, monitor booted
//   uint32_t r = t.call("getEnt", {64});    // r0..r3 = args, returns r0
//   t.read32(t.symbol("distancia"));
//   t.board().ports() ...;  t.run_for(ms(100));
//
// A fresh Target powers the board on with the image loaded but not entered:
// the boot monitor sets up the mode stacks, leaves the watchdog off and parks
// in SVC mode with IRQ and FIQ disabled. call() then puts the arguments in
// r0..r3, the return trap (the monitor's park loop) in LR, keeps SP (the SVC
// stack the monitor set up) and the CPSR's I and F bits as the firmware left
// them (so interrupts the firmware enabled keep coming during a call), and
// runs until the function returns to the trap. Past the cycle budget, or when
// the model cannot go on, call() throws TargetError naming the function and
// the pc. run_for() lets virtual time pass with the core parked at the trap
// (interrupt handlers still run).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "board/board.h"
#include "core/clock.h"
#include "profile/board_tools.h"

namespace nerk {

class TargetError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Target {
  public:
    // 1 s of the core at 64 MHz: generous for anything but the firmware's waits.
    static constexpr uint64_t kDefaultCycleBudget = 64'000'000;

    // `backgrounds_dir` empty: no backgrounds loaded.
    explicit Target(const std::string& elf_path, const std::string& backgrounds_dir = "",
                    const std::string& rom_path = NERK_MONITOR_BIN,
                    CpuKind cpu = CpuKind::Translator);
    ~Target();

    // Calls the function `name` (demangled, or bare when unique) with up to
    // four word arguments; returns r0. Throws TargetError on a missing or
    // ambiguous name, more than four arguments, or no return within `budget`.
    uint32_t call(std::string_view name, std::initializer_list<uint32_t> args = {},
                  uint64_t cycle_budget = kDefaultCycleBudget);
    uint32_t call_address(uint32_t address, std::initializer_list<uint32_t> args = {},
                          uint64_t cycle_budget = kDefaultCycleBudget, std::string_view what = "");
    // Runs the interrupt handler at `handler` to its return, as if its source
    // had fired: a small routine, written at `scratch` (24 bytes of free RAM),
    // makes the current CPSR the saved one and enters the handler with LR set
    // for its `subs pc, lr, #4`. The routine's own cycles count in the call's.
    void call_irq_handler(uint32_t handler, uint32_t scratch,
                          uint64_t cycle_budget = kDefaultCycleBudget, std::string_view what = "");

    // One pass of the return trap, the monitor's park loop (a branch to itself).
    static constexpr uint64_t kReturnTrapCycles = 6;

    // After a call: any register (0..15), the CPSR, and the cycles it took:
    // all the clock saw, the return trap's pass included, and the function's
    // own, from its first instruction to its return.
    uint32_t reg(int n) const;
    uint32_t cpsr() const;
    uint64_t last_call_cycles() const { return last_call_cycles_; }
    uint64_t last_function_cycles() const { return last_call_cycles_ - kReturnTrapCycles; }

    // Address of a symbol (throws TargetError when missing or ambiguous).
    uint32_t symbol(std::string_view name) const;

    uint32_t read32(uint32_t addr) const { return board_.read32(addr); }
    uint16_t read16(uint32_t addr) const { return board_.read16(addr); }
    uint8_t read8(uint32_t addr) const { return board_.read8(addr); }
    void write32(uint32_t addr, uint32_t v) { board_.write32(addr, v); }
    void write16(uint32_t addr, uint16_t v) { board_.write16(addr, v); }
    void write8(uint32_t addr, uint8_t v) { board_.write8(addr, v); }

    // Lets virtual time pass; throws TargetError when the model cannot go on.
    void run_for(Picos duration);

    Board& board() { return board_; }

  private:
    Board board_;
    std::unique_ptr<BoardTools> tools_;  // coverage, when NERK_COVERAGE_DIR asks for it
    uint64_t last_call_cycles_ = 0;
};

}  // namespace nerk
