// The board's 7-segment display: a byte latch at 0x02140000 (bank 1).
//
// Models: a byte written anywhere in the latch's window is latched; a 0 bit
// lights its segment. Leaves out: reads (the latch drives no data bus; they
// give 0, logged). Choices: the latch powers on as 0xff, every segment dark.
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

  private:
    std::function<void(uint8_t)> listener_;
};

}  // namespace nerk
