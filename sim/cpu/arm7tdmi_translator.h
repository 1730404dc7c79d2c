// The translating way through the core's ARM code: code that runs often is
// translated, a block of instructions at a time, into host code (x86-64),
// which does what the interpreter's handlers would do, instruction for
// instruction: the same registers, flags, memory, cycles and instruction
// counts, and the same boundaries where the run may stop.
//
// A block is straight-line code from one address to a branch (or the end of
// its page, or a length). Data processing with an immediate or an
// immediately shifted register, LDR, STR, LDRB and STRB to SDRAM, and B and
// BL are host code; every other instruction, and any access that is not to
// plain SDRAM, calls the interpreter's own handler for its slot from within
// the block. A block is entered only when the worst case of its cycles ends
// before the slice does (the next clock event), so no event can fall inside
// it; a handler that moves the slice's end (a device access, an interrupt
// line) ends the block at the next instruction when it must. Code that has
// not run often, a block that does not fit and Thumb code run on the
// interpreter.
//
// Translations are dropped when the memory they came from is written (as
// the interpreter's slots are), and all of them when the code buffer is
// full or the core's state is restored. A host that is not x86-64 has no
// translator: the interpreter runs everything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace nerk {

class Arm7tdmi;

class Translator {
  public:
    // Null where the host cannot run translated code.
    static std::unique_ptr<Translator> make(Arm7tdmi& core);
    virtual ~Translator() = default;

    // Runs the ARM code at the core's pc: one block, or the interpreter for
    // a while; with cycles_ < stop_at_ on entry.
    virtual void step() = 0;
    // The memory [address, address + size) changed: its translations go.
    virtual void drop(uint32_t address, uint32_t size) = 0;
    virtual void drop_all() = 0;
    // Host code bytes in use, for the benchmarks.
    virtual size_t code_bytes() const = 0;

    // For the tests that hold the translator against the interpreter:
    // `hook` is called at every exit of a translated block, with the core's
    // pc, registers, cycles and instructions up to date, and no block goes
    // straight on into another while it is set (null: none, the default).
    virtual void set_exit_hook(std::function<void()> hook) = 0;
    // A pc is translated on its `runs`th run (8; 1: on its first).
    virtual void set_hot_threshold(unsigned runs) = 0;
};

}  // namespace nerk
