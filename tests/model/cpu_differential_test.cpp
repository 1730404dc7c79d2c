// Our ARM7TDMI against the unicorn engine, instruction by instruction, and
// our translator against our interpreter on the same instructions.
//
// A stream starts from a random state (every mode's registers and SPSR, the
// mode, ARM or Thumb state, the flags, random memory) and runs random ARMv4T
// instructions (random_instructions.h) on both cores: before each step a
// fresh instruction is written at the pc, so branches, exceptions and
// returns take the stream wherever they go; the registers it uses as
// addresses and shift amounts are set on both to values worth testing.
// After every step the registers, flags, SPSR and memory of the two must be
// alike, and every mode's banked registers too when the mode changed (an
// exception's entry: mode, LR, SPSR, pc at the vector), after LDM/STM ^ and
// at the end of a stream.
//
// A third core, ours with its translator, runs each ARM instruction of the
// stream translated on its first run, as a block of its own (a code hook
// on the word after it ends the block there, and the block's exit ends the
// step); Thumb steps and fetch aborts it steps as the interpreter does.
// After every step its registers of every mode, cycles, instructions and
// memory must be those of our interpreter.
//
// A stream is reproducible from its seed, which a failure prints with the
// instruction, its address, the state before it and the difference.
//   NERK_DIFFERENTIAL_INSTRUCTIONS=5000000   instructions a test (100000)
//   NERK_DIFFERENTIAL_SEED=7                 other streams (1)
//   NERK_DIFFERENTIAL_STREAM=<seed>          that stream alone
//
// Unicorn (Debian's 2.0.1) models an ARM926, ARMv5TE; where it is known not
// to be an ARM7TDMI the case is left out, run on our core alone against what
// the ARM7TDMI does, or unicorn's result is replaced by the ARM7TDMI's
// before the comparison (a Fix). What the ARM7TDMI does is
// arm7tdmi-notes.md's, where it says:
//
// - CLZ, BLX (both), BKPT, LDRD/STRD, PLD, QADD.., SMLAxy.., Thumb BLX and
//   BKPT: the ARM7TDMI traps them (notes: what it does not have); unicorn
//   runs them. Ours alone: the trap's entry.
// - Thumb-2's CBZ/CBNZ: unicorn runs them even for an ARM926. Ours alone.
// - Coprocessors 14 and 15: the ARM7TDMI traps every coprocessor
//   instruction (notes); the ARM926's system control and debug
//   coprocessors answer on unicorn. Ours alone. (0-13 trap on both.)
// - The NV condition: the ARM7TDMI never runs it, and traps the ARMv5
//   encodings there (BLX, PLD, the coprocessors'); unicorn traps them all.
//   Ours alone.
// - An unaligned LDR: the aligned word rotated (notes); unicorn reads the
//   unaligned word. LDRH at an odd address: the halfword below rotated;
//   LDRSH there: the byte sign-extended (notes). Unicorn reads the
//   unaligned halfword. Fixed up.
// - STR and STRH at an unaligned address: aligned down (notes); unicorn
//   stores at the address. Fixed up.
// - STR, STRB or STM of the pc: 12 ahead (notes); unicorn stores 8 ahead.
//   Fixed up.
// - The pc as an operand with a register-specified shift: 12 ahead
//   (notes); unicorn reads 8 ahead. Unicorn runs the instruction with a
//   free register holding pc + 12 in the pc's place.
// - STM with writeback and its base in the list but not the lowest: the
//   written-back base is stored (notes); unicorn stores the original.
//   Fixed up.
// - LDM/STM at an unaligned base: the low bits ignored (notes); unicorn
//   accesses unaligned words. Unicorn is given the base aligned.
// - LDM/STM with an empty list: the pc alone, at the first of 16 words,
//   the base moved by 0x40 (notes); unicorn traps. Ours alone.
// - A data abort with writeback: the base stays written back (notes: the
//   base-updated abort); unicorn restores it. Fixed up.
// - LDM/STM ^ in System mode: the User registers are System's own
//   (notes: modes); unicorn transfers stale copies of r13 and r14. Fixed
//   up.
// - LDR, LDM or POP of the pc: ARMv5 changes state on bit 0, the ARM7TDMI
//   does not: the words loaded into the pc are ARM targets with bits 1..0
//   clear, or for POP Thumb targets with bit 0 set, so that both agree.
// - SWP at an unaligned address: the word rotated, the store aligned
//   (notes); unicorn takes an alignment abort. Streams swap aligned words;
//   arm7tdmi_edges_test.cpp holds it.
// - A Thumb BL's first half alone: the ARM7TDMI sets LR; unicorn joins the
//   next halfword to it as one instruction. Ours alone.
// - An S-form data-processing write of the pc other than SUBS and MOVS:
//   the SPSR back into the CPSR (notes); unicorn does it for SUBS and MOVS
//   only (the others write the flags). Left out; arm7tdmi_edges_test.cpp
//   holds it.
// - Should-be-zero and should-be-one fields (Rd of TST.., Rn of MOV..):
//   the ARM7TDMI ignores them; unicorn takes such encodings as undefined.
//   The streams use the encodings an assembler makes.
// - MULS and the long multiplies: the ARM7TDMI leaves C meaningless; ours
//   keeps C, as ARMv5 (unicorn) does, so they compare as they are.
// - Not generated, as the notes leave them open: the reserved PSR bits
//   27..8 (unicorn keeps the Q flag, bit 27) and an MSR changing T; Thumb
//   LDMIA/STMIA/PUSH/POP with an empty list (what the pc stores); and the
//   architecture's unpredictable forms: MUL with Rd = Rm, the long
//   multiplies' RdHi = RdLo or = Rm, SWP's Rn = Rd or Rm, the pc where an
//   instruction may not take it (multiplies, swaps, halfword transfers,
//   a base with writeback or Rm = Rn), ^ in User mode, ^ with writeback,
//   S-form writes of the pc in User or System mode, a BX to an ARM address
//   with bit 1 set, Thumb hi-register operations on two low registers.
//
// And where the engine is driven, not the core, differs: unicorn runs a
// Thumb BL's two halves as one instruction (ours is stepped twice), and a
// step that leaves the pc where nothing is mapped goes on to take the
// prefetch abort (ours is stepped again).
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core_state.h"
#include "cpu/arm7tdmi.h"
#include "cpu/unicorn_cpu.h"
#include "random_instructions.h"

