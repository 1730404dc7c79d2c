// The core's fast way through a slice: each instruction's handler, wrapped
// in Chain<state>::run, goes on to the next instruction's by a tail call,
// with the pc and the counts in argument registers all along; the slice's
// end (or a chain's length) returns to the run loop with them written back.
//
// The same handlers, the same results (arm7tdmi_execute.h), the same order
// of events as the instruction loop (run_observed) that the debugger and the
// observers use: only the jumps between instructions differ. A chain is at
// most kChainCycles long, so that even a wrapper the compiler left as a call
// could not take the stack far.
#pragma once

#include <algorithm>
#include <cstdint>

#include "cpu/arm7tdmi.h"
#include "cpu/arm7tdmi_bus.h"
#include "cpu/arm7tdmi_execute.h"
#include "cpu/bus_timing.h"
#include "cpu/conditions.h"

namespace nerk {

template <bool kThumb>
struct Chain {
    using Core = Arm7tdmi;
    static constexpr uint32_t kStep = kThumb ? 2 : 4;
    static constexpr uint32_t kFetch = kThumb ? bus::kThumbFetch : bus::kArmFetch;
    // Every instruction takes a cycle at least: a chain is this many at most.
    static constexpr uint64_t kChainCycles = 8192;

    // Runs from the slot of `pc` on, to the slice's end or the chain's.
    static void start(Core& c) {
        c.count_arrival();
        c.chain_stop_ = std::min(c.stop_at_, c.cycles_ + kChainCycles);
        dispatch(c, &c.slot_at<kThumb>(c.pc_), c.pc_, c.cycles_, c.instructions_);
    }

    // Between two instructions only r15 is written to the core: pc_, cycles_
    // and instructions_ (those before the instruction) are brought up to date
    // where a handler needs them (synced, after), so that a device sees them.
    [[gnu::always_inline]] static void dispatch(Core& c, const Slot* s, uint32_t pc,
                                                uint64_t cycles, uint64_t n) {
        if (cycles >= c.chain_stop_) [[unlikely]] {
            c.pc_ = pc;
            c.cycles_ = cycles;
            c.instructions_ = n;
            return;
        }
        if (condition_passes(s->cond, c.nzcv_)) [[likely]] {
            // Counting edges, a conditional instruction that runs.
            if (s->cond < kAlways && c.edges_.counters) [[unlikely]]
                c.edges_.condition(pc, true);
            return s->chained(c, s, pc, cycles + s->cycles, n);
        }
        return failed(c, s, pc, cycles, n);
    }

    // A failed condition costs the fetch.
    [[gnu::noinline]] static void failed(Core& c, const Slot* s, uint32_t pc, uint64_t cycles,
                                         uint64_t n) {
        if (s->cond < kAlways && c.edges_.counters) [[unlikely]]
            c.edges_.condition(pc, false);
        return dispatch(c, s + 1, pc + kStep, cycles + kFetch, n + 1);
    }

    // Counting edges, a transfer to `to`: its arrival now when the chain
    // goes on there at once.
    static void count_transfer(Core& c, uint32_t pc, uint32_t to, uint64_t cycles) {
        if (c.edges_.counters) [[unlikely]]
            c.count_transfer(pc, kStep, to, cycles < c.chain_stop_);
    }

    // r15 is written for the instructions that read it (kReadsPc), as it
    // reads: the instruction's address + 8 (+ 4 in Thumb state).
    static void set_r15(Core& c, uint32_t pc) { c.r_[15] = pc + 2 * kStep; }

    // A handler that needs nothing of the core but its registers (data
    // processing, the SDRAM paths of the transfers, ...).
    template <Slot::Handler kHandler, bool kReadsPc>
    static void run(Core& c, const Slot* s, uint32_t pc, uint64_t cycles, uint64_t n) {
        if constexpr (kReadsPc) set_r15(c, pc);
        const uint32_t result = kHandler(c, *s);
        if (result == 0) [[likely]]
            return dispatch(c, s + 1, pc + kStep, cycles, n + 1);
        c.pc_ = pc;
        c.cycles_ = cycles;
        c.instructions_ = n;
        return after(c, s, pc, cycles, n, result);
    }

    // A handler that reads or moves pc_ and cycles_ (traps, devices, the decoder).
    template <Slot::Handler kHandler, bool kReadsPc>
    static void run_synced(Core& c, const Slot* s, uint32_t pc, uint64_t cycles, uint64_t n) {
        if constexpr (kReadsPc) set_r15(c, pc);
        c.pc_ = pc;
        c.cycles_ = cycles;
        c.instructions_ = n;
        const uint32_t result = kHandler(c, *s);
        if (result == 0) [[likely]]
            return dispatch(c, s + 1, pc + kStep, cycles, n + 1);
        return after(c, s, pc, cycles, n, result);
    }

    // B and BL, straight on to the target's slot (the plain handler,
    // Execute::branch, does the same for the instruction loop).
    template <bool kLink>
    static void branch(Core& c, const Slot* s, uint32_t pc, uint64_t cycles, uint64_t n) {
        if constexpr (kLink) c.r_[14] = pc + kStep;
        const uint32_t target = s->imm;
        cycles += bus::refill_cycles(kThumb);
        if ((s->flags & (kSlotLoop | kSlotCountdown)) && c.loop_.worth_a_look(target, c.slice_))
            [[unlikely]] {
            c.pc_ = target;
            c.cycles_ = cycles;
            return after(c, s, pc, cycles, n, Slot::kRedirect | Slot::kLoopHead);
        }
        count_transfer(c, pc, target, cycles);
        const uint32_t offset = target - (kThumb ? c.thumb_page_base_ : c.arm_page_base_);
        if (offset < kCorePageSize) [[likely]]
            return dispatch(c,
                            (kThumb ? c.thumb_page_ : c.arm_page_) + (offset >> (kThumb ? 1 : 2)),
                            target, cycles, n + 1);
        return far(c, target, cycles, n + 1);
    }

    // A target in another page than the one at hand.
    [[gnu::noinline]] static void far(Core& c, uint32_t target, uint64_t cycles, uint64_t n) {
        return dispatch(c, &c.slot_slow<kThumb>(target), target, cycles, n);
    }

    // With pc_ and cycles_ up to date: the multiplier's cycles, or the handler
    // moved the pc and the count, or the access was not to SDRAM (the plain
    // handler does it).
    [[gnu::noinline, gnu::hot]] static void after(Core& c, const Slot* s, uint32_t pc,
                                                  uint64_t cycles, uint64_t n, uint32_t result) {
        if (result == Slot::kSlowPath) {
            result = s->fn(c, *s);
            if (result == 0) return dispatch(c, s + 1, pc + kStep, cycles, n + 1);
        }
        if (!(result & Slot::kRedirect))
            return dispatch(c, s + 1, pc + kStep, cycles + result, n + 1);
        if (result & Slot::kJump) c.jump(result);
        if (!(result & Slot::kPageEnd)) ++n;
        if (result & Slot::kLoopHead) {
            c.instructions_ = n;  // with this one
            (s->flags & kSlotCountdown) ? c.skip_countdown_loop() : c.skip_polling_loop();
            n = c.instructions_;
        }
        if (!(result & Slot::kPageEnd)) count_transfer(c, pc, c.pc_, c.cycles_);
        return dispatch(c, &c.slot_at<kThumb>(c.pc_), c.pc_, c.cycles_, n);
    }
};

}  // namespace nerk
