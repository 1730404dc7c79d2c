// What a bus transfer costs the core on this board, in MCLK cycles: the one
// place that says it.
//
// With the cache off, every instruction fetch and every data access goes out
// on the bus. The ROM and the SDRAM sit on 16-bit buses with no wait states,
// and the model charges the special registers and the external banks alike:
// a transfer of 16 bits or less takes one cycle, S or N alike, so a 32-bit
// access (an ARM fetch, a word load or store) takes two and a Thumb fetch or
// a byte or halfword access one. An internal (I) cycle takes one.
//
// The ARM7TDMI's instruction timings in S, N and I cycles become, per
// instruction: its fetch (the S cycle every instruction has), its data
// transfers, its internal cycles and, when it writes the pc, the refill (two
// fetches in the state it goes on in).
#pragma once

#include <cstdint>

namespace nerk::bus {

constexpr uint32_t transfer_cycles(unsigned bytes) {
    return bytes > 2 ? 2 : 1;
}

constexpr uint32_t kArmFetch = transfer_cycles(4);
constexpr uint32_t kThumbFetch = transfer_cycles(2);
constexpr uint32_t kWord = transfer_cycles(4);
constexpr uint32_t kHalf = transfer_cycles(2);
constexpr uint32_t kByte = transfer_cycles(1);
constexpr uint32_t kInternal = 1;

// Two fetches at the new pc (N, then S).
constexpr uint32_t refill_cycles(bool thumb) {
    return 2 * (thumb ? kThumbFetch : kArmFetch);
}

// An exception's entry, as a branch: the S cycle of the instruction it
// replaces and the refill at the vector (ARM state).
constexpr uint32_t kExceptionEntry = kArmFetch + refill_cycles(false);

// The multiplier's internal cycles from its operand (early termination):
// 1 when bits 31..8 are all zeros (or, signed, all ones), 2 for bits 31..16,
// 3 for bits 31..24, else 4.
constexpr uint32_t multiplier_cycles(uint32_t rs, bool signed_operand) {
    auto done_above = [&](int bit) {
        uint32_t top = rs >> bit;
        return top == 0 || (signed_operand && top == (0xffffffffu >> bit));
    };
    if (done_above(8)) return 1;
    if (done_above(16)) return 2;
    if (done_above(24)) return 3;
    return 4;
}

}  // namespace nerk::bus
