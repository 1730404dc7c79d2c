// The S3C44B0X clock and power block (0x01d80000): PLLCON, CLKCON, CLKSLOW, LOCKTIME.
//
// Models: MCLK from the PLL, (MDIV + 8) x Fin / ((PDIV + 2) x 2^SDIV) with
// Fin = 8 MHz, or in slow mode (CLKSLOW bit 4) Fin / (2 x SLOW_VAL), Fin when
// SLOW_VAL is 0; every change goes to Clock::set_mclk_hz(). CLKCON's enable
// bits gate the blocks (block_enabled(), gate()); writing IDLE raises idle()
// until leave_idle().
//
// Leaves out: the PLL lock time (LOCKTIME is kept, MCLK changes at once),
// SL_IDLE, the stop mode's wake-up sources (STOP is treated as IDLE, logged).
//
// Choices: PLLCON resets to 0x00021 (MDIV 0, PDIV 2, SDIV 1), which gives
// 8 MHz, the clock the boot monitor runs at and the firmware assumes before it
// programs the PLL. PLL_OFF outside slow mode is logged and leaves MCLK at the
// slow clock. A PLL output above the chip's 75 MHz is logged and used.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.h"
#include "core/line.h"

namespace nerk {

class ClockPower : public Device {
  public:
    static constexpr uint32_t kBase = 0x01d80000;
    static constexpr uint64_t kFinHz = 8'000'000;
    // CLKCON bits.
    static constexpr int kStop = 0, kSlIdle = 1, kIdle = 2;
    static constexpr int kTimer = 3, kZdma = 4, kSio = 5, kLcd = 6, kBdma = 7, kUart0 = 8,
                         kUart1 = 9, kGpio = 10, kRtc = 11, kAdc = 12, kIic = 13, kIis = 14;

    ClockPower(Clock& clock, Diagnostics& diag);

    // Whether CLKCON's enable bit `clkcon_bit` is on.
    bool block_enabled(int clkcon_bit) const;
    // Gates `device` by CLKCON bit `clkcon_bit`; `changed` (optional) hears every
    // change of that bit, for blocks that stop counting without their clock.
    void gate(Device& device, int clkcon_bit, std::function<void()> changed = {});
    // Hears every CLKCON write that changes bits (the bits that changed).
    void on_clkcon_change(std::function<void(uint32_t changed_bits)> listener);

    // High from a write of IDLE (or STOP) until leave_idle().
    Line& idle() { return idle_; }
    // The core glue calls this when an interrupt request arrives.
    void leave_idle();

    // The MCLK that PLLCON and CLKSLOW give now.
    uint64_t mclk_hz() const;

  private:
    void on_reset() override;
    void save_inner(StateWriter& out) const override;
    void restore_inner(StateReader& in) override;
    void write_clkcon(uint32_t value);
    void update();

    Line idle_;
    std::vector<std::function<void(uint32_t)>> clkcon_listeners_;
};

}  // namespace nerk
