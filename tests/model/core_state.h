// What the tests that hold our core against unicorn compare: the registers
// of the current mode, the CPSR and SPSR, and, when asked, every mode's
// banked registers; and how a difference reads in a failure.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cpu/cpu.h"

namespace nerk {

// A mode that has an SPSR (all but User and System).
bool has_spsr(uint32_t cpsr);
// "SVC", "IRQ", ... or the mode number in hex.
std::string mode_text(uint32_t cpsr);

struct CoreState {
    std::array<uint32_t, 16> r{};
    uint32_t cpsr = 0;
    uint32_t spsr = 0;  // 0 in User and System mode
    bool with_banks = false;
    // User r8-r14, FIQ r8-r14 and SPSR, then r13, r14 and SPSR of IRQ,
    // Supervisor, Abort and Undefined.
    std::array<uint32_t, 27> banks{};
};

CoreState capture(Cpu& cpu, bool with_banks);
// The current mode's r8-r14 and SPSR moved from the banks into r and spsr,
// or back.
void load_banked(CoreState& s);
void save_banked(CoreState& s);
// Every mode's registers and SPSR from `state` (banks included), then its
// current mode, CPSR and registers.
void restore(Cpu& cpu, const CoreState& state);
// One line a difference, "r3 ours 0x00000004 unicorn 0x00000008"; empty
// when alike. Banks are compared when both have them.
std::string differences(const CoreState& a, const CoreState& b, const char* a_name = "ours",
                        const char* b_name = "unicorn");
// The registers and CPSR on two lines.
std::string describe(const CoreState& s);

}  // namespace nerk
