// The instruction classes the decoder and the loop finder go by: an ARM
// instruction's by its bits 27..20 and 7..4, a Thumb instruction's format by
// its bits 15..6, both through tables built at compile time.
#pragma once

#include <array>
#include <cstdint>

namespace nerk {

// Bits hi..lo of v.
constexpr uint32_t bits(uint32_t v, int hi, int lo) {
    return (v >> lo) & ((1u << (hi - lo + 1)) - 1);
}

// --- ARM classes, by bits 27..20 and 7..4 ----------------------------------------------

enum class ArmClass : uint8_t {
    DataProcessing,
    Multiply,
    MultiplyLong,
    Swap,
    BranchExchange,
    Halfword,
    StatusToRegister,
    RegisterToStatus,
    SingleTransfer,
    BlockTransfer,
    Branch,
    Swi,
    Undefined,  // ARMv5 and later encodings, coprocessor instructions
};

constexpr ArmClass classify_arm(uint32_t high /* bits 27..20 */, uint32_t low /* 7..4 */) {
    // "Miscellaneous" encodings: opcode 10xx without S (bits 24, 23, 20).
    const bool misc = (high & 0b11011001) == 0b00010000;
    switch (high >> 5) {
        case 0:
            if (low == 0b1001) {
                if ((high & 0b11111100) == 0) return ArmClass::Multiply;
                if ((high & 0b11111000) == 0b00001000) return ArmClass::MultiplyLong;
                if ((high & 0b11111011) == 0b00010000) return ArmClass::Swap;
                return ArmClass::Undefined;
            }
            if ((low & 0b1001) == 0b1001) {
                const bool load = high & 1;
                const uint32_t sh = (low >> 1) & 3;
                // Stores with S set are ARMv5's LDRD and STRD.
                return load || sh == 1 ? ArmClass::Halfword : ArmClass::Undefined;
            }
            if (misc) {
                if (low == 0 && (high & 0b11111011) == 0b00010000)
                    return ArmClass::StatusToRegister;
                if (low == 0 && (high & 0b11111011) == 0b00010010)
                    return ArmClass::RegisterToStatus;
                if (low == 0b0001 && high == 0b00010010) return ArmClass::BranchExchange;
                return ArmClass::Undefined;  // CLZ, BLX, BKPT, QADD, SMLAxy, ...
            }
            return ArmClass::DataProcessing;
        case 1:
            if (misc)
                return (high & 0b11111011) == 0b00110010 ? ArmClass::RegisterToStatus
                                                         : ArmClass::Undefined;
            return ArmClass::DataProcessing;
        case 2:
            return ArmClass::SingleTransfer;
        case 3:
            return (low & 1) ? ArmClass::Undefined : ArmClass::SingleTransfer;
        case 4:
            return ArmClass::BlockTransfer;
        case 5:
            return ArmClass::Branch;
        case 6:
            return ArmClass::Undefined;
        default:
            return (high & 0b00010000) ? ArmClass::Swi : ArmClass::Undefined;
    }
}

inline constexpr std::array<ArmClass, 4096> kArmClasses = [] {
    std::array<ArmClass, 4096> t{};
    for (uint32_t i = 0; i < 4096; ++i) t[i] = classify_arm(i >> 4, i & 15);
    return t;
}();

inline ArmClass arm_class(uint32_t insn) {
    return kArmClasses[((insn >> 16) & 0xff0) | ((insn >> 4) & 0xf)];
}

// --- Thumb formats, by bits 15..6 ------------------------------------------------------------

enum class ThumbClass : uint8_t {
    ShiftImmediate,  // LSL, LSR, ASR Rd, Rm, #imm
    AddSubtract,     // ADD, SUB Rd, Rn, Rm / #imm3
    Immediate,       // MOV, CMP, ADD, SUB Rd, #imm8
    Alu,             // the sixteen register operations
    HighRegister,    // ADD, CMP, MOV with high registers, BX
    LoadLiteral,     // LDR Rd, [pc, #imm]
    RegisterOffset,  // LDR, STR, LDRB, STRB, STRH, LDRH, LDSB, LDSH [Rn, Rm]
    WordByteImm,     // LDR, STR, LDRB, STRB [Rn, #imm]
    HalfImm,         // LDRH, STRH [Rn, #imm]
    SpRelative,      // LDR, STR [sp, #imm]
    LoadAddress,     // ADD Rd, pc / sp, #imm
    AdjustSp,        // ADD sp, #+-imm
    PushPop,
    Multiple,  // LDMIA, STMIA
    CondBranch,
    Swi,
    Branch,
    LinkHigh,
    LinkLow,
    Undefined,
};

constexpr ThumbClass classify_thumb(uint32_t top /* bits 15..6 */) {
    const uint32_t insn = top << 6;
    switch (insn >> 13) {
        case 0:
            return ((insn >> 11) & 3) == 3 ? ThumbClass::AddSubtract : ThumbClass::ShiftImmediate;
        case 1:
            return ThumbClass::Immediate;
        case 2:
            if ((insn >> 10) == 0b010000) return ThumbClass::Alu;
            if ((insn >> 10) == 0b010001) {
                // BX with H1 set is ARMv5's BLX.
                return ((insn >> 8) & 3) == 3 && (insn & 0x80) ? ThumbClass::Undefined
                                                               : ThumbClass::HighRegister;
            }
            if ((insn >> 11) == 0b01001) return ThumbClass::LoadLiteral;
            return ThumbClass::RegisterOffset;
        case 3:
            return ThumbClass::WordByteImm;
        case 4:
            return (insn & 0x1000) ? ThumbClass::SpRelative : ThumbClass::HalfImm;
        case 5:
            if (!(insn & 0x1000)) return ThumbClass::LoadAddress;
            if (((insn >> 8) & 0xf) == 0) return ThumbClass::AdjustSp;
            if (((insn >> 9) & 3) == 2) return ThumbClass::PushPop;
            return ThumbClass::Undefined;  // CBZ, BKPT, extensions ...
        case 6:
            if (!(insn & 0x1000)) return ThumbClass::Multiple;
            if (((insn >> 8) & 0xf) == 0xf) return ThumbClass::Swi;
            if (((insn >> 8) & 0xf) == 0xe) return ThumbClass::Undefined;
            return ThumbClass::CondBranch;
        default:
            switch ((insn >> 11) & 3) {
                case 0:
                    return ThumbClass::Branch;
                case 1:
                    return ThumbClass::Undefined;  // ARMv5's BLX suffix
                case 2:
                    return ThumbClass::LinkHigh;
                default:
                    return ThumbClass::LinkLow;
            }
    }
}

inline constexpr std::array<ThumbClass, 1024> kThumbClasses = [] {
    std::array<ThumbClass, 1024> t{};
    for (uint32_t i = 0; i < 1024; ++i) t[i] = classify_thumb(i);
    return t;
}();

}  // namespace nerk