namespace nerk {
namespace {

constexpr uint32_t kThumbBranchToSelf = 0xe7fe, kArmBranchToSelf = 0xeafffffe;
constexpr int kStreamLength = 200;
constexpr uint64_t kStreamsPerCores = 1000;

// --- the two cores -----------------------------------------------------------------------

// Ours, ours translated and unicorn, each on its own copy of the same memory.
class Cores {
  public:
    Cores()
        : ours_(ours_clock_, ours_diag_),
          translated_(translated_clock_, translated_diag_),
          ref_(ref_clock_, ref_diag_) {
        for (Region& r : regions_) {
            r.ours.assign(r.size, 0);
            r.translated.assign(r.size, 0);
            r.ref.assign(r.size, 0);
            ours_.map_memory(r.base, r.size, r.ours.data(), true);
            translated_.map_memory(r.base, r.size, r.translated.data(), true);
            ref_.map_memory(r.base, r.size, r.ref.data(), true);
        }
        EXPECT_TRUE(translated_.enable_translation());
        if (Translator* t = translated_.translator()) {
            t->set_hot_threshold(1);
            t->set_exit_hook([this] { translated_.halt_here(); });
        }
    }

    Arm7tdmi& ours() { return ours_; }
    Arm7tdmi& translated() { return translated_; }
    UnicornCpu& ref() { return ref_; }

