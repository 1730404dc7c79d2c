// A rider's session as the explorer decodes it from any string of bytes:
// presses with their holds (keys, touches, push buttons), bytes on the
// console, at whole milliseconds from the start point, overlapping or not.
// Every byte string decodes into a valid session (an event that cannot
// happen, a key pressed again while it is still down, is left out), and a
// session encodes back into bytes that decode into the same session.
//
// The byte form: a first byte choosing the start point (the low three bits
// all set: power-on; anything else: the started trip computer), then
// records of an operation byte, its parameters and one byte of wait to the
// next record; missing bytes read as zero. Waits run from 1 ms to 12 s with
// the fine steps first, holds from 10 ms to 5 s; events start within 24 s
// and the session ends 600 ms after the last release (time for a page
// change or a key to take effect), so it lasts at most 30 s of virtual time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "scenario/input_events.h"

namespace nerk::explore {

constexpr uint32_t kLastEventMs = 24000;
constexpr uint32_t kTailMs = 600;
constexpr uint32_t kSessionLimitMs = 30000;
constexpr size_t kMaxEvents = 48;

enum class StartPoint : uint8_t { Started, PowerOn };

struct RiderEvent {
    enum class Kind : uint8_t { Key, Touch, Button, Console };
    Kind kind = Kind::Key;
    uint32_t at_ms = 0;    // from the start point
    uint32_t hold_ms = 0;  // Key, Touch, Button
    int key = 0;           // Key: 0..15
    int x = 0, y = 0;      // Touch: screen pixel
    Button button = Button::Left;
    std::string bytes;  // Console: 1 to 4 bytes

    bool operator==(const RiderEvent&) const = default;
};

struct Session {
    StartPoint start = StartPoint::Started;
    std::vector<RiderEvent> events;  // by time, 1 ms apart at least

    // Where the session ends: kTailMs after its last release.
    uint32_t end_ms() const;
    bool operator==(const Session&) const = default;
};

Session decode(const uint8_t* data, size_t size);
std::vector<uint8_t> encode(const Session& session);

// The session as the board's input events, presses and releases in time
// order, `origin` being the start point's time.
std::vector<InputEvent> input_events(const Session& session, Picos origin);

// The waits and holds the byte form can give (for the tests).
uint32_t wait_ms(uint8_t code);
uint32_t hold_ms(uint8_t code);

}  // namespace nerk::explore
