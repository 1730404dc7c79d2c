#include "random_instructions.h"

#include <bit>

namespace nerk {

namespace {

constexpr uint32_t kBranchArea = 0x100;     // branches land at or above it
constexpr uint32_t kUnmapped = 0x40000000;  // data aborts here
constexpr uint32_t kModes[] = {0x10, 0x11, 0x12, 0x13, 0x17, 0x1b, 0x1f};

// An address for `span` bytes in the data window: aligned to `align` most of
// the time, or anywhere inside.
uint32_t data_address(Rng& g, uint32_t span, uint32_t align) {
    const uint32_t offset = g.below(kDataSize - span - 3);
    return kDataBase + (g.percent(75) ? offset & ~(align - 1) : offset);
}

uint32_t unmapped_address(Rng& g) {
    return kUnmapped + (g.below(0x1000) & ~3u) + 0x100;
}

// A shift amount held in a register: the bottom byte counts.
uint32_t shift_register_value(Rng& g) {
    static constexpr uint32_t kAmounts[] = {0, 1, 31, 32, 33, 63, 64, 255};
    const uint32_t amount = g.percent(50) ? g.pick(kAmounts) : g.below(256);
    return g.percent(25) ? amount | (g.bits() << 8) : amount;
}

// A load or store of `size` bytes (signed: LDRSH) at `addr` of register
// `reg`: its fix where unicorn differs, unaligned or the pc stored.
void fix_access(Instruction& ins, bool load, unsigned size, bool sign, uint32_t addr,
                unsigned reg) {
    if (addr % size == 0 && (load || reg != 15)) return;
    if (size == 1 && load) return;
    const Fix::Kind kind = size == 1   ? Fix::StoreByte
                           : size == 4 ? (load ? Fix::LoadWord : Fix::StoreWord)
                           : load      ? (sign ? Fix::LoadSignedHalf : Fix::LoadHalf)
                                       : Fix::StoreHalf;
    ins.fixes.push_back({kind, addr, reg});
}

struct Context {
    const CoreState& state;
    uint32_t pc;
    bool privileged() const { return (state.cpsr & Cpu::kModeMask) != 0x10; }
    bool spsr() const { return has_spsr(state.cpsr); }
    bool carry() const { return state.cpsr & (1u << 29); }
};

// A register operand: the pc only `pc_percent` of the time.
unsigned any_reg(Rng& g, unsigned pc_percent = 4) {
    const unsigned r = g.below(15);
    return g.percent(pc_percent) ? 15 : r;
}

unsigned reg_except(Rng& g, std::initializer_list<unsigned> not_these) {
    for (;;) {
        const unsigned r = g.below(15);
        bool clash = false;
        for (unsigned n : not_these) clash |= r == n;
        if (!clash) return r;
    }
}

// The offset a scaled register offset gives, for placing the access.
uint32_t scaled(uint32_t v, unsigned type, unsigned amount, bool carry) {
    switch (type) {
        case 0:
            return v << amount;
        case 1:
            return amount ? v >> amount : 0;
        case 2:
            return static_cast<uint32_t>(static_cast<int32_t>(v) >> (amount ? amount : 31));
        default:
            return amount ? std::rotr(v, static_cast<int>(amount))
                          : (static_cast<uint32_t>(carry) << 31) | (v >> 1);
    }
}

// --- ARM -----------------------------------------------------------------------------------

uint32_t arm_condition(Rng& g) {
    if (g.percent(3)) return 15;
    return g.percent(40) ? 14 : g.below(15);
}

// A rotated immediate: the rotation 0 a quarter of the time.
uint32_t rotated_immediate(Rng& g) {
    return (g.percent(25) ? 0 : g.below(16)) << 8 | g.below(256);
}

Instruction arm_data_processing(Rng& g, const Context& c, uint32_t cond) {
    Instruction ins;
    const unsigned op = g.below(16);
    const bool test = op >= 8 && op <= 11;  // TST, TEQ, CMP, CMN: S always
    const bool s = test || g.percent(50);
    // The encodings an assembler makes: no Rd for the tests, no Rn for the moves.
    unsigned rd = test ? 0 : any_reg(g, 3);
    // An S-form write of the pc returns from an exception: only where there
    // is an SPSR to return with, and by SUBS and MOVS (a listed difference).
    if (rd == 15 && s && (!c.spsr() || (op != 2 && op != 13))) rd = 0;
    const unsigned rn = op == 13 || op == 15 ? 0 : any_reg(g, 5);
    uint32_t insn = cond << 28 | op << 21 | (s ? 1u : 0u) << 20 | rn << 16 | rd << 12;
    static const char* const kOps[16] = {"AND", "EOR", "SUB", "RSB", "ADD", "ADC", "SBC", "RSC",
                                         "TST", "TEQ", "CMP", "CMN", "ORR", "MOV", "BIC", "MVN"};
    ins.what = std::string(kOps[op]) + (s && !test ? "S" : "");
    const unsigned form = g.below(4);
    const unsigned rm = any_reg(g, 5), type = g.below(4);
    static const char* const kShifts[4] = {"LSL", "LSR", "ASR", "ROR"};
    if (form == 0) {
        insn |= 1u << 25 | rotated_immediate(g);
        ins.what += " #imm";
    } else if (form == 1) {
        const unsigned rs = reg_except(g, {});
        insn |= rs << 8 | type << 5 | 1u << 4 | rm;
        ins.regs.push_back({static_cast<int>(rs), shift_register_value(g)});
        ins.what += std::string(" reg, ") + kShifts[type] + " reg";
        // The pc with a register-specified shift reads 12 ahead, on unicorn 8:
        // unicorn runs the instruction with a free register holding pc + 12.
        if (rm == 15 || rn == 15) {
            unsigned temp = 0;
            while (temp == rd || temp == rn || temp == rm || temp == rs) ++temp;
            ins.ref_code = insn;
            if (rn == 15) ins.ref_code = (ins.ref_code & ~0x000f0000u) | temp << 16;
            if (rm == 15) ins.ref_code = (ins.ref_code & ~0x0000000fu) | temp;
            ins.ref_regs.push_back({static_cast<int>(temp), c.pc + 12});
            ins.fixes.push_back({Fix::SetRegister, 0, temp, c.state.r[temp]});
        }
    } else {
        const unsigned amount = g.percent(30) ? 0 : g.below(32);
        insn |= amount << 7 | type << 5 | rm;
        ins.what += std::string(" reg, ") + kShifts[type] + " #" + std::to_string(amount);
    }
    // Operands at the edges of carries and overflows, now and then.
    if (g.percent(20) && rn != 15) ins.regs.push_back({static_cast<int>(rn), interesting(g)});
    if (g.percent(20) && rm != 15 && form != 0)
        ins.regs.push_back({static_cast<int>(rm), interesting(g)});
    ins.code = insn;
    return ins;
}

Instruction arm_multiply(Rng& g, uint32_t cond) {
    Instruction ins;
    if (g.percent(50)) {  // MUL, MLA: Rd not Rm, no pc
        const bool a = g.percent(50), s = g.percent(50);
        const unsigned rd = reg_except(g, {}), rm = reg_except(g, {rd});
        const unsigned rs = reg_except(g, {}), rn = a ? reg_except(g, {}) : 0;
        ins.code = cond << 28 | (a ? 1u : 0u) << 21 | (s ? 1u : 0u) << 20 | rd << 16 | rn << 12 |
                   rs << 8 | 0x90 | rm;
        ins.what = std::string(a ? "MLA" : "MUL") + (s ? "S" : "");
    } else {  // UMULL, UMLAL, SMULL, SMLAL: RdHi, RdLo and Rm apart, no pc
        const unsigned kind = g.below(4), s = g.below(2);
        const unsigned hi = reg_except(g, {}), lo = reg_except(g, {hi});
        const unsigned rm = reg_except(g, {hi, lo}), rs = reg_except(g, {});
        ins.code = cond << 28 | 1u << 23 | kind << 21 | s << 20 | hi << 16 | lo << 12 | rs << 8 |
                   0x90 | rm;
        static const char* const kNames[4] = {"UMULL", "UMLAL", "SMULL", "SMLAL"};
        ins.what = std::string(kNames[kind]) + (s ? "S" : "");
    }
    const unsigned rs = (ins.code >> 8) & 15;
    if (g.percent(50)) ins.regs.push_back({static_cast<int>(rs), interesting(g)});
    return ins;
}

// LDR, STR, LDRB, STRB and their T forms.
Instruction arm_single_transfer(Rng& g, const Context& c, uint32_t cond) {
    Instruction ins;
    const bool load = g.percent(50), byte = g.percent(35), pre = g.percent(65), up = g.percent(50);
    const bool w = g.percent(35);  // post-indexed with W: the T forms
    const bool writeback = !pre || w;
    const bool aborts = g.percent(5);
    const unsigned rd = any_reg(g, 5);
    // A word loaded into the pc: from an aligned address, a word-aligned
    // target (ARMv5 would change state on bit 0).
    const bool to_pc = load && !byte && rd == 15;
    const bool reg_form = !to_pc && g.percent(50);
    const bool literal = load && pre && !writeback && !reg_form && rd != 15 && g.percent(8);
    const unsigned rn = literal ? 15 : reg_except(g, {});
    const unsigned rm = reg_except(g, {rn}), type = g.below(4),
                   amount = g.percent(40) ? 0 : g.below(32);
    uint32_t insn = cond << 28 | 1u << 26 | (reg_form ? 1u : 0u) << 25 | (pre ? 1u : 0u) << 24 |
                    (up ? 1u : 0u) << 23 | (byte ? 1u : 0u) << 22 | (w ? 1u : 0u) << 21 |
                    (load ? 1u : 0u) << 20 | rn << 16 | rd << 12;
    uint32_t offset;
    if (reg_form) {
        const uint32_t value = g.percent(70) ? g.below(64) : interesting(g);
        insn |= amount << 7 | type << 5 | rm;
        ins.regs.push_back({static_cast<int>(rm), value});
        offset = scaled(value, type, amount, c.carry());
    } else {
        offset = g.percent(70) ? g.below(64) : g.below(4096);
        if (to_pc) offset &= ~3u;
        insn |= offset;
    }
    ins.code = insn;
    ins.what = std::string(load ? "LDR" : "STR") + (byte ? "B" : "") + (!pre && w ? "T" : "") +
               (pre ? " pre" : " post") + (pre && w ? "!" : "") + (up ? " +" : " -") +
               (reg_form ? " reg" : " #imm") + (literal ? " from the pc" : "");
    if (literal) {
        const uint32_t addr = c.pc + 8 + (up ? offset : -offset);
        if (addr - kCodeBase <= kCodeSize - 4 || addr - kDataBase <= kDataSize - 4)
            fix_access(ins, true, byte ? 1 : 4, false, addr, rd);
        return ins;
    }
    uint32_t addr = aborts ? unmapped_address(g) : data_address(g, 4, byte || load ? 1 : 4);
    if (to_pc) addr &= ~3u;
    ins.regs.push_back({static_cast<int>(rn), pre ? (up ? addr - offset : addr + offset) : addr});
    if (to_pc && !aborts) ins.words.push_back({addr, code_target(g, false)});
    // A byte loaded into the pc: a multiple of 4 (ARMv5 would change state on bit 0).
    if (load && byte && rd == 15 && !aborts)
        ins.words.push_back({addr & ~3u, g.bits() & ~(3u << 8 * (addr & 3))});
    if (!aborts) fix_access(ins, load, byte ? 1 : 4, false, addr, rd);
    if (aborts && writeback)
        ins.fixes.push_back({Fix::AbortWriteback, addr, rn,
                             pre  ? addr
                             : up ? addr + offset
                                  : addr - offset});
    return ins;
}

// LDRH, STRH, LDRSB, LDRSH.
Instruction arm_halfword_transfer(Rng& g, uint32_t cond) {
    Instruction ins;
    const unsigned kind = g.below(4);  // STRH, LDRH, LDRSB, LDRSH
    const bool load = kind != 0, pre = g.percent(65), up = g.percent(50), imm_form = g.percent(50);
    const bool w = pre && g.percent(35);
    const bool aborts = g.percent(5);
    const unsigned rn = reg_except(g, {});
    const unsigned rd = (pre && !w) || load ? reg_except(g, {}) : reg_except(g, {rn});
    const unsigned rm = reg_except(g, {rn});
    static constexpr unsigned kSh[4] = {1, 1, 2, 3};
    uint32_t insn = cond << 28 | (pre ? 1u : 0u) << 24 | (up ? 1u : 0u) << 23 |
                    (imm_form ? 1u : 0u) << 22 | (w ? 1u : 0u) << 21 | (load ? 1u : 0u) << 20 |
                    rn << 16 | rd << 12 | 0x90 | kSh[kind] << 5;
    uint32_t offset;
    if (imm_form) {
        offset = g.below(256);
        insn |= (offset >> 4) << 8 | (offset & 15);
    } else {
        offset = g.percent(70) ? g.below(64) : interesting(g);
        insn |= rm;
        ins.regs.push_back({static_cast<int>(rm), offset});
    }
    static const char* const kNames[4] = {"STRH", "LDRH", "LDRSB", "LDRSH"};
    ins.what = std::string(kNames[kind]) + (pre ? " pre" : " post") + (w ? "!" : "") +
               (up ? " +" : " -") + (imm_form ? " #imm" : " reg");
    const uint32_t addr = aborts ? unmapped_address(g) : data_address(g, 2, kind == 2 ? 1 : 2);
    ins.regs.push_back({static_cast<int>(rn), pre ? (up ? addr - offset : addr + offset) : addr});
    ins.code = insn;
    if (!aborts) fix_access(ins, load, kind == 2 ? 1 : 2, kind == 3, addr, rd);
    if (aborts && (!pre || w))
        ins.fixes.push_back({Fix::AbortWriteback, addr, rn,
                             pre  ? addr
                             : up ? addr + offset
                                  : addr - offset});
    return ins;
}

// An STM with writeback and its base in the list, not the lowest one,
// stores the base written back (a listed difference).
void store_new_base(Instruction& ins, bool load, bool writeback, uint32_t list, unsigned rn,
                    uint32_t lowest, uint32_t new_base) {
    if (load || !writeback || !(list >> rn & 1) || (list & ((1u << rn) - 1)) == 0) return;
    const uint32_t slot = static_cast<uint32_t>(std::popcount(list & ((1u << rn) - 1)));
    ins.fixes.push_back({Fix::StoreNewBase, lowest + 4 * slot, rn, new_base});
}

// LDM or STM with no register: unicorn traps it (a listed difference); the
// ARM7TDMI moves the pc alone, the base by 16 words.
Instruction arm_empty_block_transfer(Rng& g, const Context& c, uint32_t cond) {
    Instruction ins;
    const bool load = g.percent(50), pre = g.percent(50), up = g.percent(50), w = g.percent(50);
    const unsigned rn = reg_except(g, {});
    ins.code = cond << 28 | 1u << 27 | (pre ? 1u : 0u) << 24 | (up ? 1u : 0u) << 23 |
               (w ? 1u : 0u) << 21 | (load ? 1u : 0u) << 20 | rn << 16;
    static const char* const kOrders[4] = {"DA", "IA", "DB", "IB"};
    ins.what = std::string(load ? "LDM" : "STM") + kOrders[(pre ? 2 : 0) | (up ? 1 : 0)] +
               (w ? "!" : "") + " empty list";
    ins.expect = Expect::OursAlone;
    // The addresses of 16 words, the pc at the first of them.
    const uint32_t lowest = data_address(g, 64, 4) & ~3u;
    const uint32_t base = up ? (pre ? lowest - 4 : lowest) : (pre ? lowest + 64 : lowest + 60);
    ins.regs.push_back({static_cast<int>(rn), base});
    if (w) ins.alone.push_back({static_cast<int>(rn), up ? base + 64 : base - 64});
    if (load) {
        const uint32_t target = code_target(g, false);
        ins.words.push_back({lowest, target});
        ins.alone_pc = target;
    } else {
        ins.alone_words.push_back({lowest, c.pc + 12});
    }
    return ins;
}

// LDM, STM: the four orders, writeback, ^, the base in the list.
Instruction arm_block_transfer(Rng& g, const Context& c, uint32_t cond) {
    if (g.percent(4)) return arm_empty_block_transfer(g, c, cond);
    Instruction ins;
    const bool load = g.percent(50), pre = g.percent(50), up = g.percent(50);
    const unsigned rn = reg_except(g, {});
    uint32_t list = g.bits() & 0xffff;
    if (g.percent(40)) list &= g.bits() & 0xffff;  // shorter lists too
    if (list == 0) list = 1u << g.below(16);
    const bool with_pc = list >> 15 & 1;
    // ^: the User registers, or with the pc in an LDM the SPSR back; not
    // in User mode, and for the return only where there is an SPSR.
    bool user = c.privileged() && g.percent(20);
    if (user && load && with_pc && !c.spsr()) user = false;
    // No writeback with the User registers.
    const bool w = g.percent(50) && !(user && !(load && with_pc));
    const bool aborts = g.percent(5);
    const uint32_t n = static_cast<uint32_t>(std::popcount(list));
    ins.code = cond << 28 | 1u << 27 | (pre ? 1u : 0u) << 24 | (up ? 1u : 0u) << 23 |
               (user ? 1u : 0u) << 22 | (w ? 1u : 0u) << 21 | (load ? 1u : 0u) << 20 | rn << 16 |
               list;
    ins.user_bank = user;
    static const char* const kOrders[4] = {"DA", "IA", "DB", "IB"};
    ins.what = std::string(load ? "LDM" : "STM") + kOrders[(pre ? 2 : 0) | (up ? 1 : 0)] +
               (w ? "!" : "") + (user ? " ^" : "") + (list >> rn & 1 ? " base in list" : "");
    const uint32_t lowest = aborts ? unmapped_address(g) : data_address(g, 4 * n, 4) & ~3u;
    const uint32_t base =
        up ? (pre ? lowest - 4 : lowest) : (pre ? lowest + 4 * n : lowest + 4 * n - 4);
    ins.regs.push_back({static_cast<int>(rn), base});
    // An unaligned base: the ARM7TDMI ignores its low bits, unicorn does not
    // (a listed difference): unicorn is given it aligned, and the bits back after.
    if (!aborts && !(list >> rn & 1) && g.percent(10)) {
        const uint32_t low = 1 + g.below(3);
        ins.regs.back().second |= low;
        ins.ref_regs.push_back({static_cast<int>(rn), base});
        ins.fixes.push_back({Fix::AddToRegister, 0, rn, low});
    }
    // The pc, loaded from the highest word: word-aligned (ARMv5 changes state on bit 0).
    if (load && with_pc && !aborts)
        ins.words.push_back({lowest + 4 * (n - 1), code_target(g, false)});
    if (!load && with_pc && !aborts)
        ins.fixes.push_back({Fix::StoreWord, lowest + 4 * (n - 1), 15});
    // The User registers from System mode, where they are its own: a listed difference.
    if (user && !(load && with_pc) && (c.state.cpsr & Cpu::kModeMask) == 0x1f && !aborts)
        for (unsigned r : {13u, 14u})
            if (list >> r & 1)
                ins.fixes.push_back(
                    {load ? Fix::LoadWord : Fix::StoreWord,
                     lowest + 4 * static_cast<uint32_t>(std::popcount(list & ((1u << r) - 1))), r});
    const uint32_t new_base = up ? base + 4 * n : base - 4 * n;
    store_new_base(ins, load, w && !aborts, list, rn, lowest, new_base);
    if (aborts && w) ins.fixes.push_back({Fix::AbortWriteback, lowest, rn, new_base});
    return ins;
}

Instruction arm_swap(Rng& g, uint32_t cond) {
    Instruction ins;
    const bool byte = g.percent(50);
    const unsigned rn = reg_except(g, {}), rd = reg_except(g, {rn}), rm = reg_except(g, {rn});
    ins.code = cond << 28 | 1u << 24 | (byte ? 1u : 0u) << 22 | rn << 16 | rd << 12 | 0x90 | rm;
    ins.what = byte ? "SWPB" : "SWP";
    const bool aborts = g.percent(5);
    // A word swapped at an unaligned address: a listed difference.
    const uint32_t addr = aborts ? unmapped_address(g) : data_address(g, 4, byte ? 1 : 4);
    ins.regs.push_back({static_cast<int>(rn), byte ? addr : addr & ~3u});
    return ins;
}

Instruction arm_branch(Rng& g, const Context& c, uint32_t cond) {
    Instruction ins;
    if (g.percent(70)) {
        const bool link = g.percent(40);
        const uint32_t target = code_target(g, false);
        ins.code = cond << 28 | 0x0a000000 | (link ? 1u : 0u) << 24 |
                   (((target - c.pc - 8) >> 2) & 0xffffff);
        ins.what = link ? "BL" : "B";
    } else {
        const unsigned rm = reg_except(g, {});
        const bool thumb = g.percent(50);
        ins.code = cond << 28 | 0x012fff10 | rm;
        ins.regs.push_back({static_cast<int>(rm), code_target(g, thumb) | (thumb ? 1 : 0)});
        ins.what = thumb ? "BX to Thumb" : "BX to ARM";
    }
    return ins;
}

// A value for a status register: valid modes mostly, the T bit as it is.
uint32_t psr_value(Rng& g, const Context& c) {
    uint32_t v = g.bits() & 0xf00000c0;
    v |= g.percent(90) ? g.pick(kModes) : g.below(32);
    return v | (c.state.cpsr & Cpu::kCpsrT);
}

Instruction arm_status(Rng& g, const Context& c, uint32_t cond) {
    Instruction ins;
    const bool spsr = c.spsr() && g.percent(40);
    if (g.percent(30)) {
        const unsigned rd = reg_except(g, {});
        ins.code = cond << 28 | 0x010f0000 | (spsr ? 1u : 0u) << 22 | rd << 12;
        ins.what = spsr ? "MRS SPSR" : "MRS CPSR";
        return ins;
    }
    const unsigned fields = 1 + g.below(15);
    ins.code = cond << 28 | 0x0120f000 | (spsr ? 1u : 0u) << 22 | fields << 16;
    const uint32_t value = psr_value(g, c);
    if (g.percent(40)) {  // an immediate: the control byte, or the flags
        ins.code |= 1u << 25 | (g.percent(50) ? (value & 0xff) : (4u << 8 | value >> 24));
        ins.what = spsr ? "MSR SPSR, #imm" : "MSR CPSR, #imm";
    } else {
        const unsigned rm = reg_except(g, {});
        ins.code |= rm;
        ins.regs.push_back({static_cast<int>(rm), value});
        ins.what = spsr ? "MSR SPSR, reg" : "MSR CPSR, reg";
    }
    ins.what += " fields " + std::to_string(fields);
    return ins;
}

// The ARMv5 instructions and the coprocessors an ARM926 answers: a trap here.
Instruction arm_not_an_arm7tdmi(Rng& g, uint32_t cond) {
    Instruction ins;
    ins.expect = Expect::OursTraps;
    const uint32_t r = g.bits();
    switch (g.below(8)) {
        case 0:
            ins.code = cond << 28 | 0x016f0f10 | (r & 0xf00f);
            ins.what = "CLZ";
            break;
        case 1:
            ins.code = cond << 28 | 0x012fff30 | (r & 15);
            ins.what = "BLX reg";
            break;
        case 2:
            ins.code = 0xfa000000 | (r & 0x01ffffff);
            ins.what = "BLX #imm";
            break;
        case 3:
            ins.code = 0xe1200070 | (r & 0xfff0f);
            ins.what = "BKPT";
            break;
        case 4:
            ins.code = cond << 28 | 0x01000050 | (r & 3) << 21 | (r & 0xff00f);
            ins.what = "QADD/QSUB/QDADD/QDSUB";
            break;
        case 5:
            ins.code = cond << 28 | 0x01000080 | (r & 3) << 21 | (r & 0xfff0f) | (r >> 20 & 3) << 5;
            ins.what = "SMLAxy/SMULxy/SMLAWy/SMLALxy";
            break;
        case 6:
            ins.code = cond << 28 | 0x000000d0 | (r >> 8 & 1) << 5 | (r & 0x01a00f0f) | 1u << 24;
            ins.what = "LDRD/STRD";
            break;
        default:
            ins.code = cond << 28 | 0x0e000010 | (r & 0x00efff0f) | (14 + (r >> 30 & 1)) << 8;
            ins.what = "MCR/MRC p14/p15";
            break;
    }
    return ins;
}

}  // namespace

unsigned fix_size(const Fix& f) {
    return f.kind == Fix::StoreByte ? 1 : f.kind == Fix::StoreHalf ? 2 : 4;
}

// Whether an ARM condition passes for the flags of `cpsr`.
bool condition_passes(uint32_t cond, uint32_t cpsr) {
    const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
    const bool pass[16] = {z,    !z,      c,       !c,     n,      !n,           v,
                           !v,   c && !z, !c || z, n == v, n != v, !z && n == v, z || n != v,
                           true, false};
    return pass[cond];
}

// BLX, PLD and the coprocessors' second forms trap.
Expect never_condition(uint32_t insn) {
    const bool blx = (insn & 0x0e000000) == 0x0a000000;
    const bool pld = (insn & 0x0d70f000) == 0x0550f000;
    const bool coprocessor = (insn & 0x0e000000) == 0x0c000000 || (insn & 0x0f000000) == 0x0e000000;
    return blx || pld || coprocessor ? Expect::OursTraps : Expect::OursAlone;
}

uint32_t random_mode(Rng& g) {
    return g.pick(kModes);
}

uint32_t code_target(Rng& g, bool thumb) {
    const uint32_t at = kBranchArea + g.below(kCodeSize - kBranchArea - 4);
    return thumb ? at & ~1u : at & ~3u;
}

uint32_t interesting(Rng& g) {
    static constexpr uint32_t kEdges[] = {
        0,          1,          2,          31,   32,    33,     0x7fffffff, 0x80000000,
        0x80000001, 0xffffffff, 0xfffffffe, 0xff, 0x100, 0xffff, 0x10000,    0x40000000};
    switch (g.below(4)) {
        case 0:
            return g.pick(kEdges);
        case 1:
            return g.below(64);
        case 2:
            return data_address(g, 4, 4);
        default:
            return g.bits() ^ (g.bits() << 16);
    }
}

Instruction arm_instruction(Rng& g, const CoreState& state, uint32_t pc) {
    const Context c{state, pc};
    const uint32_t cond = arm_condition(g);
    Instruction ins;
    const unsigned kind = g.below(100);
    if (kind < 30) {
        ins = arm_data_processing(g, c, cond);
    } else if (kind < 38) {
        ins = arm_multiply(g, cond);
    } else if (kind < 52) {
        ins = arm_single_transfer(g, c, cond);
    } else if (kind < 61) {
        ins = arm_halfword_transfer(g, cond);
    } else if (kind < 71) {
        ins = arm_block_transfer(g, c, cond);
    } else if (kind < 74) {
        ins = arm_swap(g, cond);
    } else if (kind < 82) {
        ins = arm_branch(g, c, cond);
    } else if (kind < 90) {
        ins = arm_status(g, c, cond);
    } else if (kind < 93) {
        ins.code = cond << 28 | 0x0f000000 | (g.bits() & 0xffffff);
        ins.what = "SWI";
    } else if (kind < 96) {
        // The architecture's undefined space, and coprocessors 0-13, which nobody answers.
        if (g.percent(50)) {  // with a condition: see never_condition()
            ins.code = (cond % 15) << 28 | 0x06000010 | (g.bits() & 0x01ffffef);
            ins.what = "undefined";
        } else {
            ins.code = cond << 28 | 0x0c000000 | (g.bits() & 0x03fff0ff) | g.below(14) << 8;
            ins.what = "coprocessor 0-13";
        }
    } else {
        ins = arm_not_an_arm7tdmi(g, cond);
    }
    if ((ins.code >> 28) == 15 && ins.expect == Expect::Alike)
        ins.expect = never_condition(ins.code);
    return ins;
}

// --- Thumb ----------------------------------------------------------------------------------

Instruction thumb_instruction(Rng& g, const CoreState& state, uint32_t pc) {
    const Context c{state, pc};
    Instruction ins;
    const unsigned lo = g.below(8), lo2 = g.below(8), lo3 = g.below(8);
    auto base_in_window = [&](unsigned r, uint32_t addr) {
        ins.regs.push_back({static_cast<int>(r), addr});
    };
    switch (g.below(22)) {
        case 0: {  // LSL, LSR, ASR #imm5
            const unsigned op = g.below(3), amount = g.percent(30) ? 0 : g.below(32);
            ins.code = op << 11 | amount << 6 | lo2 << 3 | lo;
            ins.what = "shift #imm";
            if (g.percent(20)) ins.regs.push_back({static_cast<int>(lo2), interesting(g)});
            break;
        }
        case 1:  // ADD, SUB reg / #imm3
            ins.code = 0x1800 | g.below(4) << 9 | lo3 << 6 | lo2 << 3 | lo;
            ins.what = "ADD/SUB reg/#imm3";
            if (g.percent(20)) ins.regs.push_back({static_cast<int>(lo2), interesting(g)});
            break;
        case 2:  // MOV, CMP, ADD, SUB #imm8
            ins.code = 0x2000 | g.below(4) << 11 | lo << 8 | g.below(256);
            ins.what = "MOV/CMP/ADD/SUB #imm8";
            break;
        case 3:
        case 4: {  // the ALU operations
            const unsigned op = g.below(16);
            ins.code = 0x4000 | op << 6 | lo2 << 3 | lo;
            ins.what = "ALU op " + std::to_string(op);
            if (op == 2 || op == 3 || op == 4 || op == 7)
                ins.regs.push_back({static_cast<int>(lo2), shift_register_value(g)});
            else if (g.percent(25))
                ins.regs.push_back({static_cast<int>(lo2), interesting(g)});
            break;
        }
        case 5: {  // ADD, CMP, MOV with a high register; BX
            const unsigned op = g.below(4);
            unsigned hd = g.below(16), hs = g.below(16);
            if (op != 3 && hd < 8 && hs < 8) hd += 8;  // both low: not an ARMv4T form
            if (op == 3) {
                hd = 0;  // H1 set would be ARMv5's BLX
                const bool thumb = g.percent(60);
                if (hs == 15 && (c.pc & 2)) hs = 14;  // BX pc from a halfword: unaligned ARM target
                if (hs != 15)
                    ins.regs.push_back(
                        {static_cast<int>(hs), code_target(g, thumb) | (thumb ? 1 : 0)});
                ins.what = "BX";
            } else {
                if (hd == 15 && op != 1)  // a write of the pc: a branch within the code
                    ins.regs.push_back(
                        {static_cast<int>(hs == 15 ? 0 : hs),
                         op == 2 ? code_target(g, true) : code_target(g, true) - c.pc - 4});
                if (hd == 15 && op != 1 && hs == 15) hs = 0;
                ins.what = op == 0 ? "ADD hi" : op == 1 ? "CMP hi" : "MOV hi";
            }
            ins.code = 0x4400 | op << 8 | (hd >> 3) << 7 | hs << 3 | (hd & 7);
            break;
        }
        case 6:  // LDR rd, [pc, #imm]
            ins.code = 0x4800 | lo << 8 | g.below(256);
            ins.what = "LDR literal";
            break;
        case 7:
        case 8: {                            // loads and stores with a register offset
            const unsigned op = g.below(8);  // STR STRH STRB LDSB LDR LDRH LDRB LDSH
            const unsigned rb = lo2, ro = g.percent(12) ? rb : (rb + 1 + g.below(7)) % 8;
            const uint32_t span = op == 0 || op == 4 ? 4 : (op == 1 || op == 5 || op == 7) ? 2 : 1;
            ins.code = 0x5000 | op << 9 | ro << 6 | rb << 3 | lo;
            ins.what = "load/store reg offset, op " + std::to_string(op);
            if (rb == ro) {  // the address is twice the register
                base_in_window(rb, kDataBase / 2 + (g.below(kDataSize / 2 - 8) & ~3u));
            } else {
                const bool aborts = g.percent(5);
                const uint32_t addr = aborts ? unmapped_address(g) : data_address(g, 4, span);
                const uint32_t off = g.below(64);
                ins.regs.push_back({static_cast<int>(ro), off});
                base_in_window(rb, addr - off);
                if (!aborts) fix_access(ins, op >= 3, span, op == 7, addr, lo);
            }
            break;
        }
        case 9:
        case 10: {  // LDR, STR, LDRB, STRB, LDRH, STRH with an immediate
            const unsigned op = g.below(6);
            const unsigned imm = g.below(32);
            const uint32_t scale = op < 2 ? 4 : op < 4 ? 1 : 2;
            static constexpr uint32_t kBase[6] = {0x6000, 0x6800, 0x7000, 0x7800, 0x8000, 0x8800};
            ins.code = kBase[op] | imm << 6 | lo2 << 3 | lo;
            ins.what = "load/store #imm, op " + std::to_string(op);
            const bool aborts = g.percent(5);
            const uint32_t addr = aborts ? unmapped_address(g) : data_address(g, 4, scale);
            base_in_window(lo2, addr - imm * scale);
            if (!aborts) fix_access(ins, op & 1, scale, false, addr, lo);
            break;
        }
        case 11: {  // LDR, STR [sp, #imm]
            const unsigned imm = g.below(256);
            ins.code = (g.percent(50) ? 0x9800 : 0x9000) | lo << 8 | imm;
            ins.what = "load/store sp-relative";
            const bool aborts = g.percent(5);
            const uint32_t addr = aborts ? unmapped_address(g) : data_address(g, 4, 4);
            base_in_window(13, addr - imm * 4);
            if (!aborts) fix_access(ins, ins.code & 0x0800, 4, false, addr, lo);
            break;
        }
        case 12:  // ADD rd, pc / sp, #imm
            ins.code = (g.percent(50) ? 0xa800 : 0xa000) | lo << 8 | g.below(256);
            ins.what = "ADD rd, pc/sp, #imm";
            break;
        case 13:  // ADD sp, #+-imm
            ins.code = 0xb000 | g.below(256);
            ins.what = "ADD sp, #imm";
            break;
        case 14: {  // PUSH, POP
            const bool pop = g.percent(50), extra = g.percent(40);
            uint32_t list = g.bits() & 0xff;
            if (!list && !extra) list = 1u << g.below(8);
            ins.code = (pop ? 0xbc00 : 0xb400) | (extra ? 0x100u : 0u) | list;
            ins.what = pop ? (extra ? "POP pc" : "POP") : (extra ? "PUSH lr" : "PUSH");
            const uint32_t n = static_cast<uint32_t>(std::popcount(list)) + (extra ? 1 : 0);
            const bool aborts = g.percent(5);
            const uint32_t lowest = aborts ? unmapped_address(g) : data_address(g, 4 * n, 4) & ~3u;
            base_in_window(13, pop ? lowest : lowest + 4 * n);
            if (aborts)
                ins.fixes.push_back(
                    {Fix::AbortWriteback, lowest, 13, pop ? lowest + 4 * n : lowest});
            // The pc popped: Thumb code (ARMv5 would change state on bit 0).
            if (pop && extra && !aborts)
                ins.words.push_back({lowest + 4 * (n - 1), code_target(g, true) | 1});
            break;
        }
        case 15: {  // LDMIA, STMIA
            const bool load = g.percent(50);
            uint32_t list = g.bits() & 0xff;
            if (!list) list = 1u << g.below(8);
            ins.code = (load ? 0xc800 : 0xc000) | lo << 8 | list;
            ins.what =
                std::string(load ? "LDMIA" : "STMIA") + (list >> lo & 1 ? " base in list" : "");
            const uint32_t n = static_cast<uint32_t>(std::popcount(list));
            const bool aborts = g.percent(5);
            const uint32_t lowest = aborts ? unmapped_address(g) : data_address(g, 4 * n, 4) & ~3u;
            base_in_window(lo, lowest);
            store_new_base(ins, load, !aborts, list, lo, lowest, lowest + 4 * n);
            if (aborts) ins.fixes.push_back({Fix::AbortWriteback, lowest, lo, lowest + 4 * n});
            break;
        }
        case 16:
        case 17: {  // B<cond>, B: backwards when forwards would leave the code
            const bool conditional = g.percent(60);
            int32_t offset = conditional ? static_cast<int32_t>(g.below(256)) - 128
                                         : static_cast<int32_t>(g.below(2048)) - 1024;
            if (c.pc + 4 + 2 * offset < kBranchArea || c.pc + 4 + 2 * offset >= kCodeSize)
                offset = -offset;
            const uint32_t field = static_cast<uint32_t>(offset) & (conditional ? 0xff : 0x7ff);
            ins.code = conditional ? 0xd000 | g.below(14) << 8 | field : 0xe000 | field;
            ins.what = conditional ? "B<cond>" : "B";
            break;
        }
        case 18: {  // BL, as a pair or half of one
            const uint32_t target = code_target(g, true);
            const uint32_t offset = target - c.pc - 4;
            ins.code = 0xf000 | (offset >> 12 & 0x7ff);
            ins.second_half = 0xf800 | (offset >> 1 & 0x7ff);
            ins.bl_pair = g.percent(90);
            ins.what = "BL";
            if (!ins.bl_pair && g.percent(50)) {
                ins.code = ins.second_half;  // the second half alone: to lr + offset
                ins.regs.push_back({14, code_target(g, true) - 2 * (ins.code & 0x7ff)});
                ins.what = "BL second half alone";
            } else if (!ins.bl_pair) {  // unicorn joins it to the next halfword: a listed
                                        // difference
                ins.what = "BL first half alone";
                ins.expect = Expect::OursAlone;
                ins.alone.push_back(
                    {14,
                     c.pc + 4 + static_cast<uint32_t>(static_cast<int32_t>(ins.code << 21) >> 9)});
            }
            break;
        }
        case 19:
            ins.code = 0xdf00 | g.below(256);
            ins.what = "SWI";
            break;
        case 20: {  // undefined: B with condition 1110, and ARMv6's extends and reverses
            static constexpr uint32_t kUndefined[] = {0xde00, 0xb200, 0xba00};
            ins.code = g.pick(kUndefined) | g.below(256);
            ins.what = "undefined";
            break;
        }
        default: {  // ARMv5's BLX and BKPT, ARMv6T2's CBZ: a listed difference
            ins.expect = Expect::OursTraps;
            switch (g.below(4)) {
                case 3:
                    ins.code = 0xb100 | g.below(2) << 11 | g.below(2) << 9 | g.below(256);
                    ins.what = "CBZ/CBNZ";
                    break;
                case 0:
                    ins.code = 0x4780 | g.below(16) << 3;
                    ins.what = "BLX reg";
                    break;
                case 1:
                    ins.code = 0xe800 | (g.bits() & 0x7fe);
                    ins.what = "BLX suffix";
                    break;
                default:
                    ins.code = 0xbe00 | g.below(256);
                    ins.what = "BKPT";
                    break;
            }
            break;
        }
    }
    return ins;
}

}  // namespace nerk
