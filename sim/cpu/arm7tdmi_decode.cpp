// The decoder: an instruction's bits to its class (through tables built at
// compile time), and its class to a slot (the specialised handler and its
// fields, and the cycles its transfers take). Thumb instructions become the
// ARM instructions they expand to.
#include "cpu/arm7tdmi_decode.h"

#include <array>
#include <bit>
#include <utility>

#include "cpu/arm7tdmi_chain.h"
#include "cpu/arm7tdmi_classes.h"
#include "cpu/arm7tdmi_execute.h"
#include "cpu/arm7tdmi_loops.h"

namespace nerk {

namespace {

using E = Execute;
using Handler = Slot::Handler;

// A handler and its wrappers for the chained run in each state.
struct Entry {
    Handler fn;
    // The chained wrappers: ARM, Thumb, ARM with r15 set, Thumb with r15 set.
    Slot::Chained arm, thumb, arm_pc, thumb_pc;
};

template <template <Handler, bool> class Wrap, Handler kHandler>
constexpr Entry wrapped(Handler plain) {
    return {plain, Wrap<kHandler, false>::template in<false>,
            Wrap<kHandler, false>::template in<true>, Wrap<kHandler, true>::template in<false>,
            Wrap<kHandler, true>::template in<true>};
}

// The two ways of wrapping a handler for the chained run, by state.
template <Handler kHandler, bool kReadsPc>
struct Synced {
    template <bool kThumb>
    static constexpr Slot::Chained in = &Chain<kThumb>::template run_synced<kHandler, kReadsPc>;
};
template <Handler kHandler, bool kReadsPc>
struct Unsynced {
    template <bool kThumb>
    static constexpr Slot::Chained in = &Chain<kThumb>::template run<kHandler, kReadsPc>;
};

// A handler that may read or move pc_ and cycles_ (the chained run brings
// them up to date first).
template <Handler kHandler>
constexpr Entry entry() {
    return wrapped<Synced, kHandler>(kHandler);
}

// A handler that needs the core's registers only.
template <Handler kHandler>
constexpr Entry fast_entry() {
    return wrapped<Unsynced, kHandler>(kHandler);
}

// A memory handler whose chained form does SDRAM only and leaves the rest to
// the plain one (Slot::kSlowPath).
template <Handler kPlain, Handler kChained>
constexpr Entry entry() {
    return wrapped<Unsynced, kChained>(kPlain);
}

// B and BL read no register: their target is worked out.
template <bool kLink>
constexpr Entry branch_entry() {
    return {&E::branch<kLink>, &Chain<false>::template branch<kLink>,
            &Chain<true>::template branch<kLink>, &Chain<false>::template branch<kLink>,
            &Chain<true>::template branch<kLink>};
}

// --- handler tables ------------------------------------------------------------------------

// Data processing: 11 operand forms a (opcode, S) pair.
enum DpForm : unsigned {
    kDpImm,
    kDpReg,
    kDpLslImm,
    kDpLsrImm,
    kDpAsrImm,
    kDpRorImm,
    kDpRrx,
    kDpLslReg,
    kDpLsrReg,
    kDpAsrReg,
    kDpRorReg,
    kDpForms
};

template <unsigned kOp, bool kS>
constexpr std::array<Entry, kDpForms> dp_forms() {
    return {
        fast_entry<&E::data_processing<kOp, Operand::Imm, Shift::Lsl, kS>>(),
        fast_entry<&E::data_processing<kOp, Operand::Reg, Shift::Lsl, kS>>(),
        fast_entry<&E::data_processing<kOp, Operand::ImmShift, Shift::Lsl, kS>>(),
        fast_entry<&E::data_processing<kOp, Operand::ImmShift, Shift::Lsr, kS>>(),
        fast_entry<&E::data_processing<kOp, Operand::ImmShift, Shift::Asr, kS>>(),
        fast_entry<&E::data_processing<kOp, Operand::ImmShift, Shift::Ror, kS>>(),
        fast_entry<&E::data_processing<kOp, Operand::ImmShift, Shift::Rrx, kS>>(),
        fast_entry<&E::data_processing<kOp, Operand::RegShift, Shift::Lsl, kS>>(),
        fast_entry<&E::data_processing<kOp, Operand::RegShift, Shift::Lsr, kS>>(),
        fast_entry<&E::data_processing<kOp, Operand::RegShift, Shift::Asr, kS>>(),
        fast_entry<&E::data_processing<kOp, Operand::RegShift, Shift::Ror, kS>>(),
    };
}

template <size_t... I>
constexpr auto make_dp_table(std::index_sequence<I...>) {
    return std::array<std::array<Entry, kDpForms>, 32>{dp_forms<(I >> 1), (I & 1) != 0>()...};
}
constexpr auto kDataProcessing = make_dp_table(std::make_index_sequence<32>{});

// Single transfers: index bit 0 load, 1 byte, 2 pre-indexed, 3 writeback,
// then 7 offset forms.
enum TransferOffset : unsigned {
    kOffImm,
    kOffRegUp,
    kOffRegDown,
    kOffLslUp,
    kOffLslDown,
    kOffScaledUp,
    kOffScaledDown,
    kOffForms
};

template <unsigned kBits>
constexpr std::array<Entry, kOffForms> transfer_forms() {
    constexpr bool L = kBits & 1, B = kBits & 2, P = kBits & 4, W = kBits & 8;
    return {
        entry<&E::single_transfer<L, B, P, W, Offset::Imm, true>,
              &E::single_transfer<L, B, P, W, Offset::Imm, true, true>>(),
        entry<&E::single_transfer<L, B, P, W, Offset::Reg, true>,
              &E::single_transfer<L, B, P, W, Offset::Reg, true, true>>(),
        entry<&E::single_transfer<L, B, P, W, Offset::Reg, false>,
              &E::single_transfer<L, B, P, W, Offset::Reg, false, true>>(),
        entry<&E::single_transfer<L, B, P, W, Offset::Lsl, true>,
              &E::single_transfer<L, B, P, W, Offset::Lsl, true, true>>(),
        entry<&E::single_transfer<L, B, P, W, Offset::Lsl, false>,
              &E::single_transfer<L, B, P, W, Offset::Lsl, false, true>>(),
        entry<&E::single_transfer<L, B, P, W, Offset::Scaled, true>,
              &E::single_transfer<L, B, P, W, Offset::Scaled, true, true>>(),
        entry<&E::single_transfer<L, B, P, W, Offset::Scaled, false>,
              &E::single_transfer<L, B, P, W, Offset::Scaled, false, true>>(),
    };
}

template <size_t... I>
constexpr auto make_transfer_table(std::index_sequence<I...>) {
    return std::array<std::array<Entry, kOffForms>, 16>{transfer_forms<I>()...};
}
constexpr auto kSingleTransfer = make_transfer_table(std::make_index_sequence<16>{});

// Halfword transfers: kind (STRH, LDRH, LDRSB, LDRSH), pre, writeback, then
// immediate / register up / register down.
template <unsigned kBits>
constexpr std::array<Entry, 3> halfword_forms() {
    constexpr unsigned kind = kBits & 3;
    constexpr bool L = kind != 0, P = kBits & 4, W = kBits & 8;
    constexpr Half H = kind == 2 ? Half::SignedByte : kind == 3 ? Half::SignedHalf : Half::Unsigned;
    return {
        entry<&E::halfword_transfer<L, H, P, W, true, true>,
              &E::halfword_transfer<L, H, P, W, true, true, true>>(),
        entry<&E::halfword_transfer<L, H, P, W, false, true>,
              &E::halfword_transfer<L, H, P, W, false, true, true>>(),
        entry<&E::halfword_transfer<L, H, P, W, false, false>,
              &E::halfword_transfer<L, H, P, W, false, false, true>>(),
    };
}

template <size_t... I>
constexpr auto make_halfword_table(std::index_sequence<I...>) {
    return std::array<std::array<Entry, 3>, 16>{halfword_forms<I>()...};
}
constexpr auto kHalfwordTransfer = make_halfword_table(std::make_index_sequence<16>{});

// Block transfers: load, user bank (^), writeback.
template <size_t... I>
constexpr auto make_block_table(std::index_sequence<I...>) {
    return std::array<Entry, 8>{
        entry<&E::block_transfer<(I & 1) != 0, (I & 2) != 0, (I & 4) != 0>,
              &E::block_transfer<(I & 1) != 0, (I & 2) != 0, (I & 4) != 0, true>>()...};
}
constexpr auto kBlockTransfer = make_block_table(std::make_index_sequence<8>{});

// --- slot building --------------------------------------------------------------------------

struct Builder {
    Slot slot{};
    uint32_t fetch;

