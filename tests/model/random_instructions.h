// Random ARMv4T instructions for the differential test of our core against
// unicorn (cpu_differential_test.cpp): one at a time, for the state the two
// cores are in, with the registers and memory words that make its addresses
// land where they should, and what to do where unicorn is not an ARM7TDMI
// (the differences listed in cpu_differential_test.cpp: "a listed
// difference" in the comments).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core_state.h"

namespace nerk {

// The memory both cores see: the vectors and the code, and a window of data
// for the loads and stores. Nothing else is mapped.
constexpr uint32_t kCodeBase = 0x00000000, kCodeSize = 0x4000;
constexpr uint32_t kDataBase = 0x00100000, kDataSize = 0x1000;
constexpr uint32_t kNoAddress = 0xffffffff;

class Rng {
  public:
    explicit Rng(uint64_t seed) : engine_(seed) {}
    uint32_t bits() { return static_cast<uint32_t>(engine_() >> 16); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(engine_() % n); }
    bool percent(unsigned p) { return below(100) < p; }
    template <typename T, size_t N>
    T pick(const T (&items)[N]) {
        return items[below(N)];
    }

  private:
    std::mt19937_64 engine_;
};

enum class Expect {
    Alike,      // both cores run it; the results must be alike
    OursTraps,  // our core alone: the undefined-instruction trap
    OursAlone,  // our core alone: Instruction::alone* say what it does
};

// A part of an instruction that unicorn does as a later core does: the test
// works out what the ARM7TDMI does and gives unicorn that result, so that
// the comparison holds ours against it and the rest still compares.
struct Fix {
    enum Kind {
        LoadWord,        // unaligned: the aligned word rotated
        LoadHalf,        // at an odd address: the halfword below rotated
        LoadSignedHalf,  // at an odd address: the byte there, sign-extended
        StoreWord,       // unaligned, or the pc (12 ahead)
        StoreHalf,       // at an odd address
        StoreByte,       // of the pc
        StoreNewBase,    // an STM of its base, not the lowest register, with writeback
        AbortWriteback,  // a data abort keeps the base written back
        SetRegister,     // a register unicorn was given for its own encoding, set back
        AddToRegister,   // the low bits of an unaligned base unicorn was given aligned
    } kind;
    uint32_t address;    // of the access, as the instruction gives it
    unsigned reg;        // the register loaded, stored, or written back
    uint32_t value = 0;  // the base written back; the register's value; what to add
};

unsigned fix_size(const Fix& f);

struct Instruction {
    uint32_t code = 0;         // an ARM word, or a Thumb halfword
    uint32_t second_half = 0;  // a Thumb BL's second half, at code's address + 2
    bool bl_pair = false;
    std::string what;  // for a failure's report: "LDRH pre! - reg"
    Expect expect = Expect::Alike;
    bool user_bank = false;                            // LDM/STM ^: compare the banks after
    std::vector<std::pair<int, uint32_t>> regs;        // set on both cores before it
    std::vector<std::pair<uint32_t, uint32_t>> words;  // memory words set on both before it
    std::vector<Fix> fixes;
    // Unicorn runs this encoding instead, with these registers set for it
    // (the fixes set them back).
    uint32_t ref_code = kNoAddress;
    std::vector<std::pair<int, uint32_t>> ref_regs;
    // Expect::OursAlone: the registers and memory words it changes, and the
    // pc it goes to (kNoAddress: the next instruction).
    std::vector<std::pair<int, uint32_t>> alone;
    std::vector<std::pair<uint32_t, uint32_t>> alone_words;
    uint32_t alone_pc = kNoAddress;
};

// Whether an ARM condition passes for the flags of `cpsr`.
bool condition_passes(uint32_t cond, uint32_t cpsr);

// What the ARM7TDMI does with an ARM instruction of the never condition:
// nothing (Expect::OursAlone), or for the ARMv5 encodings there the trap.
Expect never_condition(uint32_t insn);

// Every mode and the SPSRs of a random start: valid modes, random flags and masks.
uint32_t random_mode(Rng& g);
// A register value worth testing: an edge, a small number, an address in
// the data window, or anything.
uint32_t interesting(Rng& g);
// An instruction's address for a branch to land on.
uint32_t code_target(Rng& g, bool thumb);

// The next instruction at `pc` for cores in `state`.
Instruction arm_instruction(Rng& g, const CoreState& state, uint32_t pc);
Instruction thumb_instruction(Rng& g, const CoreState& state, uint32_t pc);

}  // namespace nerk