    void fill(Rng& g) {
        for (Region& r : regions_) {
            for (auto& b : r.ours) b = static_cast<uint8_t>(g.bits());
            r.translated = r.ref = r.ours;
        }
        defuse_it_instructions();
        ours_.invalidate_code(kCodeBase, kCodeSize);
        translated_.invalidate_code(kCodeBase, kCodeSize);
        ref_.invalidate_code(kCodeBase, kCodeSize);
        ours_diag_.clear();
        translated_diag_.clear();
        ref_diag_.clear();
    }

    // Unicorn translates Thumb-2's IT (0xbfxy, y not 0) even for an ARM926,
    // and when its translation block ends inside the IT block, every later
    // block runs without its stop checks: a step runs on, past its one
    // instruction. No memory the cores share may hold one, so each becomes
    // a hint (0xbfx0) on both.
    void defuse_it_instructions() {
        for (Region& r : regions_) {
            uint8_t* const begin = r.ours.data();
            for (uint8_t* at = begin;
                 (at = static_cast<uint8_t*>(std::memchr(at, 0xbf, r.size - (at - begin)))) !=
                 nullptr;
                 ++at) {
                const uint32_t i = static_cast<uint32_t>(at - begin) - 1;
                if ((i & 1) || (r.ours[i] & 0x0f) == 0) continue;
                r.ours[i] &= 0xf0;
                r.translated[i] &= 0xf0;
                r.ref[i] &= 0xf0;
                ours_.invalidate_code(r.base + i, 2);
                translated_.invalidate_code(r.base + i, 2);
                ref_.invalidate_code(r.base + i, 2);
            }
        }
    }

    void write(uint32_t addr, uint32_t value, unsigned size) {
        for (Region& r : regions_) {
            if (addr - r.base >= r.size || r.size - (addr - r.base) < size) continue;
            std::memcpy(r.ours.data() + (addr - r.base), &value, size);
            std::memcpy(r.translated.data() + (addr - r.base), &value, size);
            std::memcpy(r.ref.data() + (addr - r.base), &value, size);
            ours_.invalidate_code(addr, size);
            translated_.invalidate_code(addr, size);
            ref_.invalidate_code(addr, size);
        }
    }

    // Our core's memory, `size` bytes little-endian (0 outside).
    uint32_t read(uint32_t addr, unsigned size) const {
        uint32_t v = 0;
        for (const Region& r : regions_)
            if (addr - r.base < r.size && r.size - (addr - r.base) >= size)
                std::memcpy(&v, r.ours.data() + (addr - r.base), size);
        return v;
    }

    // Before the step: what the ARM7TDMI loads or stores for `f`, and the
    // bytes beyond it that unicorn may store over.
    struct Wanted {
        uint32_t value;
        uint32_t beyond;
    };
    Wanted wanted(const Fix& f, const CoreState& before) const {
        const unsigned size = fix_size(f);
        return {arm7tdmi_value(f, before), read((f.address & ~(size - 1)) + size, 4)};
    }

    // After unicorn's step: its result where it differs from the ARM7TDMI
    // made the ARM7TDMI's, so that the comparison holds ours against that.
    // `aborted`: a prefetch abort followed (unicorn's step takes it too).
    void correct_ref(const Fix& f, const Wanted& w, uint32_t cpsr_before, bool aborted) {
        switch (f.kind) {
            case Fix::LoadWord:
            case Fix::LoadHalf:
            case Fix::LoadSignedHalf:
                if (!lr_of_abort(cpsr_before, f.reg, aborted))
                    set_ref_register(cpsr_before, f.reg, [&](uint32_t) { return w.value; });
                return;
            case Fix::SetRegister:
                set_ref_register(cpsr_before, f.reg, [&](uint32_t) { return f.value; });
                return;
            case Fix::AddToRegister:
                set_ref_register(cpsr_before, f.reg, [&](uint32_t v) { return v + f.value; });
                return;
            case Fix::AbortWriteback:
                if (!lr_of_abort(cpsr_before, f.reg, true))
                    set_ref_register(cpsr_before, f.reg, [&](uint32_t) { return f.value; });
                return;
            default: {  // a store: unicorn's at the address, the ARM7TDMI's aligned down
                const unsigned size = fix_size(f);
                const uint32_t at = f.address & ~(size - 1);
                write_ref(at + size, w.beyond, f.address - at);
                write_ref(at, w.value, size);
                return;
            }
        }
    }

