/*
 * Translates a byte string into a rider's session and back, and expands a session into timed board
 * inputs. decode walks the records through a Reader, adding each wait to a running clock that
 * stamps the next event. encode writes the same records by searching wait_ms and hold_ms for the
 * code that fits, so a change to the record layout in one direction needs its counterpart in the
 * other. No state survives between calls.
 */
#include "explore/session.h"

#include <algorithm>

namespace nerk::explore {

namespace {

// Operation bytes: the low three bits say what (keys take three values of
// eight, as most of what a rider does is keys), the next bits choose.
enum Op : uint8_t { kKey = 0, kTouch = 3, kButton = 4, kConsole = 5, kWait = 6 };

class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    // Running out of bytes is not an error: a record cut after its operation byte 0 becomes key 0
    // held hold_ms(0) = 10 ms.
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  private:
    const uint8_t* data_;
    size_t size_, at_ = 0;
};

// The largest code whose value is at most `limit` (values grow with codes).
template <typename F>
uint8_t code_at_most(F value, uint32_t limit) {
    // Stays 0 when even the smallest value exceeds the limit, so a hold under 10 ms encodes as 10
    // ms.
    uint8_t best = 0;
    // The counter is wider than a byte because a uint8_t would wrap at 255 and never end the loop.
    for (unsigned c = 0; c < 256; ++c)
        if (value(static_cast<uint8_t>(c)) <= limit) best = static_cast<uint8_t>(c);
    return best;
}

uint8_t code_of_hold(uint32_t hold) {
    return code_at_most(hold_ms, hold);
}

}  // namespace

// Must keep rising with the code, and start at 1, for code_at_most and put_waits to work. Code 160
// gives 840 + 1 * 40 = 880 ms.
uint32_t wait_ms(uint8_t w) {
    if (w < 64) return w + 1u;                  // 1..64 ms: the narrow windows
    if (w < 160) return 64 + (w - 63u) * 8;     // to 840 ms
    if (w < 240) return 840 + (w - 159u) * 40;  // to 4 s
    return 4040 + (w - 239u) * 500;             // to 12 s
}

uint32_t hold_ms(uint8_t h) {
    if (h < 128) return 10 + h * 2u;            // 10..264 ms: a tap
    if (h < 224) return 264 + (h - 127u) * 20;  // to 2.2 s
    return 2200 + (h - 223u) * 87;              // to 5 s: auto-repeat, long holds
}

uint32_t Session::end_ms() const {
    uint32_t end = 0;
    for (const RiderEvent& e : events) end = std::max(end, e.at_ms + e.hold_ms);
    return end + kTailMs;
}

Session decode(const uint8_t* data, size_t size) {
    Session s;
    Reader in(data, size);
    if (!in.done()) s.start = (in.next() & 7) == 7 ? StartPoint::PowerOn : StartPoint::Started;
    uint32_t t = 0;
    while (!in.done() && s.events.size() < kMaxEvents) {
        const uint8_t op = in.next();
        RiderEvent e;
        e.at_ms = t;
        bool event = true;
        switch (op & 7) {
            case 0:
            case 1:
            case 2:
                e.kind = RiderEvent::Kind::Key;
                e.key = in.next() & 15;
                e.hold_ms = hold_ms(in.next());
                break;
            case kTouch:
                e.kind = RiderEvent::Kind::Touch;
                e.x = in.next() * 320 / 256;
                e.y = in.next() * 240 / 256;
                e.hold_ms = hold_ms(in.next());
                break;
            case kButton:
                e.kind = RiderEvent::Kind::Button;
                e.button = (op >> 3) & 1 ? Button::Right : Button::Left;
                e.hold_ms = hold_ms(in.next());
                break;
            case kConsole: {
                e.kind = RiderEvent::Kind::Console;
                const int n = 1 + ((op >> 3) & 3);
                for (int i = 0; i < n; ++i) e.bytes += static_cast<char>(in.next());
                break;
            }
            default:
                event = false;
                break;
        }
        // Read for every record, even one that yields no event or is dropped below, so the clock
        // and the byte position stay in step.
        t += wait_ms(in.next());
        if (!event) continue;
        // Time only moves forward, so no later record could fit either. The latest end is 24000 +
        // 4984 (longest hold) + 600 = 29584 ms, within kSessionLimitMs.
        if (e.at_ms > kLastEventMs) break;
        // The same key, pen or button still down: nobody can press it again.
        const bool still_down =
            std::any_of(s.events.begin(), s.events.end(), [&](const RiderEvent& o) {
                // Touches match on kind alone, as there is one pen whatever the pixel. A press at
                // the exact millisecond of the release is accepted.
                return o.kind == e.kind && e.kind != RiderEvent::Kind::Console &&
                       (e.kind != RiderEvent::Kind::Key || o.key == e.key) &&
                       (e.kind != RiderEvent::Kind::Button || o.button == e.button) &&
                       o.at_ms + o.hold_ms > e.at_ms;
            });
        if (!still_down) s.events.push_back(e);
    }
    return s;
}

