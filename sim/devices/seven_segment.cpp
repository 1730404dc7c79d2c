#include "devices/seven_segment.h"

#include "devices/register_builder.h"

namespace nerk {

SevenSegment::SevenSegment(Clock& clock, Diagnostics& diag)
    : Device("SEGS", kBase, 1, clock, diag) {
    define(Reg(0, "SEGS", 0xff).write_only().byte().mask(0xff).on_write([this](uint32_t v) {
        reg(0) = v & 0xff;
        if (listener_) listener_(static_cast<uint8_t>(v));
    }));
}

}  // namespace nerk
