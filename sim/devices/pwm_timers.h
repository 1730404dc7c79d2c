// The S3C44B0X PWM timers 0..5 (0x01d50000).
//
// Models: TCFG0 (prescalers 0, 1, 2 for timers 0-1, 2-3, 4-5), TCFG1
// (dividers 1/2, 1/4, 1/8, 1/16, 1/32), TCON (start, manual update,
// auto-reload per timer), TCNTBn, TCMPBn, TCNTOn. Timer n counts at MCLK /
// (prescaler + 1) / divider while started and its clock (CLKCON bit 3) is on.
// Manual update loads TCNTBn into the counter; a started counter goes down
// by one per timer clock and, on reaching 0, requests TIMERn (bits 13..8) and
// with auto-reload starts again from TCNTBn (the value at that moment),
// otherwise stays at 0: a count of N gives one request every N timer clocks.
// TCNTOn is computed from the clock when read; only the next expiry is
// scheduled. A change of MCLK, TCFG0 or TCFG1 re-anchors the running counts.
//
// Leaves out: the PWM outputs (TCMPBn and the inverters are stored only), the
// dead zone, DMA requests, the external clock TCLK (not fitted: timers 4 and 5
// with divider 01xx do not count, logged).
//
// Choices: while a manual-update bit is 1 its counter holds TCNTBn and does
// not count (a start written with it is logged); counting starts when the
// bit is written 0 with start 1. Starting
// without a manual update counts on from the counter's value. A count of 0
// (a counter at 0 started, or an auto-reload from TCNTBn = 0) reaches zero
// after one timer clock: the timer then requests on every timer clock
// (logged once). Stopping freezes the count where it is.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/device.h"
#include "devices/down_counter.h"
#include "devices/intc.h"

namespace nerk {

class PwmTimers : public Device {
  public:
    static constexpr uint32_t kBase = 0x01d50000;
    static constexpr int kTimers = 6;

    PwmTimers(Clock& clock, Diagnostics& diag, Intc& intc);

    // The running count of timer n (TCNTOn without a bus access).
    uint32_t count(int n) const;
    bool counting(int n) const;
    // Timer clocks per second of timer n at the current MCLK (0 if none).
    double rate_hz(int n) const;

    // Call when CLKCON's timer bit changes (the counters stop without it).
    void clock_gate_changed() { update(); }

  private:
    struct Timer {
        std::unique_ptr<DownCounter> counter;
        bool zero_logged = false;
        bool finished = false;  // a one-shot that reached 0 (until restarted)
    };

    void on_reset() override;
    void save_inner(StateWriter& out) const override;
    void restore_inner(StateReader& in) override;
    static uint32_t tcntb_offset(int n) { return n < 5 ? 0x0c + 12 * n : 0x48; }
    // TCON fields of timer n.
    static int start_bit(int n);
    bool started(int n) const;
    bool manual_update(int n) const;
    bool auto_reload(int n) const;
    uint32_t mux(int n) const;
    bool external_clock(int n) const;
    uint64_t divisor(int n) const;
    void write_tcon(uint32_t value);
    // Recomputes each timer's divisor and whether it counts.
    void update();
    void expired(int n);
    void load(int n);
    void log_zero_count(int n);

    Intc& intc_;
    std::array<Timer, kTimers> timers_;
};

}  // namespace nerk
