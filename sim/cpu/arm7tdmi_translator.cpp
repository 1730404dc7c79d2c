#include "cpu/arm7tdmi_translator.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <xbyak/xbyak.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpu/arm7tdmi.h"
#include "cpu/arm7tdmi_decode.h"
#include "cpu/arm7tdmi_execute.h"
#include "cpu/bus_timing.h"
#include "cpu/conditions.h"

namespace nerk {

class X64Translator final : public Translator {
  public:
    explicit X64Translator(Arm7tdmi& core);

    void step() override;
    void drop(uint32_t address, uint32_t size) override;
    void drop_all() override;
    size_t code_bytes() const override { return gen_.getSize(); }
    void set_exit_hook(std::function<void()> hook) override;
    void set_hot_threshold(unsigned runs) override;

  private:
    // Runs `pc`'s translation this many times before it is worth one.
    static constexpr uint16_t kHot = 8;
    // The translations' memory: host code, and the slots their handlers'
    // calls read (with the blocks, under 48 MiB in all); full, all go.
    static constexpr size_t kCodeBytes = 24u << 20;
    static constexpr size_t kMaxSlots = 256u << 10;
    // A translation at most this long, so that the buffer's end is far.
    static constexpr size_t kMaxBlockBytes = 64u << 10;
    static constexpr unsigned kMaxInstructions = 48;
    static constexpr unsigned kTableBits = 16;
    static constexpr uint32_t kPageBits = 12;

    using Code = void (*)(Arm7tdmi*);
    struct Block {
        uint32_t start = 0, end = 0;  // the instructions' addresses
        Code code = nullptr;          // null: the interpreter runs from `start`
        uint64_t worst = 0;           // the cycles the block may take before its last instruction
        // Past the entry's prologue: where a block before it goes on (the
        // core in rbx, the cycles in r12); null as `code` is.
        const void* body = nullptr;
        bool live = true;
    };
    struct Entry {
        uint32_t pc = 0xffffffff;
        Block* block = nullptr;
    };

    Entry& entry(uint32_t pc) { return table_[(pc >> 2) & ((1u << kTableBits) - 1)]; }
    Block* translate(uint32_t pc);
    void run_block(const Block& block);
    void flush();

    // --- the host code of one instruction ------------------------------------------------
    struct Insn {
        uint32_t pc, opcode;
        const Slot* slot;
        uint64_t rest;  // the worst cycles of the block's instructions after it but its last
        uint32_t done;  // instructions before it in the block
        // The flags that something after it may read (a later instruction,
        // a handler, the block's end): the others it need not work out.
        uint32_t live_after;
    };
    bool emit_data_processing(const Insn& in);
    void emit_register_shift(unsigned type, unsigned rm, unsigned rs, bool need_carry);
    bool emit_single_transfer(const Insn& in, Xbyak::Label& exit);
    bool emit_block_transfer(const Insn& in, Xbyak::Label& exit);
    // `pending`: the cycles up to and with this instruction not yet in r12.
    void emit_call(const Insn& in, Xbyak::Label& exit, uint64_t pending);
    void emit_condition(unsigned cond, Xbyak::Label& fails);
    void emit_exit(uint32_t pc, uint32_t instructions, uint32_t from = EdgeCounter::kNone);
    // Adds the cycles counted at translation time since the last call to r12.
    void sync_cycles();
    // Counting edges (blocks translated while the core counts): a byte's
    // increment at the feature's counter, stopping at 255; a transfer from
    // `from` going straight on into the block at `to`; the same left for
    // the next block's entry to count (Arm7tdmi::count_arrival).
    void emit_count(uint32_t feature, const Xbyak::Reg64& scratch);
    void emit_condition_count(uint32_t pc, bool passed);
    void emit_edge(uint32_t from, uint32_t to, const Xbyak::Reg64& scratch);
    void emit_edge_left(uint32_t from);
    // An ARM register: its host register while the block keeps it in one,
    // else its place in the core.
    const Xbyak::Operand& reg(unsigned n);
    // ecx = the register's bottom byte.
    void emit_bottom_byte(unsigned n);
    // The registers a block keeps in host registers: chosen by their uses,
    // loaded on entry, stored (those it may write) before a handler's call
    // and at an exit, loaded again after a call.
    void choose_cached(const std::vector<Insn>& insns);
    void emit_spill();
    void emit_fill();
    void emit_prologue();
    void emit_epilogue();
    Xbyak::Address field(const void* member, unsigned bits);

    // Called from the host code: the slot's handler, as the chained run does
    // it; true when the block must end (the core's pc_, cycles_ and counts
    // are then up to date).
    static bool run_slot(X64Translator* t, const Slot* s, uint32_t pc, uint64_t cycles,
                         uint64_t done_and_rest);

    Arm7tdmi& c_;
    Xbyak::CodeGenerator gen_;
    std::vector<Entry> table_;
    std::vector<uint16_t> heat_;
    std::deque<Block> blocks_;
    std::deque<Slot> slots_;
    std::unordered_map<uint32_t, std::vector<Block*>> pages_;
    bool dropped_ = false;  // a translation went while a block ran
    uint16_t hot_ = kHot;
    std::function<void()> exit_hook_;  // set: blocks are not chained