    // Unicorn's memory alone, and its translations of the bytes written.
    void write_ref(uint32_t addr, uint32_t value, unsigned size) {
        for (Region& r : regions_) {
            const uint32_t o = addr - r.base;
            if (size == 0 || o >= r.size || r.size - o < size) continue;
            std::memcpy(r.ref.data() + o, &value, size);
            ref_.invalidate_code(addr, size);
        }
    }

    bool mapped(uint32_t addr, unsigned size) const {
        for (const Region& r : regions_)
            if (addr - r.base < r.size && r.size - (addr - r.base) >= size) return true;
        return false;
    }

    // Our core: one instruction (or the exception it raises).
    std::string step_ours() { return step_core(ours_, ours_clock_, "our core"); }
    std::string step_ref() { return ref_.step(1) ? "" : "unicorn failed: " + ref_.failure(); }

    // Our translating core: the ARM instruction at the pc as a block alone,
    // or a Thumb one or a fetch abort stepped.
    std::string step_translated(bool step) {
        const uint32_t pc = translated_.pc();
        if (step || (translated_.cpsr() & Cpu::kCpsrT) || !mapped(pc, 4))
            return step_core(translated_, translated_clock_, "the translating core");
        translated_.add_code_hook(pc + 4, block_end_);
        const Cpu::Exit exit = translated_.run_until(translated_clock_.now() + ms(1));
        translated_.remove_observer(block_end_);
        if (exit == Cpu::Exit::Debug && translated_.debug_stop().reason == DebugStop::Reason::Halt)
            return "";
        return "the translating core ran no block (exit " + std::to_string(static_cast<int>(exit)) +
               ") " + translated_.failure();
    }

    // The first bytes where our memory and unicorn's (or the translating
    // core's) differ, one line each.
    std::string memory_differences(bool translated = false) const {
        std::string out;
        int lines = 0;
        for (const Region& r : regions_) {
            const std::vector<uint8_t>& other = translated ? r.translated : r.ref;
            if (r.ours == other) continue;
            for (uint32_t i = 0; i < r.size && lines < 8; ++i) {
                if (r.ours[i] == other[i]) continue;
                char buf[80];
                std::snprintf(buf, sizeof buf, "  byte 0x%08x ours 0x%02x %s 0x%02x\n", r.base + i,
                              r.ours[i], translated ? "translated" : "unicorn", other[i]);
                out += buf;
                ++lines;
            }
        }
        return out;
    }

    // Our two cores: the registers of every mode, the counts, the memory.
    std::string translated_differences() {
        std::string d =
            differences(capture(ours_, true), capture(translated_, true), "ours", "translated");
        for (auto [what, a, b] :
             {std::tuple{"cycles", ours_.cycles(), translated_.cycles()},
              std::tuple{"instructions", ours_.instructions(), translated_.instructions()}})
            if (a != b)
                d += std::string("  ") + what + " ours " + std::to_string(a) + " translated " +
                     std::to_string(b) + "\n";
        return d + memory_differences(true);
    }

  private:
    static std::string step_core(Arm7tdmi& core, Clock& clock, const char* name) {
        core.request_step();
        const Cpu::Exit exit = core.run_until(clock.now() + ms(1));
        if (exit == Cpu::Exit::Debug) return "";
        return std::string(name) + " did not step (exit " + std::to_string(static_cast<int>(exit)) +
               ") " + core.failure();
    }