    explicit Builder(uint32_t fetch_cycles) : fetch(fetch_cycles) {
        slot.cond = 14;
        slot.cycles = static_cast<uint8_t>(fetch_cycles);
    }
    // With the register fields set: the wrapper that writes r15 for an
    // instruction that may read it.
    Builder& handler(Entry e) {
        slot.fn = e.fn;
        const bool thumb = fetch == bus::kThumbFetch;
        const bool reads_pc = slot.rn == 15 || slot.rm == 15 || slot.rs == 15 || slot.rd == 15 ||
                              (slot.flags & kSlotReadsPc);
        slot.chained = reads_pc ? (thumb ? e.thumb_pc : e.arm_pc) : (thumb ? e.thumb : e.arm);
        return *this;
    }
    Builder& cycles(uint32_t extra) {
        slot.cycles = static_cast<uint8_t>(fetch + extra);
        return *this;
    }
};

// ARM data processing (also Thumb's, with the fields of its ARM form).
// `shift_type`/`amount` for an immediate shift; `rs` >= 0 for a register shift.
struct DpOperand {
    enum Kind { Imm, ImmShift, RegShift } kind = Imm;
    uint32_t imm = 0;
    bool rotated = false;
    unsigned rm = 0, rs = 0, shift_type = 0, amount = 0;
};

Slot data_processing(uint32_t fetch, unsigned op, bool s, unsigned rd, unsigned rn,
                     const DpOperand& o) {
    Builder b(fetch);
    unsigned form = kDpImm;
    b.slot.rd = static_cast<uint8_t>(rd);
    b.slot.rn = static_cast<uint8_t>(rn);
    b.slot.rm = static_cast<uint8_t>(o.rm);
    b.slot.rs = static_cast<uint8_t>(o.rs);
    switch (o.kind) {
        case DpOperand::Imm:
            b.slot.imm = o.imm;
            if (o.rotated) b.slot.flags |= kSlotRotatedImm;
            break;
        case DpOperand::ImmShift: {
            unsigned amount = o.amount;
            switch (o.shift_type) {
                case 0:
                    form = amount ? kDpLslImm : kDpReg;
                    break;
                case 1:
                    form = kDpLsrImm, amount = amount ? amount : 32;
                    break;
                case 2:
                    form = kDpAsrImm, amount = amount ? amount : 32;
                    break;
                default:
                    form = amount ? kDpRorImm : kDpRrx;
                    break;
            }
            b.slot.shift = static_cast<uint8_t>(amount);
            break;
        }
        case DpOperand::RegShift:
            form = kDpLslReg + o.shift_type;
            b.cycles(bus::kInternal);
            break;
    }
    return b.handler(kDataProcessing[op * 2 + (s ? 1 : 0)][form]).slot;
}

Slot undefined_slot(uint32_t fetch) {
    return Builder(fetch).handler(entry<&E::undefined>()).cycles(bus::kInternal).slot;
}

Slot single_transfer(uint32_t fetch, bool load, bool byte, bool pre, bool writeback, unsigned rd,
                     unsigned rn, unsigned form, uint32_t imm, unsigned rm, unsigned shift_type,
                     unsigned amount) {
    Builder b(fetch);
    const unsigned index = (load ? 1 : 0) | (byte ? 2 : 0) | (pre ? 4 : 0) | (writeback ? 8 : 0);
    b.slot.rd = static_cast<uint8_t>(rd);
    b.slot.rn = static_cast<uint8_t>(rn);
    b.slot.rm = static_cast<uint8_t>(rm);
    b.slot.rs = static_cast<uint8_t>(shift_type);
    b.slot.shift = static_cast<uint8_t>(amount);
    b.slot.imm = imm;
    const uint32_t data = byte ? bus::kByte : bus::kWord;
    return b.handler(kSingleTransfer[index][form]).cycles(data + (load ? bus::kInternal : 0)).slot;
}

// kind: 0 STRH, 1 LDRH, 2 LDRSB, 3 LDRSH; form 0 immediate (signed), 1 up, 2 down.
Slot halfword_transfer(uint32_t fetch, unsigned kind, bool pre, bool writeback, unsigned rd,
                       unsigned rn, unsigned form, uint32_t imm, unsigned rm) {
    Builder b(fetch);
    const unsigned index = kind | (pre ? 4 : 0) | (writeback ? 8 : 0);
    b.slot.rd = static_cast<uint8_t>(rd);
    b.slot.rn = static_cast<uint8_t>(rn);
    b.slot.rm = static_cast<uint8_t>(rm);
    b.slot.imm = imm;
    const uint32_t data = kind == 2 ? bus::kByte : bus::kHalf;
    return b.handler(kHalfwordTransfer[index][form])
        .cycles(data + (kind ? bus::kInternal : 0))
        .slot;
}

Slot block_transfer(uint32_t fetch, bool load, bool user_bank, bool writeback, bool up, bool pre,
                    unsigned rn, uint32_t list) {
    Builder b(fetch);
    const unsigned span = list ? static_cast<unsigned>(std::popcount(list)) : 16;
    if (!list) list = 1u << 15;  // an empty list moves the pc alone, the base by 16 words
    const unsigned transfers = static_cast<unsigned>(std::popcount(list));
    b.slot.rn = static_cast<uint8_t>(rn);
    b.slot.imm = list;
    b.slot.shift = static_cast<uint8_t>(span);
    b.slot.flags = static_cast<uint8_t>((up ? kSlotUp : 0) | (pre ? kSlotPreIndex : 0) |
                                        (list >> 15 & 1 ? kSlotReadsPc : 0));
    const unsigned index = (load ? 1 : 0) | (user_bank ? 2 : 0) | (writeback ? 4 : 0);
    return b.handler(kBlockTransfer[index])
        .cycles(transfers * bus::kWord + (load ? bus::kInternal : 0))
        .slot;
}

Slot branch(uint32_t fetch, bool link, uint32_t target) {
    Builder b(fetch);
    b.slot.imm = target;
    return b.handler(link ? branch_entry<true>() : branch_entry<false>()).slot;
}

}  // namespace

// --- ARM --------------------------------------------------------------------------------------

Slot Decoder::arm(const Arm7tdmi& core, uint32_t pc, uint32_t insn) {
    const uint32_t F = bus::kArmFetch;
    const uint32_t cond = insn >> 28;
    Slot s;
    switch (arm_class(insn)) {
        case ArmClass::DataProcessing: {
            DpOperand o;
            if (insn & (1u << 25)) {
                const unsigned rotate = bits(insn, 11, 8) * 2;
                o.imm = std::rotr(insn & 0xffu, static_cast<int>(rotate));
                o.rotated = rotate != 0;
            } else {
                o.rm = bits(insn, 3, 0);
                o.shift_type = bits(insn, 6, 5);
                if (insn & 0x10) {
                    o.kind = DpOperand::RegShift;
                    o.rs = bits(insn, 11, 8);
                } else {
                    o.kind = DpOperand::ImmShift;
                    o.amount = bits(insn, 11, 7);
                }
            }
            s = data_processing(F, bits(insn, 24, 21), insn & (1u << 20), bits(insn, 15, 12),
                                bits(insn, 19, 16), o);
            break;
        }
        case ArmClass::Multiply: {
            const bool accumulate = insn & (1u << 21), flags = insn & (1u << 20);
            Builder b(F);
            b.slot.rd = static_cast<uint8_t>(bits(insn, 19, 16));
            b.slot.rn = static_cast<uint8_t>(bits(insn, 15, 12));
            b.slot.rs = static_cast<uint8_t>(bits(insn, 11, 8));
            b.slot.rm = static_cast<uint8_t>(bits(insn, 3, 0));
            static constexpr Entry kForms[4] = {
                entry<&E::multiply<false, false>>(), entry<&E::multiply<false, true>>(),
                entry<&E::multiply<true, false>>(), entry<&E::multiply<true, true>>()};
            s = b.handler(kForms[(accumulate ? 2 : 0) | (flags ? 1 : 0)])
                    .cycles(accumulate ? bus::kInternal : 0)
                    .slot;
            break;
        }
        case ArmClass::MultiplyLong: {
            const bool is_signed = insn & (1u << 22), accumulate = insn & (1u << 21),
                       flags = insn & (1u << 20);
            Builder b(F);
            b.slot.rd = static_cast<uint8_t>(bits(insn, 19, 16));
            b.slot.rn = static_cast<uint8_t>(bits(insn, 15, 12));
            b.slot.rs = static_cast<uint8_t>(bits(insn, 11, 8));
            b.slot.rm = static_cast<uint8_t>(bits(insn, 3, 0));
            static constexpr Entry kForms[8] = {entry<&E::multiply_long<false, false, false>>(),
                                                entry<&E::multiply_long<false, false, true>>(),
                                                entry<&E::multiply_long<false, true, false>>(),
                                                entry<&E::multiply_long<false, true, true>>(),
                                                entry<&E::multiply_long<true, false, false>>(),
                                                entry<&E::multiply_long<true, false, true>>(),
                                                entry<&E::multiply_long<true, true, false>>(),
                                                entry<&E::multiply_long<true, true, true>>()};
            s = b.handler(kForms[(is_signed ? 4 : 0) | (accumulate ? 2 : 0) | (flags ? 1 : 0)])
                    .cycles(bus::kInternal + (accumulate ? bus::kInternal : 0))
                    .slot;
            break;
        }
        case ArmClass::Swap: {
            const bool byte = insn & (1u << 22);
            Builder b(F);
            b.slot.rn = static_cast<uint8_t>(bits(insn, 19, 16));
            b.slot.rd = static_cast<uint8_t>(bits(insn, 15, 12));
            b.slot.rm = static_cast<uint8_t>(bits(insn, 3, 0));
            const uint32_t data = byte ? bus::kByte : bus::kWord;
            s = b.handler(byte ? entry<&E::swap<true>>() : entry<&E::swap<false>>())
                    .cycles(2 * data + bus::kInternal)
                    .slot;
            break;
        }
        case ArmClass::BranchExchange: {
            if (bits(insn, 19, 8) != 0xfff) {
                s = undefined_slot(F);
                break;
            }
            Builder b(F);
            b.slot.rm = static_cast<uint8_t>(bits(insn, 3, 0));
            s = b.handler(fast_entry<&E::branch_exchange>()).slot;
            break;
        }
        case ArmClass::Halfword: {
            const bool pre = insn & (1u << 24), up = insn & (1u << 23),
                       imm_form = insn & (1u << 22), w = insn & (1u << 21),
                       load = insn & (1u << 20);
            const unsigned kind = load ? bits(insn, 6, 5) : 0;
            uint32_t imm = (bits(insn, 11, 8) << 4) | bits(insn, 3, 0);
            if (!up) imm = 0u - imm;
            s = halfword_transfer(F, kind, pre, !pre || w, bits(insn, 15, 12), bits(insn, 19, 16),
                                  imm_form ? 0 : (up ? 1 : 2), imm, bits(insn, 3, 0));
            break;
        }
        case ArmClass::StatusToRegister: {
            Builder b(F);
            b.slot.rd = static_cast<uint8_t>(bits(insn, 15, 12));
            s = b.handler((insn & (1u << 22)) ? entry<&E::mrs<true>>() : entry<&E::mrs<false>>())
                    .slot;
            break;
        }
        case ArmClass::RegisterToStatus: {
            const bool spsr = insn & (1u << 22), imm_form = insn & (1u << 25);
            Builder b(F);
            b.slot.rs = static_cast<uint8_t>(bits(insn, 19, 16));  // the field mask
            b.slot.rm = static_cast<uint8_t>(bits(insn, 3, 0));
            b.slot.imm = std::rotr(insn & 0xffu, static_cast<int>(bits(insn, 11, 8) * 2));
            static constexpr Entry kForms[4] = {
                entry<&E::msr<false, false>>(), entry<&E::msr<false, true>>(),
                entry<&E::msr<true, false>>(), entry<&E::msr<true, true>>()};
            s = b.handler(kForms[(spsr ? 2 : 0) | (imm_form ? 1 : 0)]).slot;
            break;
        }
        case ArmClass::SingleTransfer: {
            const bool reg_form = insn & (1u << 25), pre = insn & (1u << 24),
                       up = insn & (1u << 23), byte = insn & (1u << 22), w = insn & (1u << 21),
                       load = insn & (1u << 20);
            // ARMv5's PLD; any other transfer of the never condition does not run.
            if (cond == 15 && (insn & 0x0d70f000) == 0x0550f000) {
                s = undefined_slot(F);
                break;
            }
            unsigned form = kOffImm;
            uint32_t imm = 0;
            const unsigned type = bits(insn, 6, 5), amount = bits(insn, 11, 7);
            if (!reg_form) {
                imm = up ? bits(insn, 11, 0) : 0u - bits(insn, 11, 0);
            } else if (type == 0 && amount == 0) {
                form = up ? kOffRegUp : kOffRegDown;
            } else if (type == 0) {
                form = up ? kOffLslUp : kOffLslDown;
            } else {
                form = up ? kOffScaledUp : kOffScaledDown;
            }
            s = single_transfer(F, load, byte, pre, !pre || w, bits(insn, 15, 12),
                                bits(insn, 19, 16), form, imm, bits(insn, 3, 0), type, amount);
            break;
        }
        case ArmClass::BlockTransfer: {
            const bool pre = insn & (1u << 24), up = insn & (1u << 23), user = insn & (1u << 22),
                       w = insn & (1u << 21), load = insn & (1u << 20);
            const uint32_t list = insn & 0xffff;
            bool writeback = w;
            // A transfer of the User registers writes no base back.
            if (user && w && (!load || !(list >> 15 & 1))) {
                core.diag_.once("ldm^/w", "LDM or STM of the User registers with writeback at " +
                                              hex32(pc) + " (the base is not written back)");
                writeback = false;
            }
            s = block_transfer(F, load, user, writeback, up, pre, bits(insn, 19, 16), list);
            break;
        }
        case ArmClass::Branch: {
            if (cond == 15) {  // ARMv5's BLX
                s = undefined_slot(F);
                break;
            }
            const int32_t offset = static_cast<int32_t>(insn << 8) >> 6;
            const uint32_t target = pc + 8 + static_cast<uint32_t>(offset);
            const bool link = insn & (1u << 24);
            s = branch(F, link, target);
            if (!link) s.flags |= LoopFinder::arm_branch(core, pc, target, cond);
            if (link || target != pc) break;
            if (pc == core.park_ || pc == core.unhandled_) {
                s.fn = &E::monitor_loop;
                s.chained = entry<&E::monitor_loop>().arm;  // a branch to itself reads no register
            }
            break;
        }
        case ArmClass::Swi:
            s = Builder(F).handler(entry<&E::software_interrupt>()).slot;
            break;
        case ArmClass::Undefined:
            s = undefined_slot(F);
            break;
    }
    // Undefined encodings in the never space (ARMv5's) trap all the same.
    s.cond = static_cast<uint8_t>(s.fn == &E::undefined && cond == 15 ? 14 : cond);
    return s;
}

// --- Thumb --------------------------------------------------------------------------------------

Slot Decoder::thumb(const Arm7tdmi& core, uint32_t pc, uint16_t insn) {
    const uint32_t F = bus::kThumbFetch;
    const unsigned rd = bits(insn, 2, 0), rs = bits(insn, 5, 3);
    Slot s;
    switch (kThumbClasses[insn >> 6]) {
        case ThumbClass::ShiftImmediate: {  // MOVS Rd, Rs, <shift> #imm5
            DpOperand o;
            o.kind = DpOperand::ImmShift;
            o.rm = rs;
            o.shift_type = bits(insn, 12, 11);
            o.amount = bits(insn, 10, 6);
            s = data_processing(F, E::MOV, true, rd, 0, o);
            break;
        }
        case ThumbClass::AddSubtract: {  // ADDS/SUBS Rd, Rs, Rn / #imm3
            DpOperand o;
            if (insn & 0x0400) {
                o.imm = bits(insn, 8, 6);
            } else {
                o.kind = DpOperand::ImmShift;
                o.rm = bits(insn, 8, 6);
            }
            s = data_processing(F, (insn & 0x0200) ? E::SUB : E::ADD, true, rd, rs, o);
            break;
        }
        case ThumbClass::Immediate: {  // MOVS, CMP, ADDS, SUBS Rd, Rd, #imm8
            static constexpr unsigned kOps[4] = {E::MOV, E::CMP, E::ADD, E::SUB};
            const unsigned r = bits(insn, 10, 8);
            DpOperand o;
            o.imm = insn & 0xff;
            s = data_processing(F, kOps[bits(insn, 12, 11)], true, r, r, o);
            break;
        }
        case ThumbClass::Alu: {
            const unsigned op = bits(insn, 9, 6);
            DpOperand reg;
            reg.kind = DpOperand::ImmShift;
            reg.rm = rs;
            auto by_register = [&](unsigned type) {  // MOVS Rd, Rd, <type> Rs
                DpOperand o;
                o.kind = DpOperand::RegShift;
                o.rm = rd;
                o.rs = rs;
                o.shift_type = type;
                return data_processing(F, E::MOV, true, rd, 0, o);
            };
            switch (op) {
                case 0x2:
                    s = by_register(0);
                    break;
                case 0x3:
                    s = by_register(1);
                    break;
                case 0x4:
                    s = by_register(2);
                    break;
                case 0x7:
                    s = by_register(3);
                    break;
                case 0x9: {  // NEG: RSBS Rd, Rs, #0
                    DpOperand zero;
                    s = data_processing(F, E::RSB, true, rd, rs, zero);
                    break;
                }
                case 0xd: {  // MULS Rd, Rs, Rd: the multiplier operand is Rd
                    Builder b(F);
                    b.slot.rd = static_cast<uint8_t>(rd);
                    b.slot.rm = static_cast<uint8_t>(rs);
                    b.slot.rs = static_cast<uint8_t>(rd);
                    s = b.handler(entry<&E::multiply<false, true>>()).slot;
                    break;
                }
                default: {
                    static constexpr unsigned kOps[16] = {
                        E::AND, E::EOR, 0,      0,      0,      E::ADC, E::SBC, 0,
                        E::TST, 0,      E::CMP, E::CMN, E::ORR, 0,      E::BIC, E::MVN};
                    s = data_processing(F, kOps[op], true, rd, rd, reg);
                    break;
                }
            }
            break;
        }
        case ThumbClass::HighRegister: {
            const unsigned op = bits(insn, 9, 8);
            const unsigned hd = rd | (bits(insn, 7, 7) << 3), hs = rs | (bits(insn, 6, 6) << 3);
            if (op == 3) {
                Builder b(F);
                b.slot.rm = static_cast<uint8_t>(hs);
                s = b.handler(fast_entry<&E::branch_exchange>()).slot;
                break;
            }
            DpOperand o;
            o.kind = DpOperand::ImmShift;
            o.rm = hs;
            static constexpr unsigned kOps[3] = {E::ADD, E::CMP, E::MOV};
            s = data_processing(F, kOps[op], op == 1, hd, hd, o);
            break;
        }
        case ThumbClass::LoadLiteral: {
            Builder b(F);
            b.slot.rd = static_cast<uint8_t>(bits(insn, 10, 8));
            b.slot.imm = ((pc + 4) & ~3u) + (insn & 0xffu) * 4;
            s = b.handler(entry<&E::load_literal>()).cycles(bus::kWord + bus::kInternal).slot;
            break;
        }
        case ThumbClass::RegisterOffset: {
            const unsigned rn = rs, rm = bits(insn, 8, 6);
            if (insn & 0x0200) {  // STRH, LDSB, LDRH, LDSH
                static constexpr unsigned kKinds[4] = {0, 2, 1, 3};
                s = halfword_transfer(F, kKinds[bits(insn, 11, 10)], true, false, rd, rn, 1, 0, rm);
            } else {
                s = single_transfer(F, insn & 0x0800, insn & 0x0400, true, false, rd, rn, kOffRegUp,
                                    0, rm, 0, 0);
            }
            break;
        }
        case ThumbClass::WordByteImm: {
            const bool byte = insn & 0x1000;
            const uint32_t offset = bits(insn, 10, 6) * (byte ? 1 : 4);
            s = single_transfer(F, insn & 0x0800, byte, true, false, rd, rs, kOffImm, offset, 0, 0,
                                0);
            break;
        }
        case ThumbClass::HalfImm:
            s = halfword_transfer(F, (insn & 0x0800) ? 1 : 0, true, false, rd, rs, 0,
                                  bits(insn, 10, 6) * 2, 0);
            break;
        case ThumbClass::SpRelative:
            s = single_transfer(F, insn & 0x0800, false, true, false, bits(insn, 10, 8), 13,
                                kOffImm, (insn & 0xffu) * 4, 0, 0, 0);
            break;
        case ThumbClass::LoadAddress: {
            const unsigned r = bits(insn, 10, 8);
            const uint32_t offset = (insn & 0xffu) * 4;
            if (insn & 0x0800) {  // ADD Rd, sp, #imm
                DpOperand o;
                o.imm = offset;
                s = data_processing(F, E::ADD, false, r, 13, o);
            } else {  // ADD Rd, pc, #imm: the word-aligned pc + 4
                Builder b(F);
                b.slot.rd = static_cast<uint8_t>(r);
                b.slot.imm = ((pc + 4) & ~3u) + offset;
                s = b.handler(fast_entry<&E::load_constant>()).slot;
            }
            break;
        }
        case ThumbClass::AdjustSp: {
            DpOperand o;
            o.imm = (insn & 0x7fu) * 4;
            s = data_processing(F, (insn & 0x80) ? E::SUB : E::ADD, false, 13, 13, o);
            break;
        }
        case ThumbClass::PushPop: {
            const bool load = insn & 0x0800;
            uint32_t list = insn & 0xffu;
            if (insn & 0x0100) list |= load ? 1u << 15 : 1u << 14;
            // PUSH is STMDB sp!, POP is LDMIA sp!.
            s = block_transfer(F, load, false, true, load, !load, 13, list);
            break;
        }
        case ThumbClass::Multiple:
            s = block_transfer(F, insn & 0x0800, false, true, true, false, bits(insn, 10, 8),
                               insn & 0xffu);
            break;
        case ThumbClass::CondBranch: {
            const int32_t offset = static_cast<int8_t>(insn & 0xff) * 2;
            const uint32_t target = pc + 4 + static_cast<uint32_t>(offset);
            s = branch(F, false, target);
            s.cond = static_cast<uint8_t>(bits(insn, 11, 8));
            break;
        }
        case ThumbClass::Swi:
            s = Builder(F).handler(entry<&E::software_interrupt>()).slot;
            break;
        case ThumbClass::Branch: {
            const int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(insn) << 21) >> 20;
            s = branch(F, false, pc + 4 + static_cast<uint32_t>(offset));
            break;
        }
        case ThumbClass::LinkHigh: {
            const int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(insn) << 21) >> 9;
            Builder b(F);
            b.slot.imm = pc + 4 + static_cast<uint32_t>(offset);
            s = b.handler(fast_entry<&E::thumb_link_high>()).slot;
            break;
        }
        case ThumbClass::LinkLow: {
            Builder b(F);
            b.slot.imm = (insn & 0x7ffu) << 1;
            s = b.handler(entry<&E::thumb_link_low>()).slot;
            break;
        }
        case ThumbClass::Undefined:
            s = undefined_slot(F);
            break;
    }
    if (s.fn == &E::branch<false>) s.flags |= LoopFinder::thumb_branch(core, pc, s.imm);
    return s;
}

Slot Decoder::page_end(bool thumb) {
    Slot s{};
    const Entry e = entry<&E::page_end>();
    s.fn = e.fn;
    s.chained = thumb ? e.thumb : e.arm;
    s.cond = 14;
    return s;
}

Slot Decoder::prefetch_abort() {
    Slot s{};
    s.fn = &E::prefetch_abort;
    s.chained = entry<&E::prefetch_abort>().arm;  // the abort leaves Thumb state
    s.cond = 14;
    return s;
}

}  // namespace nerk
