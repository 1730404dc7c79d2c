// Shared set-up of the on-chip block tests: a clock, the log, the interrupt
// controller, and short forms of bus accesses and of letting time pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "core/clock.h"
#include "core/device.h"
#include "core/diagnostics.h"
#include "devices/intc.h"

namespace nerk::testing {

class ChipTest : public ::testing::Test {
  protected:
    ChipTest() { clock.set_mclk_hz(64'000'000); }

    static uint32_t rd(Device& d, uint32_t offset, unsigned size = 4) {
        return d.bus_read(offset, size);
    }
    static void wr(Device& d, uint32_t offset, uint32_t value, unsigned size = 4) {
        d.bus_write(offset, size, value);
    }
    void run_for(Picos t) { clock.advance_to(clock.now() + t); }
    void run_to(Picos t) { clock.advance_to(t); }
    bool pending(int bit) const { return intc.pending() >> bit & 1; }
    // Clears a source's pending bit as a handler does.
    void acknowledge(int bit) { wr(intc, 0x24, 1u << bit); }

    Clock clock;
    Diagnostics diag;
    Intc intc{clock, diag};
};

}  // namespace nerk::testing