    // What the ARM7TDMI loads or stores for `f`, from the state before the step.
    uint32_t arm7tdmi_value(const Fix& f, const CoreState& before) const {
        const uint32_t a = f.address;
        switch (f.kind) {
            case Fix::LoadWord:  // the aligned word, rotated
                return std::rotr(read(a & ~3u, 4), static_cast<int>(8 * (a & 3)));
            case Fix::LoadHalf:  // the aligned halfword, rotated
                return std::rotr(read(a & ~1u, 2), static_cast<int>(8 * (a & 1)));
            case Fix::LoadSignedHalf:  // at an odd address, the byte there
                return a & 1 ? static_cast<uint32_t>(static_cast<int8_t>(read(a, 1)))
                             : static_cast<uint32_t>(static_cast<int16_t>(read(a, 2)));
            case Fix::StoreWord:  // the pc 12 ahead
                return f.reg == 15 ? before.r[15] + 12 : before.r[f.reg];
            case Fix::StoreHalf:
                return before.r[f.reg] & 0xffff;
            case Fix::StoreByte:
                return (before.r[15] + 12) & 0xff;
            default:
                return f.value;
        }
        return 0;
    }

    // Register `reg` of the mode in `cpsr`, written over since by the entry
    // to Abort mode (the link register wins).
    static bool lr_of_abort(uint32_t cpsr, unsigned reg, bool aborted) {
        return aborted && reg == 14 && (cpsr & Cpu::kModeMask) == 0x17;
    }

    // Unicorn's register `reg` of the mode in `cpsr` (which may not be the
    // current one any more) becomes change(its value).
    template <typename Change>
    void set_ref_register(uint32_t cpsr, unsigned reg, Change change) {
        CoreState s = capture(ref_, true);
        const uint32_t now = s.cpsr;
        save_banked(s);
        s.cpsr = cpsr;
        load_banked(s);
        s.r[reg] = change(s.r[reg]);
        save_banked(s);
        s.cpsr = now;
        load_banked(s);
        restore(ref_, s);
    }

