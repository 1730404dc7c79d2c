// The report of a run stopped on a fault (--stop-on): what happened and
// when, the mode and every register of the code that faulted, its pc and lr
// as function+offset, and a backtrace from its stack.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "debug/debug_options.h"

namespace nerk {

class Board;

// The state of the code that faulted, as it had it.
struct FaultState {
    Fault fault = Fault::Abort;
    std::string what;  // "a data abort", "the watchdog's time-out", ...
    uint32_t pc = 0;   // the instruction that faulted (or the next one to run)
    uint32_t cpsr = 0;
    std::array<uint32_t, 16> regs{};  // r0..r15; r15 is `pc`
    std::vector<std::string> notes;   // further lines: the exception's lr, a message
    bool lr_lost = false;             // the exception's entry overwrote it (same mode)
};

// The faulting code's state after the core took exception `e` whose return
// address is `return_address` (the core now in the exception's mode).
FaultState state_after_exception(Cpu& cpu, Fault fault, CpuException e, uint32_t return_address);
// The state of the code about to take exception `e` (stopped before its entry).
FaultState state_before_exception(Cpu& cpu, Fault fault, CpuException e);
// The state as the core has it now (a breakpoint, the watchdog).
FaultState state_now(Cpu& cpu, Fault fault, std::string what);

// Return addresses for a backtrace: `lr` (unless lost), then the words on
// the stack from `sp` up that point just after a call (a scan, not an unwind).
std::vector<uint32_t> stack_backtrace(Board& board, std::optional<uint32_t> lr, uint32_t sp);

// The report, several lines, each ending in a newline.
std::string fault_report(Board& board, const FaultState& state);

// "undefined", "swi", "data-abort", ... for a trace.
const char* exception_name(CpuException e);
// "an undefined instruction", "a data abort", ...
const char* exception_phrase(CpuException e);

}  // namespace nerk
