// The S3C44B0X interrupt controller (0x01e00000).
//
// Models: INTCON, INTPND (read only), INTMOD, INTMSK (bit 26 the global
// mask), I_PSLV, I_PMST, I_CSLV, I_CMST, I_ISPR, I_ISPC, F_ISPR, F_ISPC. A
// source's event (request()) sets its INTPND bit; a further event while it is
// set is not counted again. irq() is high while a pending, unmasked,
// IRQ-routed source exists, the global mask is clear and INTCON.I is 0; fiq()
// likewise for FIQ-routed sources and INTCON.F. acknowledge_irq() makes the
// highest-priority such source in service (I_ISPR) and gives the address the
// core goes to. Writing 1s to I_ISPC (F_ISPC) clears those bits of INTPND and
// I_ISPR (F_ISPR); 0 bits change nothing.
//
// Leaves out: the rotating priority modes.
//
// Choices: in-service holds nothing off: I_ISPR only records which source was
// taken (the core's I bit keeps handlers from nesting) until the handler
// clears it. Priority: four programmable groups of four sources in the order
// of the vector table (EINT0..EINT3; EINT4/5/6/7, TICK, ZDMA0, ZDMA1; BDMA0,
// BDMA1, WDT, UERR01; TIMER0..TIMER3), ranked by I_PMST[7:0], each ranked
// inside by its byte of I_PSLV (group 0 in [31:24]); a 2-bit field read from
// the top of its byte names the member at that rank. The other ten sources
// follow in table order. With the reset values this is the vector table's
// order, EINT0 first. I_CSLV and I_CMST read back I_PSLV and I_PMST[7:0].
// An acknowledge with nothing to take is logged and returns 0x18 (0x1c).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.h"
#include "core/line.h"

namespace nerk {

class Intc : public Device {
  public:
    static constexpr uint32_t kBase = 0x01e00000;
    static constexpr int kSources = 26;
    static constexpr int kGlobalMaskBit = 26;
    // Source bits.
    enum Source : int {
        kAdc = 0,
        kRtc = 1,
        kUtxd1 = 2,
        kUtxd0 = 3,
        kSio = 4,
        kIic = 5,
        kUrxd1 = 6,
        kUrxd0 = 7,
        kTimer5 = 8,
        kTimer4 = 9,
        kTimer3 = 10,
        kTimer2 = 11,
        kTimer1 = 12,
        kTimer0 = 13,
        kUerr01 = 14,
        kWdt = 15,
        kBdma1 = 16,
        kBdma0 = 17,
        kZdma1 = 18,
        kZdma0 = 19,
        kTick = 20,
        kEint4567 = 21,
        kEint3 = 22,
        kEint2 = 23,
        kEint1 = 24,
        kEint0 = 25,
    };

    Intc(Clock& clock, Diagnostics& diag);

    // An event of source `bit` (0..25).
    void request(int bit);
    // The masked request levels to the core.
    Line& irq() { return irq_; }
    Line& fiq() { return fiq_; }
    // At IRQ entry: the highest-priority pending source goes in service;
    // returns 0x18 (non-vectored, INTCON.V = 1) or the source's own vector.
    uint32_t acknowledge_irq();
    // At FIQ entry: likewise with F_ISPR; returns 0x1c.
    uint32_t acknowledge_fiq();
    // Hears the INTPND bits that I_ISPC or F_ISPC cleared (so that
    // level-triggered sources can request again).
    void on_pending_cleared(std::function<void(uint32_t bits)> listener);

    uint32_t pending() const { return peek(0x04); }
    // Whether source `bit` is held off by INTMSK (its own bit or the global one).
    bool masked(int bit) const {
        uint32_t mask = peek(0x0c);
        return (mask >> bit & 1) || (mask >> kGlobalMaskBit & 1);
    }
    uint32_t in_service() const { return peek(0x20); }      // I_ISPR
    uint32_t fiq_in_service() const { return peek(0x38); }  // F_ISPR
    // The vector of source `bit` in vectored mode.
    static uint32_t vector_of(int bit);
    // "TIMER4", "EINT4567": the source's name in the vector table.
    static const char* source_name(int bit);

    // Watchers (a waveform, a timeline) hear of every event of a source,
    // counted or not, and of every change that may move INTPND, I_ISPR or
    // F_ISPR; either function may be empty. unwatch() with the number
    // watch() gave stops one.
    int watch(std::function<void(int bit)> requested, std::function<void()> changed);
    void unwatch(int id);

  private:
    void on_reset() override;
    void save_inner(StateWriter& out) const override;
    void restore_inner(StateReader& in) override;
    void update();
    void clear_pending(uint32_t bits, uint32_t in_service_offset);
    // The highest-priority source among `candidates`, -1 if none.
    int highest(uint32_t candidates);

    Line irq_;
    Line fiq_;
    std::vector<std::function<void(uint32_t)>> cleared_listeners_;
    struct Watcher {
        int id;
        std::function<void(int)> requested;
        std::function<void()> changed;
    };
    void tell_changed() const;
    std::vector<Watcher> watchers_;
    int next_watcher_ = 0;
};

}  // namespace nerk
