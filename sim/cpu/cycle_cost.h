// The core's cycle cost model: ARM7TDMI, cache off, on this board's 16-bit
// ROM and SDRAM buses with no wait states.
//
// Every 32-bit access (an ARM instruction fetch, a word load or store) takes
// two bus transfers of one MCLK cycle each; a byte or halfword access, and a
// Thumb fetch, takes one. Internal cycles take one cycle each. Per ARM
// instruction, with the ARM7TDMI's S/N/I cycle counts turned into bus
// transfers:
//
//   data processing             2      (+1 with a register-specified shift)
//   MRS, MSR                    2
//   MUL / MLA                   2 + m  (+1 for MLA), m = 2 internal cycles
//   UMULL, SMULL / UMLAL, SMLAL 3 + m  (+1 for the accumulating forms)
//   LDR word / byte, halfword   5 / 4  (fetch, data, 1 internal)
//   STR word / byte, halfword   4 / 3
//   LDM n registers             3 + 2n
//   STM n registers             2 + 2n
//   SWP word / byte             7 / 5
//   B, BL, BX, SWI              2
//   undefined (and coprocessor) 3      (fetch, 1 internal)
//
// plus a pipeline refill of two fetches (4 cycles in ARM state, 2 in Thumb)
// whenever execution does not continue at the next address: a taken branch,
// any write of the pc, an exception entry or return. The refill is charged
// where it happens (the core sees that a block does not start where the
// previous one ended), so a conditional branch that is not taken costs 2.
// Other conditional instructions are charged as if executed. m does not
// depend on the operand's value (the real core takes 1 to 4 internal cycles):
// block costs are computed once per block, from the code alone.
#pragma once

#include <cstdint>

namespace nerk {

constexpr uint32_t kArmRefillCycles = 4;
constexpr uint32_t kThumbRefillCycles = 2;

// Cycles of one instruction, without the refill after a pc write.
uint32_t arm_instruction_cycles(uint32_t insn);
uint32_t thumb_instruction_cycles(uint16_t insn);

}  // namespace nerk
