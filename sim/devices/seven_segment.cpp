#include "devices/seven_segment.h"

#include "devices/register_builder.h"

namespace nerk {

SevenSegment::SevenSegment(Clock& clock, Diagnostics& diag)
    : Device("SEGS", kBase, 1, clock, diag) {
    define(Reg(0, "SEGS", 0xff).write_only().byte().mask(0xff).on_write([this](uint32_t v) {
        write(v);
    }));
}

void SevenSegment::write(uint32_t value) {
    if (selected_ && !selected_()) {
        diag_.once("SEGS/select",
                   "write of " + hex32(value) +
                       " to SEGS while PB6 is not nGCS1 (PCONB bit 6 clear): "
                       "bank 1 is not selected, the latch does not see it (ignored)");
        return;
    }
    reg(0) = value & 0xff;
    if (listener_) listener_(static_cast<uint8_t>(value));
}

}  // namespace nerk
