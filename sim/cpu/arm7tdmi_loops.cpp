#include "cpu/arm7tdmi_loops.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cpu/arm7tdmi.h"
#include "cpu/arm7tdmi_bus.h"
#include "cpu/arm7tdmi_classes.h"
#include "cpu/arm7tdmi_execute.h"

namespace nerk {

// --- finding the loops, as the decoder meets their branch ------------------------------------

namespace {

// Instructions a loop body may hold and still be fast-forwarded: nothing
// that writes memory, a device, the pc or the status register, and no
// writeback, so that two passes alike are alike until something outside
// the loop happens.
bool arm_polls_only(uint32_t insn) {
    if (bits(insn, 31, 28) == 15) return false;
    switch (arm_class(insn)) {
        case ArmClass::DataProcessing:
            return bits(insn, 15, 12) != 15 || (bits(insn, 24, 23) == 2 && (insn & (1u << 20)));
        case ArmClass::Multiply:
        case ArmClass::MultiplyLong:
        case ArmClass::StatusToRegister:
            return true;
        case ArmClass::SingleTransfer: {
            const bool load = insn & (1u << 20), pre = insn & (1u << 24), w = insn & (1u << 21);
            return load && pre && !w && bits(insn, 15, 12) != 15;
        }
        case ArmClass::Halfword: {
            const bool load = insn & (1u << 20), pre = insn & (1u << 24), w = insn & (1u << 21);
            return load && pre && !w && bits(insn, 15, 12) != 15;
        }
        case ArmClass::Branch:
            return !(insn & (1u << 24));
        default:
            return false;
    }
}

bool thumb_polls_only(uint16_t insn) {
    switch (kThumbClasses[insn >> 6]) {
        case ThumbClass::ShiftImmediate:
        case ThumbClass::AddSubtract:
        case ThumbClass::Immediate:
        case ThumbClass::Alu:
        case ThumbClass::LoadLiteral:
        case ThumbClass::LoadAddress:
        case ThumbClass::CondBranch:
        case ThumbClass::Branch:
            return true;
        case ThumbClass::HighRegister: {
            const unsigned op = (insn >> 8) & 3;
            const unsigned rd = (insn & 7) | ((insn >> 4) & 8);
            return op == 1 || (op != 3 && rd != 15);  // CMP, or ADD/MOV not to the pc
        }
        case ThumbClass::RegisterOffset:
            // Loads: LDR, LDRB (bit 11 with bit 9 clear), LDSB, LDRH, LDSH.
            return (insn & 0x0200) ? (insn & 0x0c00) != 0 : (insn & 0x0800) != 0;
        case ThumbClass::WordByteImm:
        case ThumbClass::HalfImm:
        case ThumbClass::SpRelative:
            return insn & 0x0800;
        default:
            return false;
    }
}

// A delay loop counting a word in memory down to zero, as a compiler makes
// `volatile uint32 i = n; while (i != 0) i = i - 1;`: the five words before
// its BNE back to the first,
//   LDR Rx,[Rb,#o]; SUB Rx,Rx,#1; STR Rx,[Rb,#o]; LDR Rx,[Rb,#o]; CMP Rx,#0
// (Rb not Rx, neither the pc).
bool arm_counts_down(const std::array<uint32_t, 5>& body) {
    const uint32_t load = body[0];
    if ((load & 0xff700000) != 0xe5100000) return false;  // LDR, pre-indexed, no writeback
    const uint32_t x = bits(load, 15, 12), base = bits(load, 19, 16);
    if (x == 15 || base == 15 || x == base) return false;
    return body == std::array<uint32_t, 5>{load, 0xe2400001 | x << 16 | x << 12, load & ~(1u << 20),
                                           load, 0xe3500000 | x << 16};
}

}  // namespace

uint8_t LoopFinder::arm_branch(const Arm7tdmi& core, uint32_t pc, uint32_t target, uint32_t cond) {
    if (target > pc || pc - target > kPollingReach) return 0;
    uint8_t flags = 0;
    bool polls = true;
    for (uint32_t at = target; at < pc && polls; at += 4)
        polls = arm_polls_only(core.fetch_word(at));
    if (polls) flags |= kSlotLoop;
    if (cond == 1 && pc - target == kCountdownLoopBytes - 4) {
        std::array<uint32_t, 5> body;
        for (uint32_t i = 0; i < 5; ++i) body[i] = core.fetch_word(target + 4 * i);
        if (arm_counts_down(body)) flags |= kSlotCountdown;
    }
    return flags;
}

uint8_t LoopFinder::thumb_branch(const Arm7tdmi& core, uint32_t pc, uint32_t target) {
    if (target > pc || pc - target > 2 * kLongestPollingBody) return 0;
    bool polls = true;
    for (uint32_t at = target; at < pc && polls; at += 2)
        polls = thumb_polls_only(core.fetch_half(at));
    return polls ? kSlotLoop : 0;
}

// --- skipping their passes, back at a marked loop's head -------------------------------------

// Whoever watches (a watchpoint, a device observer, a single step, an
// instruction observer) sees every pass of a loop, and a breakpoint within
// `reach` bytes of its head stops the next one: none is skipped then.
bool Arm7tdmi::may_skip_loop(uint32_t reach) const {
    if (!remembers_reads() || observed()) return false;
    for (uint32_t b : breakpoints_)
        if (b - pc_ < reach) return false;
    for (const CodeHook& h : code_hooks_)
        if (h.address - pc_ < reach) return false;
    return true;
}

// A loop's passes counted as run: their cycles and instructions.
void Arm7tdmi::skip_passes(uint64_t passes, uint64_t cycles, uint64_t instructions) {
    cycles_ += passes * cycles;
    instructions_ += passes * instructions;
    skipped_instructions_ += passes * instructions;
}

// At the head of a loop that only polls (kSlotLoop), after its branch back.
// Two passes in a row that leave every register and flag alike, with no
// read of an unsteady register between them, will go on alike until the
// slice ends at the next event: skip the passes that end before it.
void Arm7tdmi::skip_polling_loop() {
    if (!may_skip_loop(2 * kPollingReach)) return;
    LoopWatch& w = loop_;
    const bool same_loop = w.head == pc_ && w.slice == slice_;
    std::array<uint32_t, 16> regs;
    std::copy_n(r_, 15, regs.begin());
    regs[15] = cpsr();
    if (same_loop && w.unsteady == unsteady_reads_ && w.regs == regs) {
        const uint64_t pass = cycles_ - w.cycles;
        if (pass > 0 && stop_at_ > cycles_) {
            skip_passes((stop_at_ - cycles_) / pass, pass, instructions_ - w.instructions);
        }
        w.misses = 0;
    } else {
        w.misses = same_loop ? w.misses + 1 : 0;
    }
    w.head = pc_;
    w.slice = slice_;
    w.cycles = cycles_;
    w.instructions = instructions_;
    w.unsteady = unsteady_reads_;
    w.regs = regs;
}

// At the head of a delay loop that counts a word in SDRAM down (kSlotCountdown,
// after its BNE back). A pass takes the same cycles as the last, and does
// nothing but take one from the word, leave it in Rx and compare it with 0:
// the passes that end before the slice does, and before the count's last,
// are done at once, with their cycles, instructions and results.
void Arm7tdmi::skip_countdown_loop() {
    if (!may_skip_loop(kCountdownLoopBytes)) return;
    const uint32_t load = fetch_word(pc_);  // LDR Rx,[Rb,#o]
    const unsigned x = (load >> 12) & 15;
    const uint32_t offset = load & 0xfff;
    const uint32_t address = r_[(load >> 16) & 15] + (load & (1u << 23) ? offset : -offset);
    uint8_t* word = address & 3 ? nullptr : ram_for_store(address, 4);
    LoopWatch& w = loop_;
    if (!word) {  // a device, ROM or code page: the passes run
        w = LoopWatch{};
        w.head = pc_;
        w.slice = slice_;
        w.misses = LoopWatch::kGiveUpAfter;
        return;
    }
    uint32_t count;
    std::memcpy(&count, word, 4);
    const bool same_loop = w.head == pc_ && w.slice == slice_;
    if (same_loop && instructions_ - w.instructions == 6 && count == r_[x] && count != 0 &&
        stop_at_ > cycles_) {
        const uint64_t pass = cycles_ - w.cycles;
        const uint64_t passes = std::min<uint64_t>((stop_at_ - cycles_) / pass, count - 1);
        count -= static_cast<uint32_t>(passes);
        std::memcpy(word, &count, 4);
        r_[x] = count;
        nzcv_ = (count & kFlagN) | kFlagC;  // CMP Rx,#0 with Rx not 0
        skip_passes(passes, pass, 6);
    }
    w.head = pc_;
    w.slice = slice_;
    w.misses = 0;
    w.cycles = cycles_;
    w.instructions = instructions_;
}

}  // namespace nerk
