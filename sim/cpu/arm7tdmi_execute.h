// The core's instruction handlers, one per instruction class, specialised at
// compile time on what the decoder knows (the opcode, the operand's form,
// the S bit, the addressing mode) so that the common paths have no tests.
//
// Every handler runs with the slot's static cycles already charged, pc_
// the instruction's address and r_[15] reading as that + 8 (+ 4 in Thumb
// state). Its result tells the dispatch loop, which keeps the pc and the
// count in registers, what it did: 0, the next instruction follows; some
// cycles, the same after those extra cycles (the multiplier's); kRedirect,
// the handler set pc_ and cycles_ itself (a branch, any write of the pc, an
// exception). Thumb instructions use these same handlers with the fields of
// the ARM instructions they expand to (arm7tdmi_decode.cpp).
//
// The common handlers are always inlined into their chained wrappers, so
// that a profile-guided build leaves none of them a call, however rarely
// its training ride ran it.
//
// Included only by the decoder, which takes the handlers' addresses.
#pragma once

#include <bit>
#include <cstdint>

#include "cpu/arm7tdmi_bus.h"
#include "cpu/bus_timing.h"

namespace nerk {

// Slot::flags.
enum : uint8_t {
    kSlotRotatedImm = 1 << 0,  // data processing: a rotated immediate sets C to its bit 31
    kSlotLoop = 1 << 1,        // a branch back over a body that only polls
    kSlotUp = 1 << 2,          // block transfers: ascending addresses
    kSlotPreIndex = 1 << 3,    // block transfers: the address moves before each transfer
    kSlotReadsPc = 1 << 4,     // reads r15 where no register field says so (STM of the pc)
    kSlotCountdown = 1 << 5,   // the BNE of a delay loop that counts a word in memory down
};

constexpr uint32_t kFlagN = 1u << 31, kFlagZ = 1u << 30, kFlagC = 1u << 29, kFlagV = 1u << 28;

enum class Shift : unsigned { Lsl, Lsr, Asr, Ror, Rrx };
enum class Operand : unsigned { Imm, Reg, ImmShift, RegShift };
// Offsets of single transfers: an immediate (signed by the decoder), a
// register, a register shifted left, a register shifted otherwise.
enum class Offset : unsigned { Imm, Reg, Lsl, Scaled };
enum class Half : unsigned { Unsigned, SignedByte, SignedHalf };

struct Execute {
    using Core = Arm7tdmi;
    static constexpr uint32_t kNext = 0;
    static constexpr uint32_t kRedirect = Slot::kRedirect;

    enum Op : unsigned {
        AND,
        EOR,
        SUB,
        RSB,
        ADD,
        ADC,
        SBC,
        RSC,
        TST,
        TEQ,
        CMP,
        CMN,
        ORR,
        MOV,
        BIC,
        MVN
    };

    static uint32_t nz(uint32_t r) { return (r & kFlagN) | (r == 0 ? kFlagZ : 0); }
    static uint32_t carry_in(const Core& c) { return (c.nzcv_ >> 29) & 1; }

    // --- the barrel shifter ----------------------------------------------------------
    // Immediate amounts as decoded: LSL 1..31, LSR and ASR 1..32, ROR 1..31, RRX.
    template <Shift kShift>
    static uint32_t shift_by_immediate(uint32_t v, unsigned amount, uint32_t& carry) {
        if constexpr (kShift == Shift::Lsl) {
            carry = (v >> (32 - amount)) & 1;
            return v << amount;
        } else if constexpr (kShift == Shift::Lsr) {
            if (amount == 32) return carry = v >> 31, 0;
            carry = (v >> (amount - 1)) & 1;
            return v >> amount;
        } else if constexpr (kShift == Shift::Asr) {
            if (amount == 32)
                return carry = v >> 31, static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
            carry = (v >> (amount - 1)) & 1;
            return static_cast<uint32_t>(static_cast<int32_t>(v) >> amount);
        } else if constexpr (kShift == Shift::Ror) {
            carry = (v >> (amount - 1)) & 1;
            return std::rotr(v, static_cast<int>(amount));
        } else {
            uint32_t out = (carry << 31) | (v >> 1);
            carry = v & 1;
            return out;
        }
    }

