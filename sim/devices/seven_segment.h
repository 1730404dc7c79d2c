// The board's 7-segment display: a byte latch at 0x02140000 (bank 1).
//
// Models: a byte written to the latch is latched; a 0 bit lights its
// segment. The latch sees a write only while bank 1's chip select reaches it
// (the board wires set_chip_select() to PB6 being nGCS1); a write without it
// is logged and ignored, as the latch never hears it.
// Leaves out: reads (the latch drives no data bus; they give 0, logged).
// Choices: the latch powers on as 0xff, every segment dark.
#pragma once

#include <cstdint>
#include <functional>

#include "core/device.h"

namespace nerk {

class SevenSegment : public Device {
  public:
    static constexpr uint32_t kBase = 0x02140000;

    SevenSegment(Clock& clock, Diagnostics& diag);

    uint8_t value() const { return static_cast<uint8_t>(peek(0)); }
    // Segment `bit` (0..7) lit.
    bool lit(int bit) const { return !(value() >> bit & 1); }
    void on_change(std::function<void(uint8_t)> listener) { listener_ = std::move(listener); }
    // Whether a bus write reaches the latch now; without it, it always does.
    void set_chip_select(std::function<bool()> selected) { selected_ = std::move(selected); }

  private:
    void write(uint32_t value);

    std::function<void(uint8_t)> listener_;
    std::function<bool()> selected_;
};

}  // namespace nerk