    struct Region {
        uint32_t base, size;
        std::vector<uint8_t> ours, translated, ref;
    };
    // The data window first: it is our core's fast path for data.
    Region regions_[2] = {{kDataBase, kDataSize, {}, {}, {}}, {kCodeBase, kCodeSize, {}, {}, {}}};
    Clock ours_clock_, translated_clock_, ref_clock_;
    Diagnostics ours_diag_, translated_diag_, ref_diag_;
    Arm7tdmi ours_, translated_;
    UnicornCpu ref_;
    CpuObserver block_end_;  // its code hook ends a block
};

// --- a stream -------------------------------------------------------------------------------

CoreState random_state(Rng& g, bool thumb) {
    CoreState s;
    s.with_banks = true;
    for (auto& v : s.banks) v = interesting(g);
    for (int i : {14, 17, 20, 23, 26})  // the SPSRs: a mode, flags and masks
        s.banks[i] = (g.bits() & 0xf00000e0) | random_mode(g);
    s.cpsr = (g.bits() & 0xf00000c0) | random_mode(g) | (thumb ? Cpu::kCpsrT : 0);
    for (int n = 0; n < 8; ++n) s.r[n] = interesting(g);
    load_banked(s);
    s.r[15] = code_target(g, thumb);
    return s;
}

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// An instruction's code as fetched: 8 digits in ARM state, 4 in Thumb.
std::string code_hex(uint32_t code, bool thumb) {
    char buf[16];
    std::snprintf(buf, sizeof buf, thumb ? "0x%04x" : "0x%08x", code);
    return buf;
}

// The instruction at `pc` on both cores, and after it a branch to itself:
// that ends unicorn's translation block there, so that it never translates
// the random memory beyond.
void place(Cores& cores, Instruction& ins, uint32_t pc, bool thumb) {
    cores.write(pc, ins.code, thumb ? 2 : 4);
    // Unicorn runs a BL's two halves as one instruction when they share one
    // of its 1 KiB pages; at a page's end the first half is alone.
    if (ins.bl_pair && (pc & 0x3fe) == 0x3fe) ins.bl_pair = false;
    if (ins.bl_pair && cores.mapped(pc + 2, 2)) cores.write(pc + 2, ins.second_half, 2);
    const uint32_t after = pc + (thumb ? (ins.bl_pair ? 4 : 2) : 4);
    if (cores.mapped(after, thumb ? 2 : 4))
        cores.write(after, thumb ? kThumbBranchToSelf : kArmBranchToSelf, thumb ? 2 : 4);
}

// After our core alone ran `ins`: the differences from what the ARM7TDMI
// does; unicorn then takes our core's state.
std::string check_ours_alone(Cores& cores, const Instruction& ins, const CoreState& before,
                             bool thumb) {
    const uint32_t pc = before.r[15], next = pc + (thumb ? 2 : 4);
    const uint32_t cond = thumb ? 14 : ins.code >> 28;
    const bool executes =
        cond == 15 ? ins.expect == Expect::OursTraps : condition_passes(cond, before.cpsr);
    CoreState want = capture(cores.ref(), true);  // unicorn has not run: the state before
    if (!executes || ins.expect == Expect::OursAlone) {
        if (executes)
            for (auto [r, v] : ins.alone) want.r[r] = v;
        want.r[15] = executes && ins.alone_pc != kNoAddress ? ins.alone_pc : next;
        save_banked(want);
    } else {  // the undefined-instruction trap
        save_banked(want);
        want.cpsr = (before.cpsr & ~(Cpu::kModeMask | Cpu::kCpsrT)) | 0x1b | Cpu::kCpsrI;
        load_banked(want);
        want.r[14] = next;
        want.r[15] = 0x04;
        want.spsr = before.cpsr;
        save_banked(want);
    }
    const CoreState got = capture(cores.ours(), true);
    std::string d = differences(got, want, "ours", "ARM7TDMI");
    for (auto [a, v] : ins.alone_words) {
        const uint32_t stored = cores.read(a, 4);
        if (executes && stored != v)
            d += "  word " + hex32(a) + " ours " + hex32(stored) + " ARM7TDMI " + hex32(v) + "\n";
        cores.write_ref(a, stored, 4);
    }
    restore(cores.ref(), got);
    return d;
}

// Runs one stream; empty, or the report of the first difference.
std::string run_stream(Cores& cores, uint64_t seed, bool thumb_start, uint64_t& steps) {
    Rng g(seed);
    cores.fill(g);
    const CoreState start = random_state(g, thumb_start);
    restore(cores.ours(), start);
    restore(cores.translated(), start);
    restore(cores.ref(), start);
    if (std::string d = differences(capture(cores.ours(), true), capture(cores.ref(), true));
        !d.empty())
        return "the two cores do not take the same start state:\n" + d;
    for (int step = 0; step < kStreamLength; ++step, ++steps) {
        cores.defuse_it_instructions();
        const CoreState now = capture(cores.ours(), false);
        const bool thumb = now.cpsr & Cpu::kCpsrT;
        const uint32_t pc = now.r[15];
        // Code run from the data window would meet the words placed there
        // for its own loads: the stream ends.
        if (pc - kDataBase < kDataSize) break;
        const bool mapped = cores.mapped(pc, thumb ? 2 : 4);
        Instruction ins;
        if (mapped)
            ins = thumb ? thumb_instruction(g, now, pc) : arm_instruction(g, now, pc);
        else
            ins.what = "fetch from an unmapped address";
        for (auto [r, v] : ins.regs) {
            cores.ours().set_reg(r, v);
            cores.translated().set_reg(r, v);
            cores.ref().set_reg(r, v);
        }
        for (auto [a, v] : ins.words) cores.write(a, v, 4);
        if (mapped) place(cores, ins, pc, thumb);
        const CoreState before = capture(cores.ours(), false);
        std::vector<Cores::Wanted> wanted;
        for (const Fix& f : ins.fixes) wanted.push_back(cores.wanted(f, before));

        auto report = [&](const std::string& what) {
            char head[200];
            std::snprintf(head, sizeof head, "step %d of stream %llu: %s %s at %s (%s, %s)\n", step,
                          static_cast<unsigned long long>(seed), ins.what.c_str(),
                          code_hex(ins.code, thumb).c_str(), hex32(pc).c_str(),
                          thumb ? "Thumb" : "ARM", mode_text(before.cpsr).c_str());
            return std::string(head) + "before it:\n" + describe(before) + what +
                   "this stream alone: NERK_DIFFERENTIAL_STREAM=" + std::to_string(seed) +
                   " --gtest_filter=CpuDifferential.StreamsFrom" +
                   (thumb_start ? "ThumbState" : "ArmState") + "\n";
        };

        for (int half = 0; half < (ins.bl_pair ? 2 : 1); ++half) {
            if (std::string e = cores.step_ours(); !e.empty()) return report(e + "\n");
            if (std::string e = cores.step_translated(false); !e.empty()) return report(e + "\n");
        }
        auto translated_alike = [&] {
            const std::string d = cores.translated_differences();
            return d.empty() ? d : report("the translating core, against our interpreter:\n" + d);
        };
        if (ins.expect != Expect::Alike) {
            if (std::string d = translated_alike(); !d.empty()) return d;
            if (std::string d = check_ours_alone(cores, ins, before, thumb); !d.empty())
                return report("our core alone, against the ARM7TDMI:\n" + d);
            continue;
        }
        const bool prefetch_abort = !cores.mapped(cores.ours().pc(), thumb ? 2 : 4);
        if (prefetch_abort) {
            if (std::string e = cores.step_ours(); !e.empty()) return report(e + "\n");
            if (std::string e = cores.step_translated(true); !e.empty()) return report(e + "\n");
        }
        if (std::string d = translated_alike(); !d.empty()) return d;
        if (ins.ref_code != kNoAddress) cores.write_ref(pc, ins.ref_code, 4);
        for (auto [r, v] : ins.ref_regs) cores.ref().set_reg(r, v);
        if (std::string e = cores.step_ref(); !e.empty()) return report(e + "\n");
        if (ins.ref_code != kNoAddress) cores.write_ref(pc, ins.code, 4);
        const bool passes = thumb || condition_passes(ins.code >> 28, before.cpsr);
        for (size_t i = 0; i < ins.fixes.size(); ++i) {
            const Fix& f = ins.fixes[i];
            // What unicorn was given for its own encoding is undone even when
            // the condition fails.
            if (passes || f.kind == Fix::SetRegister || f.kind == Fix::AddToRegister)
                cores.correct_ref(f, wanted[i], before.cpsr, prefetch_abort);
        }
        const bool mode_changed = (cores.ours().cpsr() ^ before.cpsr) & Cpu::kModeMask;
        const bool banks = mode_changed || ins.user_bank || step == kStreamLength - 1;
        std::string d = differences(capture(cores.ours(), banks), capture(cores.ref(), banks));
        d += cores.memory_differences();
        if (!d.empty()) return report("differences after it:\n" + d);
    }
    return "";
}

void run_streams(bool thumb_start) {
    const uint64_t only = env_number("NERK_DIFFERENTIAL_STREAM", 0);
    const uint64_t instructions = env_number("NERK_DIFFERENTIAL_INSTRUCTIONS", 100000);
    const uint64_t master = env_number("NERK_DIFFERENTIAL_SEED", 1);
    auto cores = std::make_unique<Cores>();
    uint64_t steps = 0;
    if (only) {
        const std::string failure = run_stream(*cores, only, thumb_start, steps);
        ASSERT_TRUE(failure.empty()) << failure;
        return;
    }
    std::seed_seq seq{master, static_cast<uint64_t>(thumb_start)};
    std::mt19937_64 seeds(seq);
    for (uint64_t stream = 1; steps < instructions; ++stream) {
        const std::string failure = run_stream(*cores, seeds(), thumb_start, steps);
        ASSERT_TRUE(failure.empty()) << failure;
        // Unicorn trips over its own bookkeeping of translated code after a
        // few million instructions rewritten (an assertion fails in its
        // invalidation, and the process aborts): a fresh pair of cores now
        // and then.
        if (stream % kStreamsPerCores == 0) cores = std::make_unique<Cores>();
    }
}

TEST(CpuDifferential, StreamsFromArmState) {
    run_streams(false);
}

TEST(CpuDifferential, StreamsFromThumbState) {
    run_streams(true);
}

}  // namespace
}  // namespace nerk