namespace {

// Waits alone (as many as it takes) of `gap` ms in all, after `first` (the
// wait byte of the record before, if any).
void put_waits(std::vector<uint8_t>& out, uint32_t gap, bool first) {
    // Takes the longest wait that fits each time: 900 ms becomes code 160 (880 ms), then a wait
    // record with code 19 (20 ms). Since code 0 is 1 ms, the gap always reaches exactly 0. A gap
    // of 0 writes nothing, so after an event it must be at least 1 or the record would lack its
    // wait byte.
    while (gap > 0) {
        if (!first) out.push_back(kWait);
        const uint8_t w = code_at_most(wait_ms, gap);
        out.push_back(w);
        gap -= wait_ms(w);
        first = false;
    }
}

}  // namespace

std::vector<uint8_t> encode(const Session& s) {
    std::vector<uint8_t> out;
    out.push_back(s.start == StartPoint::PowerOn ? 7 : 0);
    if (!s.events.empty()) put_waits(out, s.events[0].at_ms, false);
    for (size_t i = 0; i < s.events.size(); ++i) {
        const RiderEvent& e = s.events[i];
        switch (e.kind) {
            case RiderEvent::Kind::Key:
                out.push_back(kKey);
                out.push_back(static_cast<uint8_t>(e.key));
                out.push_back(code_of_hold(e.hold_ms));
                break;
            case RiderEvent::Kind::Touch:
                out.push_back(kTouch);
                // The smallest byte that gives the pixel.
                out.push_back(static_cast<uint8_t>((e.x * 256 + 319) / 320));
                // Rounding up undoes decode's rounding down: y = 100 gives 25839 / 240 = 107, and
                // 107 * 240 / 256 is 100 again.
                out.push_back(static_cast<uint8_t>((e.y * 256 + 239) / 240));
                out.push_back(code_of_hold(e.hold_ms));
                break;
            case RiderEvent::Kind::Button:
                out.push_back(kButton | (e.button == Button::Right ? 8 : 0));
                out.push_back(code_of_hold(e.hold_ms));
                break;
            case RiderEvent::Kind::Console:
                // The length less one goes in bits 3 and 4, so the text must hold 1 to 4 bytes.
                out.push_back(static_cast<uint8_t>(kConsole | ((e.bytes.size() - 1) << 3)));
                for (char c : e.bytes) out.push_back(static_cast<uint8_t>(c));
                break;
        }
        // The gap to the next event.
        put_waits(out, i + 1 < s.events.size() ? s.events[i + 1].at_ms - e.at_ms : 1, true);
    }
    return out;
}

std::vector<InputEvent> input_events(const Session& s, Picos origin) {
    std::vector<InputEvent> out;
    for (const RiderEvent& e : s.events) {
        const Picos at = origin + ms(e.at_ms), release = at + ms(e.hold_ms);
        switch (e.kind) {
            case RiderEvent::Kind::Key:
                out.push_back(InputEvent::key_press(at, e.key));
                out.push_back(InputEvent::key_release(release, e.key));
                break;
            case RiderEvent::Kind::Touch:
                out.push_back(InputEvent::touch_press(at, e.x, e.y));
                out.push_back(InputEvent::touch_release(release));
                break;
            case RiderEvent::Kind::Button:
                out.push_back(InputEvent::button_press(at, e.button));
                out.push_back(InputEvent::button_release(release, e.button));
                break;
            case RiderEvent::Kind::Console:
                out.push_back(InputEvent::uart_input(at, e.bytes));
                break;
        }
    }
    // Overlapping holds leave releases out of order. Stability matters on ties: a key released at
    // 10 ms and pressed again at 10 ms keeps its release first, because the earlier event was
    // pushed first.
    std::stable_sort(out.begin(), out.end(),
                     [](const InputEvent& a, const InputEvent& b) { return a.at < b.at; });
    return out;
}

}  // namespace nerk::explore