    // While a block is translated: its cycles not yet added to r12, and
    // its start, with the place past its flags' load, for a loop to itself.
    uint64_t pending_ = 0;
    uint32_t start_ = 0;
    uint64_t worst_ = 0;
    Xbyak::Label* loop_ = nullptr;
    std::vector<Xbyak::Address> places_;            // r0-r15 in the core
    std::array<const Xbyak::Reg32*, 16> cached_{};  // null: not kept
    uint16_t written_ = 0;
    // The accesses that are not to plain SDRAM: their handlers' calls are
    // put after the block's end, out of the way of the common path.
    struct SlowPath {
        Insn in;
        Xbyak::Label *slow, *done, *exit;
        uint64_t pending;
    };
    std::vector<SlowPath> slow_paths_;
    std::deque<Xbyak::Label> labels_;
};

namespace {

bool always_redirects(uint32_t op) {
    if ((op & 0x0e000000) == 0x0a000000) return true;                   // B, BL
    if ((op & 0x0ffffff0) == 0x012fff10) return true;                   // BX
    if ((op & 0x0f000000) == 0x0f000000) return true;                   // SWI
    if ((op & 0x0c000000) == 0x0c000000) return true;                   // coprocessor: undefined
    if ((op & 0x0e100000) == 0x08100000 && (op & 0x8000)) return true;  // LDM with the pc
    const unsigned rd = (op >> 12) & 15;
    if ((op & 0x0c100000) == 0x04100000 && rd == 15) return true;  // LDR pc
    if ((op & 0x0c000000) == 0 && rd == 15) {
        const unsigned opcode = (op >> 21) & 15;
        const bool mul_or_extra = !(op & (1u << 25)) && (op & 0x90) == 0x90;
        if (!mul_or_extra && (opcode < 8 || opcode > 11)) return true;
    }
    return false;
}

constexpr uint32_t kAllFlags = kFlagN | kFlagZ | kFlagC | kFlagV;

// Data processing that the block does itself: not the pc, not a multiply,
// a swap, a halfword transfer or a PSR transfer.
bool native_data_processing(uint32_t op) {
    if ((op & 0x0c000000) != 0) return false;
    const bool imm = op & (1u << 25), s = op & (1u << 20);
    const unsigned opcode = (op >> 21) & 15, rd = (op >> 12) & 15, rn = (op >> 16) & 15,
                   rm = op & 15, rs = (op >> 8) & 15;
    const bool reg_shift = !imm && (op & 0x10);
    if (reg_shift && ((op & 0x80) || rs == 15)) return false;
    if (opcode >= 8 && opcode <= 11 && !s) return false;  // MRS, MSR, BX
    const bool uses_rn = opcode != 13 && opcode != 15;
    return rd != 15 && !(uses_rn && rn == 15) && (imm || rm != 15);
}

bool logical_opcode(unsigned opcode) {
    return opcode <= 1 || opcode == 8 || opcode == 9 || opcode >= 12;
}

// Whether the shifter gives a carry of its own (else a logical S-form
// leaves C as it was).
bool shifter_carries(uint32_t op) {
    if (op & (1u << 25)) return ((op >> 8) & 15) != 0;
    if (op & 0x10) return true;                            // by a register: unless it is 0
    return ((op >> 5) & 3) != 0 || ((op >> 7) & 31) != 0;  // LSL #0 keeps it
}

uint32_t condition_reads(unsigned cond) {
    switch (cond >> 1) {
        case 0:
            return kFlagZ;
        case 1:
            return kFlagC;
        case 2:
            return kFlagN;
        case 3:
            return kFlagV;
        case 4:
            return kFlagC | kFlagZ;
        case 5:
            return kFlagN | kFlagV;
        case 6:
            return kFlagN | kFlagZ | kFlagV;
        default:
            return 0;  // always, never
    }
}

// The flags the instruction reads, and those it always writes when its
// condition holds. A handler reads them all (it may also end the block).
void flag_use(uint32_t op, unsigned cond, uint32_t& reads, uint32_t& writes) {
    reads = condition_reads(cond);
    writes = 0;
    if (!native_data_processing(op)) {
        if ((op & 0x0e000000) != 0x0a000000) reads = kAllFlags;  // all but B and BL
        return;
    }
    const unsigned opcode = (op >> 21) & 15;
    const bool rrx = (op & 0x02000ff0) == 0x00000060;
    if (opcode == 5 || opcode == 6 || opcode == 7 || rrx) reads |= kFlagC;
    if (!(op & (1u << 20))) return;
    if (!logical_opcode(opcode)) {
        writes = kAllFlags;
        return;
    }
    // A logical form's carry out of a shift by a register is the old one
    // when the amount is 0: not counted as written.
    const bool by_register = !(op & (1u << 25)) && (op & 0x10);
    writes = kFlagN | kFlagZ | ((shifter_carries(op) && !by_register) ? kFlagC : 0);
}

}  // namespace

X64Translator::X64Translator(Arm7tdmi& core)
    : c_(core), gen_(kCodeBytes), table_(1u << kTableBits), heat_(1u << kTableBits) {
    for (unsigned n = 0; n < 16; ++n) places_.push_back(field(&c_.r_[n], 32));
}

Xbyak::Address X64Translator::field(const void* member, unsigned bits) {
    const auto offset = static_cast<uint32_t>(reinterpret_cast<const char*>(member) -
                                              reinterpret_cast<const char*>(&c_));
    using namespace Xbyak::util;
    switch (bits) {
        case 8:
            return gen_.byte[gen_.rbx + offset];
        case 32:
            return gen_.dword[gen_.rbx + offset];
        default:
            return gen_.qword[gen_.rbx + offset];
    }
}

const Xbyak::Operand& X64Translator::reg(unsigned n) {
    return cached_[n] ? static_cast<const Xbyak::Operand&>(*cached_[n]) : places_[n];
}

void X64Translator::emit_bottom_byte(unsigned n) {
    using namespace Xbyak::util;
    if (cached_[n])
        gen_.movzx(ecx, cached_[n]->cvt8());
    else
        gen_.movzx(ecx, field(&c_.r_[n], 8));
}

void X64Translator::choose_cached(const std::vector<Insn>& insns) {
    std::array<unsigned, 16> uses{};
    cached_ = {};
    written_ = 0;
    auto use = [&](unsigned n, bool written) {
        ++uses[n];
        if (written) written_ = static_cast<uint16_t>(written_ | 1u << n);
    };
    for (const Insn& in : insns) {
        const uint32_t op = in.opcode;
        const unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15, rs = (op >> 8) & 15,
                       rm = op & 15;
        if (native_data_processing(op)) {
            const unsigned opcode = (op >> 21) & 15;
            if (opcode != 13 && opcode != 15) use(rn, false);
            if (!(op & (1u << 25))) use(rm, false);
            if (!(op & (1u << 25)) && (op & 0x10)) use(rs, false);
            if (opcode < 8 || opcode > 11) use(rd, true);
        } else if ((op & 0x0c000000) == 0x04000000) {  // LDR, STR
            use(rn, true);
            use(rd, op & (1u << 20));
            if (op & (1u << 25)) use(rm, false);
        } else if ((op & 0x0e000000) == 0x08000000) {  // LDM, STM
            use(rn, true);
            for (uint32_t list = op & 0x7fff; list; list &= list - 1)
                use(static_cast<unsigned>(std::countr_zero(list)), op & (1u << 20));
        } else if ((op & 0x0f000000) == 0x0b000000) {  // BL
            use(14, true);
        }
    }
    using namespace Xbyak::util;
    static const Xbyak::Reg32* const kHosts[] = {&r9d, &r10d, &r11d, &r14d, &r15d};
    uses[15] = 0;  // the pc is never kept
    for (const Xbyak::Reg32* host : kHosts) {
        const auto most = std::max_element(uses.begin(), uses.end());
        if (*most < 2) break;
        cached_[static_cast<size_t>(most - uses.begin())] = host;
        *most = 0;
    }
}

void X64Translator::emit_spill() {
    for (unsigned n = 0; n < 15; ++n)
        if (cached_[n] && (written_ >> n & 1)) gen_.mov(places_[n], *cached_[n]);
}

void X64Translator::emit_fill() {
    for (unsigned n = 0; n < 15; ++n)
        if (cached_[n]) gen_.mov(*cached_[n], places_[n]);
}

// The host registers a block uses beyond the scratch ones; five pushes keep
// the stack aligned for the handlers' calls.
void X64Translator::emit_prologue() {
    using namespace Xbyak::util;
    for (const auto& r : {rbx, r12, r13, r14, r15}) gen_.push(r);
}

void X64Translator::emit_epilogue() {
    using namespace Xbyak::util;
    for (const auto& r : {r15, r14, r13, r12, rbx}) gen_.pop(r);
    gen_.ret();
}

void X64Translator::flush() {
    gen_.reset();
    std::fill(table_.begin(), table_.end(), Entry{});
    blocks_.clear();
    slots_.clear();
    pages_.clear();
}

void X64Translator::drop_all() {
    std::fill(table_.begin(), table_.end(), Entry{});
    for (Block& b : blocks_) b.live = false;
    pages_.clear();
    dropped_ = true;
}

void X64Translator::drop(uint32_t address, uint32_t size) {
    const uint64_t end = static_cast<uint64_t>(address) + size;
    for (uint64_t page = address >> kPageBits; page <= (end - 1) >> kPageBits; ++page) {
        auto it = pages_.find(static_cast<uint32_t>(page));
        if (it == pages_.end()) continue;
        auto& list = it->second;
        for (auto b = list.begin(); b != list.end();) {
            Block* block = *b;
            if (block->start < end && address < block->end) {
                block->live = false;
                Entry& e = entry(block->start);
                if (e.block == block) e = Entry{};
                dropped_ = true;
                b = list.erase(b);
            } else {
                ++b;
            }
        }
    }
}

void X64Translator::step() {
    Arm7tdmi& c = c_;
    c.count_arrival();
    const uint32_t pc = c.pc_;
    Entry& e = entry(pc);
    if (e.pc != pc) {
        uint16_t& heat = heat_[(pc >> 2) & ((1u << kTableBits) - 1)];
        if (++heat >= hot_) {
            heat = 0;
            Block* block = translate(pc);  // may flush the table
            e = {pc, block};
        }
    }
    if (e.pc == pc && e.block->code) {
        if (c.cycles_ + e.block->worst < c.stop_at_) {
            run_block(*e.block);
            return;
        }
        c.interpret_arm(c.stop_at_);  // an event falls inside: the interpreter takes it
        return;
    }
    c.interpret_arm(c.cycles_ + 1);  // one instruction
}

void X64Translator::run_block(const Block& block) {
    dropped_ = false;
    block.code(&c_);
    if (exit_hook_) exit_hook_();
}

void X64Translator::set_exit_hook(std::function<void()> hook) {
    exit_hook_ = std::move(hook);
    drop_all();  // translated with or without their chains
}

void X64Translator::set_hot_threshold(unsigned runs) {
    hot_ = static_cast<uint16_t>(std::clamp(runs, 1u, 0xffffu));
}

bool X64Translator::run_slot(X64Translator* t, const Slot* s, uint32_t pc, uint64_t cycles,
                             uint64_t done_and_rest) {
    Arm7tdmi& c = t->c_;
    const uint32_t done = static_cast<uint32_t>(done_and_rest >> 48);
    const uint64_t rest = done_and_rest & ((uint64_t{1} << 48) - 1);
    c.r_[15] = pc + 8;
    c.pc_ = pc;
    c.cycles_ = cycles;
    c.instructions_ += done;  // those before it, for a device or an observer to see
    uint32_t result = s->fn(c, *s);
    if (!(result & Slot::kRedirect)) {
        c.cycles_ = cycles + result;
        if (c.cycles_ + rest < c.stop_at_ && !t->dropped_) {
            c.instructions_ -= done;  // the block counts them at its end
            return false;
        }
        c.pc_ = pc + 4;
        c.instructions_ += 1;
        return true;
    }
    if (result & Slot::kJump) c.jump(result);
    c.instructions_ += (result & Slot::kPageEnd) ? 0 : 1;
    if (result & Slot::kLoopHead)
        (s->flags & kSlotCountdown) ? c.skip_countdown_loop() : c.skip_polling_loop();
    // Its arrival is counted where the next block starts.
    if (c.edges_.counters && !(result & Slot::kPageEnd)) c.count_transfer(pc, 4, c.pc_, false);
    return true;
}

void X64Translator::emit_count(uint32_t feature, const Xbyak::Reg64& scratch) {
    auto& g = gen_;
    g.mov(scratch, reinterpret_cast<uintptr_t>(&c_.edges_.counter(feature)));
    g.add(g.byte[scratch], 1);
    g.sbb(g.byte[scratch], 0);  // 255 + 1 carries: back to 255
}

void X64Translator::emit_condition_count(uint32_t pc, bool passed) {
    if (c_.edges_.counters && c_.edges_.in_image(pc))
        emit_count(EdgeCounter::condition_feature(pc, passed), Xbyak::util::rax);
}

void X64Translator::emit_edge(uint32_t from, uint32_t to, const Xbyak::Reg64& scratch) {
    const EdgeCounter& e = c_.edges_;
    if (e.counters && e.in_image(from) && e.in_image(to) && to != from + 4)
        emit_count(EdgeCounter::edge_feature(from, to), scratch);
}

void X64Translator::emit_edge_left(uint32_t from) {
    if (!c_.edges_.counters || !c_.edges_.in_image(from)) return;
    gen_.mov(field(&c_.edges_.from, 32), from);
    gen_.mov(field(&c_.edges_.next, 32), from + 4);
}

// Jumps to `fails` when `cond` does not hold for the flags.
void X64Translator::emit_condition(unsigned cond, Xbyak::Label& fails) {
    using namespace Xbyak::util;
    auto& g = gen_;
    if (cond == kAlways) return;
    if (cond == 15) {
        g.jmp(fails, Xbyak::CodeGenerator::T_NEAR);
        return;
    }
    constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
    // ecx bit 31 = N ^ V
    auto n_xor_v = [&] {
        g.mov(ecx, r13d);
        g.shl(ecx, 3);
        g.xor_(ecx, r13d);  // sign = N ^ V
    };
    switch (cond) {
        case 0:
            g.test(r13d, Z);
            g.jz(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 1:
            g.test(r13d, Z);
            g.jnz(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 2:
            g.test(r13d, C);
            g.jz(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 3:
            g.test(r13d, C);
            g.jnz(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 4:
            g.test(r13d, N);
            g.jz(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 5:
            g.test(r13d, N);
            g.jnz(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 6:
            g.test(r13d, V);
            g.jz(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 7:
            g.test(r13d, V);
            g.jnz(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 8:  // HI: C and not Z
            g.mov(eax, r13d);
            g.and_(eax, C | Z);
            g.cmp(eax, C);
            g.jne(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 9:  // LS: not C or Z
            g.mov(eax, r13d);
            g.and_(eax, C | Z);
            g.cmp(eax, C);
            g.je(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 10:  // GE
            n_xor_v();
            g.js(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 11:  // LT
            n_xor_v();
            g.jns(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 12:  // GT: not Z and N == V
            g.test(r13d, Z);
            g.jnz(fails, Xbyak::CodeGenerator::T_NEAR);
            n_xor_v();
            g.js(fails, Xbyak::CodeGenerator::T_NEAR);
            break;
        case 13: {  // LE: Z or N != V
            Xbyak::Label passes;
            g.test(r13d, Z);
            g.jnz(passes);
            n_xor_v();
            g.jns(fails, Xbyak::CodeGenerator::T_NEAR);
            g.L(passes);
            break;
        }
        default:
            break;
    }
}

// The slot's handler from the block; the block ends when it says so.
void X64Translator::emit_call(const Insn& in, Xbyak::Label& exit, uint64_t pending) {
    using namespace Xbyak::util;
    auto& g = gen_;
    emit_spill();
    g.mov(field(&c_.nzcv_, 32), r13d);
    g.mov(rdi, reinterpret_cast<uintptr_t>(this));
    g.mov(rsi, reinterpret_cast<uintptr_t>(in.slot));
    g.mov(edx, in.pc);
    g.lea(rcx, g.ptr[r12 + static_cast<uint32_t>(pending)]);
    g.mov(r8, (static_cast<uint64_t>(in.done) << 48) | in.rest);
    g.mov(rax, reinterpret_cast<uintptr_t>(&run_slot));
    g.call(rax);
    g.test(al, al);
    g.jnz(exit, Xbyak::CodeGenerator::T_NEAR);
    g.mov(r12, field(&c_.cycles_, 64));
    if (pending) g.sub(r12, static_cast<uint32_t>(pending));
    g.mov(r13d, field(&c_.nzcv_, 32));  // the handler may have set the flags
    emit_fill();                        // and the registers
}

// A register shifted by a register's bottom byte: the value in ecx, the
// carry (0 or 1) in edx when asked. The amounts past 32 are clamped to where
// the result and the carry no longer change, and the carry comes out of a
// 64-bit shift with a guard bit.
void X64Translator::emit_register_shift(unsigned type, unsigned rm, unsigned rs, bool need_carry) {
    using namespace Xbyak::util;
    auto& g = gen_;
    auto clamp = [&](uint32_t most) {
        g.mov(edi, most);
        g.cmp(ecx, most);
        g.cmova(ecx, edi);
    };
    if (!need_carry) {
        // The value alone: a 64-bit shift of the zero-extended register
        // gives 0 from 32 on, ASR stops at 31 and ROR wraps.
        emit_bottom_byte(rs);
        g.mov(esi, reg(rm));
        switch (type) {
            case 0:
                clamp(32);
                g.shl(rsi, cl);
                break;
            case 1:
                clamp(32);
                g.shr(rsi, cl);
                break;
            case 2:
                clamp(31);
                g.sar(esi, cl);
                break;
            default:
                g.ror(esi, cl);
                break;
        }
        g.mov(ecx, esi);
        return;
    }
    Xbyak::Label unshifted;
    g.mov(ecx, reg(rs));
    g.movzx(ecx, cl);
    g.mov(esi, reg(rm));
    if (need_carry) {
        g.mov(edx, r13d);
        g.shr(edx, 29);
        g.and_(edx, 1);
    }
    g.test(ecx, ecx);
    g.jz(unshifted, Xbyak::CodeGenerator::T_NEAR);
    switch (type) {
        case 0:  // LSL: the carry is bit 32 of the 64-bit result
            clamp(33);
            g.mov(eax, esi);
            g.shl(rax, cl);
            g.mov(esi, eax);
            if (need_carry) {
                g.shr(rax, 32);
                g.mov(edx, eax);
                g.and_(edx, 1);
            }
            break;
        case 1:  // LSR: the value over a guard bit, which takes the carry
            clamp(33);
            g.mov(eax, esi);
            g.add(rax, rax);
            g.shr(rax, cl);
            if (need_carry) {
                g.mov(edx, eax);
                g.and_(edx, 1);
            }
            g.shr(rax, 1);
            g.mov(esi, eax);
            break;
        case 2:  // ASR
            clamp(32);
            g.movsxd(rax, esi);
            g.add(rax, rax);
            g.sar(rax, cl);
            if (need_carry) {
                g.mov(edx, eax);
                g.and_(edx, 1);
            }
            g.sar(rax, 1);
            g.mov(esi, eax);
            break;
        default:  // ROR: the carry is the result's bit 31
            g.ror(esi, cl);
            if (need_carry) {
                g.mov(edx, esi);
                g.shr(edx, 31);
            }
            break;
    }
    g.L(unshifted);
    g.mov(ecx, esi);
}

// Data processing without the pc, with an immediate or a shifted register;
// false for the rest. Only the flags that may be read later are worked out.
bool X64Translator::emit_data_processing(const Insn& in) {
    using namespace Xbyak::util;
    auto& g = gen_;
    const uint32_t op = in.opcode;
    if (!native_data_processing(op)) return false;
    const bool imm = op & (1u << 25), s = op & (1u << 20);
    const unsigned opcode = (op >> 21) & 15, rd = (op >> 12) & 15, rn = (op >> 16) & 15,
                   rm = op & 15, rs = (op >> 8) & 15;
    const bool reg_shift = !imm && (op & 0x10);
    const bool test = opcode >= 8 && opcode <= 11;
    const bool uses_rn = opcode != 13 && opcode != 15;
    const bool logical = logical_opcode(opcode);
    // The flags out: all four of an arithmetic form, or N and Z (and the
    // shifter's carry) of a logical one, when any of them is read later.
    const bool arith_flags = s && !logical && (in.live_after & kAllFlags);
    const bool need_carry = s && logical && shifter_carries(op) && (in.live_after & kFlagC);
    const bool nz_flags = s && logical && (need_carry || (in.live_after & (kFlagN | kFlagZ)));

    // op2 in ecx, the shifter's carry (0 or 1) in edx when it is needed,
    // or known here.
    int carry_known = -1;
    // An immediate is the host instruction's own operand, but where it is
    // the first one (RSB, RSC).
    const bool direct = imm && opcode != 3 && opcode != 7;
    const uint32_t value = std::rotr(op & 0xff, static_cast<int>(((op >> 8) & 15) * 2));
    if (imm) {
        if (!direct) g.mov(ecx, value);
        if (need_carry) carry_known = static_cast<int>(value >> 31);
    } else if (reg_shift) {
        emit_register_shift((op >> 5) & 3, rm, rs, need_carry);
    } else {
        const unsigned type = (op >> 5) & 3, amount = (op >> 7) & 31;
        g.mov(ecx, reg(rm));
        auto carry_out = [&] {
            if (need_carry) {
                g.setc(dl);
                g.movzx(edx, dl);
            }
        };
        if (type == 0 && amount == 0) {
        } else if (type == 0) {
            g.shl(ecx, amount);
            carry_out();
        } else if (type == 1 && amount) {
            g.shr(ecx, amount);
            carry_out();
        } else if (type == 1) {  // LSR #32
            if (need_carry) {
                g.mov(edx, ecx);
                g.shr(edx, 31);
            }
            g.xor_(ecx, ecx);
        } else if (type == 2 && amount) {
            g.sar(ecx, amount);
            carry_out();
        } else if (type == 2) {  // ASR #32
            if (need_carry) {
                g.mov(edx, ecx);
                g.shr(edx, 31);
            }
            g.sar(ecx, 31);
        } else if (amount) {
            g.ror(ecx, amount);
            carry_out();
        } else {  // RRX
            g.bt(r13d, 29);
            g.rcr(ecx, 1);
            carry_out();
        }
    }
    if (!s && (opcode == 13 || (opcode == 15 && direct))) {  // a move: straight to rd
        if (!direct)
            g.mov(reg(rd), ecx);
        else
            g.mov(reg(rd), opcode == 13 ? value : ~value);
        return true;
    }
    if (uses_rn) g.mov(eax, reg(rn));
    bool borrow = false;  // the host's carry is the ARM's inverted
    // `op(eax, op2)`: the immediate or ecx.
    auto with_op2 =
        [&](void (Xbyak::CodeGenerator::*alu)(const Xbyak::Operand&, uint32_t),
            void (Xbyak::CodeGenerator::*alu_reg)(const Xbyak::Operand&, const Xbyak::Operand&)) {
            direct ? (g.*alu)(eax, value) : (g.*alu_reg)(eax, ecx);
        };
    using G = Xbyak::CodeGenerator;
    switch (opcode) {
        case 0:
        case 8:
            with_op2(&G::and_, &G::and_);
            break;
        case 1:
        case 9:
            with_op2(&G::xor_, &G::xor_);
            break;
        case 12:
            with_op2(&G::or_, &G::or_);
            break;
        case 13:
            direct ? g.mov(eax, value) : g.mov(eax, ecx);
            break;
        case 14:
            if (direct) {
                g.and_(eax, ~value);
            } else {
                g.not_(ecx);
                g.and_(eax, ecx);
            }
            break;
        case 15:
            if (direct) {
                g.mov(eax, ~value);
            } else {
                g.not_(ecx);
                g.mov(eax, ecx);
            }
            break;
        case 2:
        case 10:
            with_op2(&G::sub, &G::sub);
            borrow = true;
            break;
        case 3:
            g.sub(ecx, eax);
            g.mov(eax, ecx);
            borrow = true;
            break;
        case 4:
        case 11:
            with_op2(&G::add, &G::add);
            break;
        case 5:
            g.bt(r13d, 29);
            with_op2(&G::adc, &G::adc);
            break;
        case 6:
            g.bt(r13d, 29);
            g.cmc();
            with_op2(&G::sbb, &G::sbb);
            borrow = true;
            break;
        case 7:
            g.bt(r13d, 29);
            g.cmc();
            g.sbb(ecx, eax);
            g.mov(eax, ecx);
            borrow = true;
            break;
        default:
            break;
    }
    if (!test) g.mov(reg(rd), eax);  // a move leaves the host's flags as they are
    if (arith_flags) {
        // AH = SF ZF - - - - - CF from LAHF, AL = OF; one multiply moves
        // bits 15, 14, 8 and 0 to 31 (N), 30 (Z), 29 (C) and 28 (V).
        if (borrow) g.cmc();
        g.lahf();
        g.seto(al);
        g.and_(eax, 0xc101);
        g.imul(r13d, eax, 0x10210000);
        g.and_(r13d, 0xf0000000u);
    } else if (nz_flags) {
        g.test(eax, eax);
        g.lahf();
        g.and_(eax, 0xc000);
        g.shl(eax, 16);
        g.and_(r13d, kFlagV | (need_carry ? 0 : kFlagC));
        g.or_(r13d, eax);
        if (carry_known == 1) {
            g.or_(r13d, kFlagC);
        } else if (carry_known < 0 && need_carry) {
            g.shl(edx, 29);
            g.or_(r13d, edx);
        }
    }
    return true;
}

// LDR, STR, LDRB, STRB without the pc, with an immediate offset or a
// register shifted left: SDRAM here, the rest through the handler.
bool X64Translator::emit_single_transfer(const Insn& in, Xbyak::Label& exit) {
    using namespace Xbyak::util;
    auto& g = gen_;
    const uint32_t op = in.opcode;
    if ((op & 0x0c000000) != 0x04000000) return false;
    const bool reg_offset = op & (1u << 25), pre = op & (1u << 24), up = op & (1u << 23),
               byte = op & (1u << 22), wb_bit = op & (1u << 21), load = op & (1u << 20);
    const unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15, rm = op & 15;
    const bool writeback = !pre || wb_bit;
    if (rn == 15 || rd == 15) return false;
    if (reg_offset && ((op & 0x10) || rm == 15 || ((op >> 5) & 3) != 0)) return false;
    // eax the base, esi the moved base, edi the address.
    g.mov(eax, reg(rn));
    g.mov(esi, eax);
    if (reg_offset) {
        g.mov(ecx, reg(rm));
        if (const unsigned amount = (op >> 7) & 31) g.shl(ecx, amount);
        up ? g.add(esi, ecx) : g.sub(esi, ecx);
    } else if (const uint32_t offset = op & 0xfff) {
        up ? g.add(esi, offset) : g.sub(esi, offset);
    }
    g.mov(edi, pre ? esi : eax);
    Xbyak::Label& slow = labels_.emplace_back();
    Xbyak::Label& done = labels_.emplace_back();
    g.mov(ecx, edi);
    if (!byte) g.and_(ecx, ~3u);
    g.sub(ecx, field(&c_.ram_base_, 32));
    if (load) {
        g.cmp(ecx, field(&c_.ram_read_size_, 32));
        g.jae(slow, Xbyak::CodeGenerator::T_NEAR);
        g.mov(rdx, field(&c_.ram_host_, 64));
        if (byte) {
            g.movzx(edx, g.byte[rdx + rcx]);
        } else {
            g.mov(edx, g.dword[rdx + rcx]);
            g.mov(ecx, edi);
            g.and_(ecx, 3);
            g.shl(ecx, 3);
            g.ror(edx, cl);
        }
        if (writeback) g.mov(reg(rn), esi);
        g.mov(reg(rd), edx);
    } else {
        g.cmp(ecx, field(&c_.ram_size_, 32));
        g.jae(slow, Xbyak::CodeGenerator::T_NEAR);
        g.mov(rdx, field(&c_.ram_page_flags_, 64));
        g.mov(r8d, ecx);
        g.shr(r8d, kPageBits);
        g.cmp(g.byte[rdx + r8], 0);
        g.jne(slow, Xbyak::CodeGenerator::T_NEAR);
        g.mov(rdx, field(&c_.ram_host_, 64));
        g.mov(r8d, reg(rd));
        if (byte)
            g.mov(g.byte[rdx + rcx], r8b);
        else
            g.mov(g.dword[rdx + rcx], r8d);
        if (writeback) g.mov(reg(rn), esi);
    }
    g.L(done);
    slow_paths_.push_back({in, &slow, &done, &exit, pending_});
    return true;
}

// LDM and STM of the current mode's registers without the pc, all in plain
// SDRAM here (a push, a pop), the rest through the handler.
bool X64Translator::emit_block_transfer(const Insn& in, Xbyak::Label& exit) {
    using namespace Xbyak::util;
    auto& g = gen_;
    const uint32_t op = in.opcode;
    if ((op & 0x0e000000) != 0x08000000) return false;
    const bool pre = op & (1u << 24), up = op & (1u << 23), user = op & (1u << 22),
               writeback = op & (1u << 21), load = op & (1u << 20);
    const unsigned rn = (op >> 16) & 15;
    const uint32_t list = op & 0xffff;
    if (user || rn == 15 || list == 0 || (list & 0x8000)) return false;
    const int bytes = 4 * static_cast<int>(std::popcount(list));
    // eax the base, esi the base written back, ecx the offset in SDRAM.
    g.mov(eax, reg(rn));
    g.lea(esi, g.ptr[rax + (up ? bytes : -bytes)]);
    // The lowest address: the base (+4 before), or the base less the span
    // (+4 after); the low bits ignored.
    const int first = (up ? 0 : -bytes) + (up == pre ? 4 : 0);
    g.lea(ecx, g.ptr[rax + first]);
    g.and_(ecx, ~3u);
    g.sub(ecx, field(&c_.ram_base_, 32));
    g.lea(rdx, g.ptr[rcx + bytes]);
    Xbyak::Label& slow = labels_.emplace_back();
    Xbyak::Label& done = labels_.emplace_back();
    g.mov(r8d, field(load ? &c_.ram_read_size_ : &c_.ram_size_, 32));
    g.cmp(rdx, r8);
    g.ja(slow, Xbyak::CodeGenerator::T_NEAR);
    if (!load) {  // no code and no watchpoint in the pages written
        g.mov(rdx, field(&c_.ram_page_flags_, 64));
        g.mov(r8d, ecx);
        g.shr(r8d, kPageBits);
        g.cmp(g.byte[rdx + r8], 0);
        g.jne(slow, Xbyak::CodeGenerator::T_NEAR);
        g.lea(r8d, g.ptr[rcx + bytes - 1]);
        g.shr(r8d, kPageBits);
        g.cmp(g.byte[rdx + r8], 0);
        g.jne(slow, Xbyak::CodeGenerator::T_NEAR);
    }
    g.add(rcx, field(&c_.ram_host_, 64));
    if (load && writeback) g.mov(reg(rn), esi);  // a loaded base wins
    int at = 0;
    for (uint32_t rest = list; rest; rest &= rest - 1, at += 4) {
        const unsigned r = static_cast<unsigned>(std::countr_zero(rest));
        if (load) {
            g.mov(edx, g.dword[rcx + at]);
            g.mov(reg(r), edx);
        } else {
            g.mov(edx, reg(r));
            g.mov(g.dword[rcx + at], edx);
            // The base written back after the first transfer.
            if (writeback && at == 0) g.mov(reg(rn), esi);
        }
    }
    g.L(done);
    slow_paths_.push_back({in, &slow, &done, &exit, pending_});
    return true;
}

// The block's end at `pc`, with the cycles in r12: straight on into the
// block at `pc` when it is translated and fits before the slice's end, else
// back to step().
void X64Translator::sync_cycles() {
    using namespace Xbyak::util;
    if (pending_) gen_.add(r12, static_cast<uint32_t>(std::exchange(pending_, 0)));
}

void X64Translator::emit_exit(uint32_t pc, uint32_t instructions, uint32_t from) {
    using namespace Xbyak::util;
    auto& g = gen_;
    Xbyak::Label back;
    if (pc == start_ && !exit_hook_) {
        // A loop to itself: round again, the flags still in r13d, while
        // the worst case fits.
        Xbyak::Label leave;
        g.lea(rdx, g.ptr[r12 + static_cast<uint32_t>(worst_)]);
        g.cmp(rdx, field(&c_.stop_at_, 64));
        g.jae(leave, Xbyak::CodeGenerator::T_NEAR);
        g.add(field(&c_.instructions_, 64), instructions);
        emit_edge(from, pc, rcx);
        g.jmp(*loop_, Xbyak::CodeGenerator::T_NEAR);
        g.L(leave);
    }
    emit_spill();
    g.mov(field(&c_.nzcv_, 32), r13d);
    if (exit_hook_) g.jmp(back, Xbyak::CodeGenerator::T_NEAR);  // every exit heard
    g.mov(rax, reinterpret_cast<uintptr_t>(&entry(pc)));
    g.cmp(g.dword[rax + offsetof(Entry, pc)], pc);
    g.jne(back, Xbyak::CodeGenerator::T_NEAR);
    g.mov(rax, g.qword[rax + offsetof(Entry, block)]);
    g.mov(rdx, g.qword[rax + offsetof(Block, worst)]);
    g.add(rdx, r12);
    g.cmp(rdx, field(&c_.stop_at_, 64));
    g.jae(back, Xbyak::CodeGenerator::T_NEAR);
    g.mov(rdx, g.qword[rax + offsetof(Block, body)]);
    g.test(rdx, rdx);
    g.jz(back, Xbyak::CodeGenerator::T_NEAR);
    g.add(field(&c_.instructions_, 64), instructions);
    emit_edge(from, pc, rcx);
    g.jmp(rdx);
    g.L(back);
    emit_edge_left(from);
    g.mov(field(&c_.cycles_, 64), r12);
    g.mov(field(&c_.pc_, 32), pc);
    g.add(field(&c_.instructions_, 64), instructions);
    emit_epilogue();
}

X64Translator::Block* X64Translator::translate(uint32_t start) {
    using namespace Xbyak::util;
    if (gen_.getSize() + kMaxBlockBytes > kCodeBytes ||
        slots_.size() + kMaxInstructions > kMaxSlots)
        flush();
    Block& block = blocks_.emplace_back();
    block.start = start;
    block.end = start + 4;
    Arm7tdmi& c = c_;
    if (!c.window_of(start) || c.trapped_at(start)) {
        // The interpreter's, until the trap goes.
        pages_[start >> kPageBits].push_back(&block);
        return &block;
    }

    // Stores into its page go the slow way, which drops the block, also where
    // the interpreter never ran that page.
    c.note_code_page(start);

    // The instructions, up to a branch, a trap or the page's end.
    std::vector<Insn> insns;
    const uint32_t page_end = (start | ((1u << kPageBits) - 1)) + 1;
    for (uint32_t pc = start; pc < page_end && insns.size() < kMaxInstructions; pc += 4) {
        if (pc != start && c.trapped_at(pc)) break;
        const uint32_t opcode = c.fetch_word(pc);
        const Slot* slot = &slots_.emplace_back(Decoder::arm(c, pc, opcode));
        insns.push_back({pc, opcode, slot, 0, static_cast<uint32_t>(insns.size()), 0});
        if (always_redirects(opcode)) break;
    }
    uint64_t worst = 0;
    std::vector<uint64_t> worst_of;
    for (const Insn& in : insns)
        worst_of.push_back(std::max<uint64_t>(in.slot->cycles, bus::kArmFetch));
    for (size_t i = 0; i + 1 < insns.size(); ++i) worst += worst_of[i];
    uint64_t rest = worst;
    for (size_t i = 0; i < insns.size(); ++i) {
        rest -= (i + 1 < insns.size()) ? worst_of[i] : 0;
        insns[i].rest = rest;
    }

    // The flags each instruction leaves for later: all at the block's end.
    uint32_t live = kAllFlags;
    for (size_t i = insns.size(); i-- > 0;) {
        insns[i].live_after = live;
        uint32_t reads = 0, writes = 0;
        flag_use(insns[i].opcode, insns[i].slot->cond, reads, writes);
        if (insns[i].slot->cond != kAlways) writes = 0;  // they may stay as they are
        live = (live & ~writes) | reads;
    }

    auto& g = gen_;
    g.align(16);
    block.code = reinterpret_cast<Code>(const_cast<uint8_t*>(g.getCurr()));
    emit_prologue();
    g.mov(rbx, rdi);
    g.mov(r12, field(&c.cycles_, 64));
    const void* body = g.getCurr();
    g.mov(r13d, field(&c.nzcv_, 32));  // the flags in r13d within the block
    choose_cached(insns);
    emit_fill();
    Xbyak::Label quiet_exit, loop;
    g.L(loop);
    start_ = start;
    worst_ = worst;
    loop_ = &loop;
    pending_ = 0;
    bool ended = false;
    for (const Insn& in : insns) {
        const Slot& s = *in.slot;
        const bool branch = s.fn == &Execute::branch<false> || s.fn == &Execute::branch<true>;
        Xbyak::Label fails, next;
        // Counted conditions need both ways out.
        const bool conditional = s.cond < kAlways;
        const bool counted = conditional && c.edges_.counters;
        if (branch) {
            const bool watched = s.flags & (kSlotLoop | kSlotCountdown);
            if (watched) sync_cycles();
            const auto before = static_cast<uint32_t>(std::exchange(pending_, 0));
            emit_condition(s.cond, fails);
            if (counted) emit_condition_count(in.pc, true);
            g.add(r12, before + s.cycles);
            if (watched) {
                // The loop's fast paths look at it (as Chain::branch does)
                // unless they gave up on it in this slice.
                Xbyak::Label looked_at, plain;
                g.cmp(field(&c.loop_.misses, 32), Arm7tdmi::LoopWatch::kGiveUpAfter);
                g.jb(looked_at, Xbyak::CodeGenerator::T_NEAR);
                g.cmp(field(&c.loop_.head, 32), s.imm);
                g.jne(looked_at, Xbyak::CodeGenerator::T_NEAR);
                g.mov(rax, field(&c.loop_.slice, 64));
                g.cmp(rax, field(&c.slice_, 64));
                g.je(plain, Xbyak::CodeGenerator::T_NEAR);
                g.L(looked_at);
                emit_call(in, quiet_exit, 0);
                g.L(plain);
            }
            if (s.fn == &Execute::branch<true>) g.mov(reg(14), in.pc + 4);
            g.add(r12, bus::refill_cycles(false));
            emit_exit(s.imm, in.done + 1, in.pc);
            g.L(fails);
            if (counted) emit_condition_count(in.pc, false);
            g.add(r12, before + bus::kArmFetch);
            emit_exit(in.pc + 4, in.done + 1);
            ended = true;
            break;
        }
        // The cycles of a failed condition are counted at translation
        // time; what the instruction costs beyond them, in r12 when it runs.
        // A counted condition counts both of its ways.
        if (s.cond == kAlways) {
            pending_ += s.cycles;
        } else {
            pending_ += bus::kArmFetch;
            emit_condition(s.cond, counted ? fails : next);
            if (counted) emit_condition_count(in.pc, true);
            if (s.cycles > bus::kArmFetch) g.add(r12, s.cycles - bus::kArmFetch);
            if (s.cycles < bus::kArmFetch) g.sub(r12, bus::kArmFetch - s.cycles);
        }
        if (!emit_data_processing(in) && !emit_single_transfer(in, quiet_exit) &&
            !emit_block_transfer(in, quiet_exit))
            emit_call(in, quiet_exit, pending_);
        if (counted) {
            g.jmp(next, Xbyak::CodeGenerator::T_NEAR);
            g.L(fails);
            emit_condition_count(in.pc, false);
        }
        g.L(next);
    }
    if (!ended) {
        sync_cycles();
        emit_exit(insns.back().pc + 4, static_cast<uint32_t>(insns.size()));
    }
    for (const SlowPath& p : slow_paths_) {
        g.L(*p.slow);
        emit_call(p.in, *p.exit, p.pending);
        g.jmp(*p.done, Xbyak::CodeGenerator::T_NEAR);
    }
    g.L(quiet_exit);
    emit_epilogue();
    loop_ = nullptr;
    cached_ = {};
    slow_paths_.clear();
    labels_.clear();

    block.end = insns.back().pc + 4;
    block.worst = worst;
    block.body = body;
    for (uint32_t page = block.start >> kPageBits; page <= (block.end - 1) >> kPageBits; ++page)
        pages_[page].push_back(&block);
    return &block;
}

std::unique_ptr<Translator> Translator::make(Arm7tdmi& core) {
    // The flags are read with LAHF, which the first 64-bit hosts lack.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) || !(ecx & 1)) return nullptr;
    return std::make_unique<X64Translator>(core);
}

}  // namespace nerk

#else

namespace nerk {

std::unique_ptr<Translator> Translator::make(Arm7tdmi&) {
    return nullptr;
}

}  // namespace nerk

#endif
