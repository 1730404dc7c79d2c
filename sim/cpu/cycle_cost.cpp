#include "cpu/cycle_cost.h"

#include <bit>

namespace nerk {

namespace {
constexpr uint32_t kFetch = 2;      // a 32-bit fetch: two 16-bit transfers
constexpr uint32_t kWord = 2;       // a 32-bit data access
constexpr uint32_t kNarrow = 1;     // a byte or halfword access
constexpr uint32_t kMultiplyM = 2;  // internal cycles of the multiplier
}  // namespace

uint32_t arm_instruction_cycles(uint32_t insn) {
    const uint32_t op = (insn >> 25) & 7;
    switch (op) {
        case 0: {
            if ((insn & 0x0fc000f0) == 0x00000090) {  // MUL, MLA
                return kFetch + kMultiplyM + ((insn >> 21) & 1);
            }
            if ((insn & 0x0f8000f0) == 0x00800090) {  // long multiplies
                return kFetch + 1 + kMultiplyM + ((insn >> 21) & 1);
            }
            if ((insn & 0x0fb00ff0) == 0x01000090) {  // SWP, SWPB
                return kFetch + ((insn >> 22) & 1 ? 2 * kNarrow : 2 * kWord) + 1;
            }
            if ((insn & 0x0e000090) == 0x00000090 && (insn & 0x60) != 0) {  // halfword, signed byte
                return (insn >> 20) & 1 ? kFetch + kNarrow + 1 : kFetch + kNarrow;
            }
            if ((insn & 0x0ffffff0) == 0x012fff10) return kFetch;  // BX
            // Data processing, MRS, MSR; a register-specified shift costs an internal cycle.
            return kFetch + ((insn & 0x90) == 0x10 ? 1 : 0);
        }
        case 1:  // data processing with an immediate, MSR immediate
            return kFetch;
        case 2:
        case 3: {  // single data transfer (op 3 with bit 4 set is undefined)
            if (op == 3 && (insn & 0x10)) return kFetch + 1;  // the trap's internal cycle
            const bool load = (insn >> 20) & 1;
            const uint32_t data = (insn >> 22) & 1 ? kNarrow : kWord;
            return kFetch + data + (load ? 1 : 0);
        }
        case 4: {  // LDM, STM
            const uint32_t n = std::popcount(insn & 0xffff);
            const bool load = (insn >> 20) & 1;
            return kFetch + kWord * n + (load ? 1 : 0);
        }
        case 5:  // B, BL
            return kFetch;
        case 7:
            if ((insn >> 24) & 1) return kFetch;  // SWI
            [[fallthrough]];
        default:  // coprocessor: no coprocessor on this chip, so undefined
            return kFetch + 1;
    }
}

uint32_t thumb_instruction_cycles(uint16_t insn) {
    constexpr uint32_t kThumbFetch = 1;
    if ((insn & 0xf800) == 0x4800) return kThumbFetch + kWord + 1;  // LDR pc-relative
    if ((insn & 0xf000) == 0x5000) {                                // load/store register offset
        const bool sign_or_half = insn & 0x0200;
        const bool load = sign_or_half ? (insn & 0x0c00) != 0 : (insn & 0x0800) != 0;
        const bool narrow = sign_or_half || (insn & 0x0400);
        return kThumbFetch + (narrow ? kNarrow : kWord) + (load ? 1 : 0);
    }
    if ((insn & 0xe000) == 0x6000) {  // LDR/STR (B) immediate
        const bool load = insn & 0x0800;
        return kThumbFetch + ((insn & 0x1000) ? kNarrow : kWord) + (load ? 1 : 0);
    }
    if ((insn & 0xf000) == 0x8000)
        return kThumbFetch + kNarrow + ((insn & 0x0800) ? 1 : 0);  // halfword
    if ((insn & 0xf000) == 0x9000)
        return kThumbFetch + kWord + ((insn & 0x0800) ? 1 : 0);  // sp-relative
    if ((insn & 0xf600) == 0xb400) {                             // PUSH, POP
        const uint32_t n = std::popcount(static_cast<uint32_t>(insn & 0x1ff));
        return kThumbFetch + kWord * n + ((insn & 0x0800) ? 1 : 0);
    }
    if ((insn & 0xf000) == 0xc000) {  // LDMIA, STMIA
        const uint32_t n = std::popcount(static_cast<uint32_t>(insn & 0xff));
        return kThumbFetch + kWord * n + ((insn & 0x0800) ? 1 : 0);
    }
    if ((insn & 0xffc0) == 0x4340) return kThumbFetch + kMultiplyM;  // MUL
    if ((insn & 0xffc0) == 0x4100 || (insn & 0xffc0) == 0x40c0 || (insn & 0xffc0) == 0x4080 ||
        (insn & 0xffc0) == 0x41c0)
        return kThumbFetch + 1;  // shifts by register
    return kThumbFetch;
}

}  // namespace nerk