    // Amounts from a register's bottom byte.
    template <Shift kShift>
    static uint32_t shift_by_register(uint32_t v, uint32_t amount, uint32_t& carry) {
        amount &= 0xff;
        if (amount == 0) return v;
        if constexpr (kShift == Shift::Lsl) {
            if (amount < 32) return carry = (v >> (32 - amount)) & 1, v << amount;
            carry = amount == 32 ? v & 1 : 0;
            return 0;
        } else if constexpr (kShift == Shift::Lsr) {
            if (amount < 32) return carry = (v >> (amount - 1)) & 1, v >> amount;
            carry = amount == 32 ? v >> 31 : 0;
            return 0;
        } else if constexpr (kShift == Shift::Asr) {
            if (amount < 32)
                return carry = (v >> (amount - 1)) & 1,
                       static_cast<uint32_t>(static_cast<int32_t>(v) >> amount);
            carry = v >> 31;
            return static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
        } else {
            amount &= 31;
            if (amount == 0) return carry = v >> 31, v;
            carry = (v >> (amount - 1)) & 1;
            return std::rotr(v, static_cast<int>(amount));
        }
    }

    // a + b + carry, with the flags of an addition (a subtraction is a + ~b + 1).
    static uint32_t add_with_carry(uint32_t a, uint32_t b, uint32_t carry, uint32_t& flags) {
        const uint64_t sum = static_cast<uint64_t>(a) + b + carry;
        const uint32_t r = static_cast<uint32_t>(sum);
        flags =
            nz(r) | (static_cast<uint32_t>(sum >> 32) << 29) | ((((a ^ r) & (b ^ r)) >> 31) << 28);
        return r;
    }
    // The same without a carry in, for the common ADD, SUB and CMP, with the
    // host's own carry and overflow.
    static uint32_t add(uint32_t a, uint32_t b, uint32_t& flags) {
        int32_t r;
        const bool overflow =
            __builtin_add_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &r);
        const uint32_t u = static_cast<uint32_t>(r);
        flags = nz(u) | (u < a ? kFlagC : 0) | (overflow ? kFlagV : 0);
        return u;
    }
    static uint32_t subtract(uint32_t a, uint32_t b, uint32_t& flags) {
        int32_t r;
        const bool overflow =
            __builtin_sub_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &r);
        const uint32_t u = static_cast<uint32_t>(r);
        flags = nz(u) | (a >= b ? kFlagC : 0) | (overflow ? kFlagV : 0);
        return u;
    }

    // A result for a register, the pc included (a branch, with its refill).
    static uint32_t write_register(Core& c, unsigned rd, uint32_t value) {
        if (rd == 15) [[unlikely]]
            return jump(c, value);
        c.r_[rd] = value;
        return kNext;
    }

    // A write of the pc, done by whoever takes the result (Arm7tdmi::jump),
    // so that the handlers' common paths call nothing.
    static uint32_t jump(Core& c, uint32_t target) {
        c.jump_to_ = target;
        return kRedirect | Slot::kJump;
    }

    // An S-form write of the pc: the return from an exception.
    static uint32_t exception_return(Core& c, uint32_t target) {
        c.jump_to_ = target;
        return kRedirect | Slot::kJump | Slot::kReturn;
    }

    // --- data processing ---------------------------------------------------------------
    template <unsigned kOp, Operand kOperand, Shift kShift, bool kS>
    [[gnu::always_inline]] static uint32_t data_processing(Core& c, const Slot& s) {
        uint32_t carry = carry_in(c);
        uint32_t op2;
        if constexpr (kOperand == Operand::Imm) {
            op2 = s.imm;
            if constexpr (kS)
                if (s.flags & kSlotRotatedImm) carry = op2 >> 31;
        } else if constexpr (kOperand == Operand::Reg) {
            op2 = c.r_[s.rm];
        } else if constexpr (kOperand == Operand::ImmShift) {
            op2 = shift_by_immediate<kShift>(c.r_[s.rm], s.shift, carry);
        } else {
            c.r_[15] += 4;  // with a register-specified shift the pc reads 12 ahead
            op2 = shift_by_register<kShift>(c.r_[s.rm], c.r_[s.rs], carry);
        }
        const uint32_t a = c.r_[s.rn];
        uint32_t r = 0, flags = 0;
        constexpr bool kLogical = kOp == AND || kOp == EOR || kOp == TST || kOp == TEQ ||
                                  kOp == ORR || kOp == MOV || kOp == BIC || kOp == MVN;
        switch (kOp) {
            case AND:
            case TST:
                r = a & op2;
                break;
            case EOR:
            case TEQ:
                r = a ^ op2;
                break;
            case ORR:
                r = a | op2;
                break;
            case MOV:
                r = op2;
                break;
            case BIC:
                r = a & ~op2;
                break;
            case MVN:
                r = ~op2;
                break;
            case SUB:
            case CMP:
                r = subtract(a, op2, flags);
                break;
            case RSB:
                r = subtract(op2, a, flags);
                break;
            case ADD:
            case CMN:
                r = add(a, op2, flags);
                break;
            case ADC:
                r = add_with_carry(a, op2, carry_in(c), flags);
                break;
            case SBC:
                r = add_with_carry(a, ~op2, carry_in(c), flags);
                break;
            case RSC:
                r = add_with_carry(op2, ~a, carry_in(c), flags);
                break;
        }
        if constexpr (kLogical) flags = nz(r) | (carry << 29) | (c.nzcv_ & kFlagV);
        if constexpr (kOp == TST || kOp == TEQ || kOp == CMP || kOp == CMN) {
            c.nzcv_ = flags;
            return kNext;
        }
        if (s.rd == 15) [[unlikely]]
            return kS ? exception_return(c, r) : jump(c, r);
        c.r_[s.rd] = r;
        if constexpr (kS) c.nzcv_ = flags;
        return kNext;
    }

    // --- status register transfers -------------------------------------------------------
    template <bool kSpsr>
    static uint32_t mrs(Core& c, const Slot& s) {
        c.r_[s.rd] = kSpsr ? c.spsr() : c.cpsr();
        return kNext;
    }

    // s.rs holds the field mask (bit 0 control ... bit 3 flags).
    template <bool kSpsr, bool kImm>
    static uint32_t msr(Core& c, const Slot& s) {
        const uint32_t value = kImm ? s.imm : c.r_[s.rm];
        uint32_t mask = 0;
        for (int field = 0; field < 4; ++field)
            if (s.rs >> field & 1) mask |= 0xffu << (8 * field);
        if constexpr (kSpsr)
            c.write_spsr(value, mask);
        else
            c.write_cpsr(value, mask);
        return kNext;
    }

    // --- multiplies -------------------------------------------------------------------------
    // rd, rn (the accumulator), rs and rm as in the ARM encoding.
    template <bool kAccumulate, bool kS>
    static uint32_t multiply(Core& c, const Slot& s) {
        const uint32_t rs = c.r_[s.rs];
        uint32_t r = c.r_[s.rm] * rs;
        if constexpr (kAccumulate) r += c.r_[s.rn];
        if constexpr (kS) c.nzcv_ = nz(r) | (c.nzcv_ & (kFlagC | kFlagV));
        return multiplied(c, s.rd, r, bus::multiplier_cycles(rs, true));
    }

    // The multiplier's cycles after the fetch's; a write of the pc
    // (unpredictable, but it is what the core does) charges them itself.
    static uint32_t multiplied(Core& c, unsigned rd, uint32_t value, uint32_t cycles) {
        if (rd == 15) [[unlikely]] {
            c.cycles_ += cycles;
            return jump(c, value);
        }
        c.r_[rd] = value;
        return cycles;
    }

    // rd holds RdHi, rn RdLo.
    template <bool kSigned, bool kAccumulate, bool kS>
    static uint32_t multiply_long(Core& c, const Slot& s) {
        const uint32_t rs = c.r_[s.rs], rm = c.r_[s.rm];
        uint64_t r = kSigned
                         ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rm)) *
                                                 static_cast<int32_t>(rs))
                         : static_cast<uint64_t>(rm) * rs;
        if constexpr (kAccumulate) r += (static_cast<uint64_t>(c.r_[s.rd]) << 32) | c.r_[s.rn];
        if constexpr (kS)
            c.nzcv_ = (static_cast<uint32_t>(r >> 32) & kFlagN) | (r == 0 ? kFlagZ : 0) |
                      (c.nzcv_ & (kFlagC | kFlagV));
        c.r_[s.rn] = static_cast<uint32_t>(r);
        return multiplied(c, s.rd, static_cast<uint32_t>(r >> 32),
                          bus::multiplier_cycles(rs, kSigned));
    }

    // --- single transfers ---------------------------------------------------------------------
    static uint32_t scaled_offset(const Core& c, const Slot& s) {
        const uint32_t v = c.r_[s.rm];
        const unsigned amount = s.shift;
        switch (s.rs) {  // the shift type; LSL by 0 is Offset::Reg
            case 0:
                return v << amount;
            case 1:
                return amount ? v >> amount : 0;
            case 2:
                return static_cast<uint32_t>(static_cast<int32_t>(v) >> (amount ? amount : 31));
            default:
                return amount ? std::rotr(v, static_cast<int>(amount))
                              : (carry_in(c) << 31) | (v >> 1);
        }
    }

    template <Offset kOffset, bool kUp>
    static uint32_t moved_base(const Core& c, const Slot& s, uint32_t base) {
        if constexpr (kOffset == Offset::Imm) return base + s.imm;
        uint32_t offset = kOffset == Offset::Reg   ? c.r_[s.rm]
                          : kOffset == Offset::Lsl ? c.r_[s.rm] << s.shift
                                                   : scaled_offset(c, s);
        return kUp ? base + offset : base - offset;
    }

    // LDR, STR, LDRB, STRB (and the T forms, the same without an MMU).
    // kWriteback: post-indexed, or pre-indexed with W.
    // SDRAM here; the rest (ROM, a device, a page with code or a watchpoint,
    // an abort) in the plain handler, which the chained form leaves it to
    // (Slot::kSlowPath), so that the chained run's wrapper calls nothing.
    template <bool kLoad, bool kByte, bool kPre, bool kWriteback, Offset kOffset, bool kUp,
              bool kChained = false>
    [[gnu::always_inline]] static uint32_t single_transfer(Core& c, const Slot& s) {
        const uint32_t base = c.r_[s.rn];
        const uint32_t moved = moved_base<kOffset, kUp>(c, s, base);
        const uint32_t addr = kPre ? moved : base;
        const uint32_t offset = (kByte ? addr : addr & ~3u) - c.ram_base_;
        if constexpr (kLoad) {
            if (offset < c.ram_read_size_) [[likely]] {
                uint32_t v;
                if constexpr (kByte) {
                    v = c.ram_host_[offset];
                } else {
                    std::memcpy(&v, c.ram_host_ + offset, 4);
                    v = std::rotr(v, static_cast<int>((addr & 3) * 8));
                }
                if constexpr (kWriteback) c.r_[s.rn] = moved;
                return write_register(c, s.rd, v);
            }
        } else {
            if (offset < c.ram_size_ && !c.ram_page_flags_[offset >> kCorePageBits]) [[likely]] {
                const uint32_t v = c.r_[s.rd] + (s.rd == 15 ? 4 : 0);  // the pc stores 12 ahead
                if constexpr (kByte)
                    c.ram_host_[offset] = static_cast<uint8_t>(v);
                else
                    std::memcpy(c.ram_host_ + offset, &v, 4);
                if constexpr (kWriteback) c.r_[s.rn] = moved;
                return kNext;
            }
        }
        if constexpr (kChained) return Slot::kSlowPath;
        return single_transfer_elsewhere<kLoad, kByte, kWriteback>(c, s, addr, moved);
    }

    template <bool kLoad, bool kByte, bool kWriteback>
    [[gnu::always_inline]] static uint32_t single_transfer_elsewhere(Core& c, const Slot& s,
                                                                     uint32_t addr,
                                                                     uint32_t moved) {
        if constexpr (kLoad) {
            uint32_t v;
            if constexpr (kByte) {
                v = c.load<uint8_t>(addr);
            } else {
                v = std::rotr(c.load<uint32_t>(addr & ~3u), static_cast<int>((addr & 3) * 8));
            }
            if constexpr (kWriteback) c.r_[s.rn] = moved;  // kept by an abort
            if (c.abort_pending_) [[unlikely]]
                return kNext;
            return write_register(c, s.rd, v);  // after the writeback: the loaded value wins
        } else {
            const uint32_t v = c.r_[s.rd] + (s.rd == 15 ? 4 : 0);  // the pc stores 12 ahead
            if constexpr (kByte)
                c.store<uint8_t>(addr, static_cast<uint8_t>(v));
            else
                c.store<uint32_t>(addr & ~3u, v);
            if constexpr (kWriteback) c.r_[s.rn] = moved;
            return kNext;
        }
    }

    // LDRH, STRH, LDRSB, LDRSH; SDRAM here, the rest as for single transfers.
    template <bool kLoad, Half kKind, bool kPre, bool kWriteback, bool kImm, bool kUp,
              bool kChained = false>
    [[gnu::always_inline]] static uint32_t halfword_transfer(Core& c, const Slot& s) {
        const uint32_t base = c.r_[s.rn];
        const uint32_t moved = kImm ? base + s.imm : (kUp ? base + c.r_[s.rm] : base - c.r_[s.rm]);
        const uint32_t addr = kPre ? moved : base;
        const uint32_t offset = (addr & ~1u) - c.ram_base_;
        if constexpr (kLoad) {
            if (offset < c.ram_read_size_) [[likely]] {
                uint16_t half;
                std::memcpy(&half, c.ram_host_ + offset, 2);
                const uint8_t byte = c.ram_host_[offset + (addr & 1)];
                uint32_t v;
                if constexpr (kKind == Half::Unsigned)
                    v = std::rotr(static_cast<uint32_t>(half), static_cast<int>((addr & 1) * 8));
                else if constexpr (kKind == Half::SignedByte)
                    v = static_cast<uint32_t>(static_cast<int8_t>(byte));
                else
                    v = (addr & 1) ? static_cast<uint32_t>(static_cast<int8_t>(byte))
                                   : static_cast<uint32_t>(static_cast<int16_t>(half));
                if constexpr (kWriteback) c.r_[s.rn] = moved;
                return write_register(c, s.rd, v);
            }
        } else {
            if (offset < c.ram_size_ && !c.ram_page_flags_[offset >> kCorePageBits]) [[likely]] {
                const uint16_t v = static_cast<uint16_t>(c.r_[s.rd] + (s.rd == 15 ? 4 : 0));
                std::memcpy(c.ram_host_ + offset, &v, 2);
                if constexpr (kWriteback) c.r_[s.rn] = moved;
                return kNext;
            }
        }
        if constexpr (kChained) return Slot::kSlowPath;
        return halfword_transfer_elsewhere<kLoad, kKind, kWriteback>(c, s, addr, moved);
    }

    template <bool kLoad, Half kKind, bool kWriteback>
    [[gnu::noinline]] static uint32_t halfword_transfer_elsewhere(Core& c, const Slot& s,
                                                                  uint32_t addr, uint32_t moved) {
        if constexpr (kLoad) {
            uint32_t v;
            if constexpr (kKind == Half::Unsigned) {
                // At an odd address: the halfword below, rotated by a byte.
                v = std::rotr(static_cast<uint32_t>(c.load<uint16_t>(addr & ~1u)),
                              static_cast<int>((addr & 1) * 8));
            } else if constexpr (kKind == Half::SignedByte) {
                v = static_cast<uint32_t>(static_cast<int8_t>(c.load<uint8_t>(addr)));
            } else {
                // At an odd address: the byte there, sign-extended.
                v = (addr & 1)
                        ? static_cast<uint32_t>(static_cast<int8_t>(c.load<uint8_t>(addr)))
                        : static_cast<uint32_t>(static_cast<int16_t>(c.load<uint16_t>(addr)));
            }
            if constexpr (kWriteback) c.r_[s.rn] = moved;
            if (c.abort_pending_) [[unlikely]]
                return kNext;
            return write_register(c, s.rd, v);
        } else {
            const uint32_t v = c.r_[s.rd] + (s.rd == 15 ? 4 : 0);
            c.store<uint16_t>(addr & ~1u, static_cast<uint16_t>(v));
            if constexpr (kWriteback) c.r_[s.rn] = moved;
            return kNext;
        }
    }

    // Thumb's LDR Rd, [pc, #imm]: the decoder works the address out.
    static uint32_t load_literal(Core& c, const Slot& s) {
        const uint32_t v = c.load<uint32_t>(s.imm);
        if (!c.abort_pending_) [[likely]]
            c.r_[s.rd] = v;
        return kNext;
    }

    // Thumb's ADD Rd, pc, #imm: a constant once decoded.
    static uint32_t load_constant(Core& c, const Slot& s) {
        c.r_[s.rd] = s.imm;
        return kNext;
    }

    // --- block transfers -------------------------------------------------------------------
    // s.imm the register list (never empty: the decoder puts the pc alone
    // there), s.shift the registers the addresses span (16 for an empty list).
    // The low two bits of the address play no part in the transfers.
    template <bool kLoad, bool kUserBank, bool kWriteback, bool kChained = false>
    static uint32_t block_transfer(Core& c, const Slot& s) {
        const uint32_t base = c.r_[s.rn];
        const bool up = s.flags & kSlotUp, pre = s.flags & kSlotPreIndex;
        const uint32_t span = 4u * s.shift;
        uint32_t addr = (up ? base : base - span) & ~3u;  // the low bits are ignored
        if (up == pre) addr += 4;
        const uint32_t new_base = up ? base + span : base - span;
        uint32_t list = s.imm;
        // All in SDRAM (a push, a pop, a copy): the registers straight from and to its bytes.
        const uint32_t bytes = 4u * static_cast<uint32_t>(std::popcount(list));
        if constexpr (!kUserBank) {
            if constexpr (kLoad) {
                if (const uint8_t* host = c.ram_for_load(addr, bytes)) [[likely]] {
                    if constexpr (kWriteback) c.r_[s.rn] = new_base;  // a loaded base wins
                    for (; list & 0x7fff; list &= list - 1, host += 4)
                        std::memcpy(&c.r_[std::countr_zero(list)], host, 4);
                    if (!list) return kNext;
                    uint32_t pc;
                    std::memcpy(&pc, host, 4);
                    return jump(c, pc);
                }
            } else {
                if (uint8_t* host = c.ram_for_store(addr, bytes)) [[likely]] {
                    for (bool first = true; list; list &= list - 1, host += 4, first = false) {
                        const unsigned r = static_cast<unsigned>(std::countr_zero(list));
                        const uint32_t v = r == 15 ? c.r_[15] + 4 : c.r_[r];  // the pc 12 ahead
                        std::memcpy(host, &v, 4);
                        // The base written back after the first transfer: stored
                        // as it was only when it is the lowest register of the list.
                        if (kWriteback && first) c.r_[s.rn] = new_base;
                    }
                    return kNext;
                }
            }
        }
        if constexpr (kChained) return Slot::kSlowPath;
        return block_transfer_elsewhere<kLoad, kUserBank, kWriteback>(c, s, base, addr, new_base);
    }

    template <bool kLoad, bool kUserBank, bool kWriteback>
    [[gnu::noinline]] static uint32_t block_transfer_elsewhere(Core& c, const Slot& s,
                                                               uint32_t base, uint32_t addr,
                                                               uint32_t new_base) {
        uint32_t list = s.imm;
        if constexpr (kLoad) {
            if constexpr (kWriteback) c.r_[s.rn] = new_base;
            const bool with_pc = list >> 15 & 1;
            uint32_t pc = 0;
            for (; list; list &= list - 1, addr += 4) {
                const unsigned r = static_cast<unsigned>(std::countr_zero(list));
                const uint32_t v = c.load<uint32_t>(addr);
                if (c.abort_pending_) [[unlikely]] {
                    c.r_[s.rn] = kWriteback ? new_base : base;  // the base restored
                    return kNext;
                }
                if (r == 15)
                    pc = v;
                else if (kUserBank && !with_pc)
                    c.set_user_register(r, v);
                else
                    c.r_[r] = v;
            }
            if (!with_pc) return kNext;
            if constexpr (kUserBank) c.restore_cpsr_from_spsr();
            return jump(c, pc);
        } else {
            bool first = true;
            for (; list; list &= list - 1, addr += 4) {
                const unsigned r = static_cast<unsigned>(std::countr_zero(list));
                const uint32_t v = r == 15     ? c.r_[15] + 4
                                   : kUserBank ? c.user_register(r)
                                               : c.r_[r];
                c.store<uint32_t>(addr, v);
                // The base written back after the first transfer: stored as
                // it was only when it is the lowest register of the list.
                if (kWriteback && first) c.r_[s.rn] = new_base;
                first = false;
            }
            return kNext;
        }
    }

    // --- swap ---------------------------------------------------------------------------------
    template <bool kByte>
    static uint32_t swap(Core& c, const Slot& s) {
        const uint32_t addr = c.r_[s.rn];
        uint32_t old;
        if constexpr (kByte) {
            old = c.load<uint8_t>(addr);
            if (c.abort_pending_) [[unlikely]]
                return kNext;
            c.store<uint8_t>(addr, static_cast<uint8_t>(c.r_[s.rm]));
        } else {
            old = std::rotr(c.load<uint32_t>(addr & ~3u), static_cast<int>((addr & 3) * 8));
            if (c.abort_pending_) [[unlikely]]
                return kNext;
            c.store<uint32_t>(addr & ~3u, c.r_[s.rm]);
        }
        return write_register(c, s.rd, old);
    }

    // --- branches --------------------------------------------------------------------------------
    // s.imm the target.
    template <bool kLink>
    static uint32_t branch(Core& c, const Slot& s) {
        if constexpr (kLink) c.r_[14] = c.pc_ + c.step_;
        c.pc_ = s.imm;
        c.cycles_ += bus::refill_cycles(c.step_ == 2);
        if ((s.flags & (kSlotLoop | kSlotCountdown)) && c.loop_.worth_a_look(c.pc_, c.slice_))
            return kRedirect | Slot::kLoopHead;
        return kRedirect;
    }

    static uint32_t branch_exchange(Core& c, const Slot& s) {
        const uint32_t target = c.r_[s.rm];
        c.set_thumb(target & 1);
        return jump(c, target);
    }

    // Thumb's BL in two halves: the first leaves pc + 4 + the high offset in
    // lr (s.imm, worked out by the decoder), the second adds the low offset.
    static uint32_t thumb_link_high(Core& c, const Slot& s) {
        c.r_[14] = s.imm;
        return kNext;
    }
    static uint32_t thumb_link_low(Core& c, const Slot& s) {
        const uint32_t target = c.r_[14] + s.imm;
        c.r_[14] = (c.pc_ + 2) | 1;
        return jump(c, target);
    }

    // --- pages ----------------------------------------------------------------------------
    // The slot after a page's last: the code goes on in the next page.
    static uint32_t page_end(Core&, const Slot&) { return kRedirect | Slot::kPageEnd; }

    // --- traps ----------------------------------------------------------------------------------
    static uint32_t software_interrupt(Core& c, const Slot&) {
        c.software_interrupt();
        return kRedirect;
    }
    static uint32_t undefined(Core& c, const Slot&) {
        c.undefined_instruction();
        return kRedirect;
    }
    // The boot monitor's loops: a branch to itself that the model knows.
    static uint32_t monitor_loop(Core& c, const Slot&) {
        c.cycles_ += bus::refill_cycles(c.step_ == 2);
        c.reach_monitor_loop();
        return kRedirect;
    }
    static uint32_t prefetch_abort(Core& c, const Slot&) {
        c.prefetch_abort();
        return kRedirect;
    }
};

}  // namespace nerk
