// The S3C44B0X watchdog timer (0x01d30000): WTCON, WTDAT, WTCNT.
//
// Models: while enabled (WTCON bit 5) WTCNT counts down at MCLK / (prescaler
// + 1) / (16, 32, 64 or 128); when it reaches 0 it requests WDT (bit 15) if
// the interrupt is enabled (bit 2), asks for a chip reset if the reset is
// enabled (bit 0, logged) and reloads from WTDAT. The count is computed from
// the clock when read; only the time-out is scheduled.
//
// Leaves out: nothing the firmware can see.
//
// Choices: a count of 0 (WTCNT or WTDAT written 0) times out after one
// watchdog clock. An MCLK or WTCON change re-anchors the count (the fraction
// of the clock period in progress is dropped).
#pragma once

#include <functional>

#include "core/device.h"
#include "devices/down_counter.h"
#include "devices/intc.h"

namespace nerk {

class Watchdog : public Device {
  public:
    static constexpr uint32_t kBase = 0x01d30000;

    Watchdog(Clock& clock, Diagnostics& diag, Intc& intc);

    // Hears a time-out with the reset enabled (the board resets the chip).
    void on_reset_request(std::function<void()> listener) { reset_listener_ = std::move(listener); }

  private:
    void on_reset() override;
    void save_inner(StateWriter& out) const override;
    void restore_inner(StateReader& in) override;
    void configure();
    void expired();

    Intc& intc_;
    DownCounter counter_;
    std::function<void()> reset_listener_;
};

}  // namespace nerk
