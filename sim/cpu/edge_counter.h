// Branch coverage of an image, counted by the core as it runs (for a
// coverage-guided search): each transfer between two instructions of the
// image that are not one after the other (a branch taken, a call, a return)
// and each conditional instruction with the way its condition went bumps
// one byte of a caller's array, found by hashing the addresses; a byte
// stops at 255. Interrupts and exceptions are not edges of the image: their
// entries and returns land wherever the core happened to be, so they break
// the chain and only the handlers' own paths count.
//
// The core keeps the last transfer's source until the instruction it
// arrives at runs, so that every way of running code (the interpreter, the
// translated blocks, the observed loop) counts the same features at the
// same moments, however a slice ends between the two.
// EdgeCoverage (profile/edge_coverage.h) is the same as an observer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nerk {

struct EdgeCounter {
    static constexpr uint32_t kNone = 0xffffffff;
    // An exception entered or returned from: the transfer that took the
    // core there is no edge.
    static constexpr uint32_t kBroken = 0xfffffffe;

    static uint32_t edge_feature(uint32_t from, uint32_t to) { return from * 31 + to; }
    static uint32_t condition_feature(uint32_t pc, bool passed) {
        return pc ^ (passed ? 0x80000001u : 0x40000003u);
    }

    // Counts into counters[0, size) (a power of two) the features within
    // [begin, end); null counters: none.
    void attach(uint8_t* into, size_t size, uint32_t begin, uint32_t end) {
        unsigned bits = 0;
        while ((size_t{1} << bits) < size) ++bits;
        counters = into;
        mask = static_cast<uint32_t>(size - 1);
        // The hash's top bits are its best: index with those.
        shift = bits ? 32 - bits : 31;
        if (!bits) mask = 0;
        code_begin = begin;
        code_end = end;
        from = kNone;
    }
    bool in_image(uint32_t pc) const { return pc - code_begin < code_end - code_begin; }
    uint8_t& counter(uint32_t feature) const {
        return counters[(feature * 0x9e3779b1u) >> shift & mask];
    }
    void bump(uint32_t feature) const {
        uint8_t& c = counter(feature);
        if (c != 0xff) ++c;
    }

    // The instruction at `pc` (`step` bytes long) moved the pc elsewhere.
    void depart(uint32_t pc, uint32_t step) {
        if (from == kBroken) {
            from = kNone;  // it entered an exception or returned from one
            return;
        }
        from = in_image(pc) ? pc : kNone;
        next = pc + step;
    }
    // The first instruction after a transfer (or an exception) runs at `pc`.
    void arrive(uint32_t pc) {
        if (from != kBroken && pc != next && in_image(pc)) bump(edge_feature(from, pc));
        from = kNone;
    }
    void condition(uint32_t pc, bool passed) const {
        if (in_image(pc)) bump(condition_feature(pc, passed));
    }
    void broken() {
        if (counters) from = kBroken;
    }

    uint8_t* counters = nullptr;
    uint32_t mask = 0;
    unsigned shift = 31;
    uint32_t code_begin = 0, code_end = 0;
    // A transfer's source awaiting the instruction it arrives at (kNone: none
    // awaits), and the address after it.
    uint32_t from = kNone, next = 0;
};

}  // namespace nerk
