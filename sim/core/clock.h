// The board's one clock: virtual time in picoseconds and an event scheduler.
//
// Everything that happens at a time (a timer expiry, a UART frame, an LCD
// frame, a scripted key press) is an event on this clock. Events at the same
// time run in the order they were scheduled, so a run is deterministic.
// MCLK is kept here too, since the CPU and most devices count in it; devices
// that depend on it subscribe to its changes and re-anchor their counts.
//
// Snapshots: the clock saves its time, MCLK and the place in the order of
// events; each event's owner saves its own events (when, order) and puts them
// back with restore_event(), since only the owner knows what an event does.
// An event keeps its order across a restore; its id is new.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "core/state_stream.h"

namespace nerk {

using Picos = uint64_t;  // virtual time, picoseconds since power-on

constexpr Picos kPicosPerSecond = 1'000'000'000'000ull;
constexpr Picos kNever = UINT64_MAX;

constexpr Picos ms(uint64_t n) {
    return n * 1'000'000'000ull;
}
constexpr Picos us(uint64_t n) {
    return n * 1'000'000ull;
}

class Clock {
  public:
    using EventId = uint64_t;
    using Action = std::function<void()>;

    Picos now() const { return now_; }

    // Schedules `action` at `when` (not before now). Returns an id for cancel().
    EventId schedule_at(Picos when, Action action);
    EventId schedule_in(Picos delay, Action action) {
        return schedule_at(now_ + delay, std::move(action));
    }
    void cancel(EventId id);

    // --- snapshots ---------------------------------------------------------------
    // Where a pending event stands among events at the same time (0: not pending).
    uint64_t order_of(EventId id) const;
    // Time, MCLK (without telling its listeners) and the order's counter.
    void save_state(StateWriter& out) const;
    void restore_state(StateReader& in);
    // A saved event put back at its time and order; returns its new id.
    EventId restore_event(Picos when, uint64_t order, Action action);

    // Time of the earliest pending event, kNever if there is none.
    Picos next_event_time() const { return next_when_; }

    // Runs every event due at or before `t`, in order, each at its own time,
    // and leaves now() at `t`. The core calls this on every device access, so
    // the common case (nothing due) stays inline.
    void advance_to(Picos t) {
        if (next_when_ <= t) run_events_until(t);
        if (t > now_) now_ = t;
    }

    // MCLK, the core and peripheral clock, in Hz.
    uint64_t mclk_hz() const { return mclk_hz_; }
    void set_mclk_hz(uint64_t hz);
    void on_mclk_change(std::function<void()> listener) {
        mclk_listeners_.push_back(std::move(listener));
    }

    // Conversions at the current MCLK (rounded down; exact at 64 MHz and 8 MHz).
    Picos cycles_to_picos(uint64_t cycles) const;
    uint64_t picos_to_cycles(Picos t) const;

  private:
    struct Key {
        Picos when;
        uint64_t order;  // scheduling order, kept by a snapshot
        EventId id;      // unique in this clock's life
        bool operator<(const Key& o) const {
            if (when != o.when) return when < o.when;
            return order != o.order ? order < o.order : id < o.id;
        }
    };
    EventId insert(Key key, Action action);
    void run_events_until(Picos t);
    void note_next_event() { next_when_ = events_.empty() ? kNever : events_.begin()->first.when; }

    Picos now_ = 0;
    Picos next_when_ = kNever;  // events_'s earliest time, kept at hand
    EventId next_id_ = 1;
    uint64_t next_order_ = 1;
    std::map<Key, Action> events_;
    std::map<EventId, Key> key_of_;
    uint64_t mclk_hz_ = 8'000'000;
    std::vector<std::function<void()>> mclk_listeners_;
};

// A one-shot timer on the clock: start() replaces any pending expiry.
class ClockTimer {
  public:
    ClockTimer(Clock& clock, Clock::Action action) : clock_(clock), action_(std::move(action)) {}
    ~ClockTimer() { stop(); }
    ClockTimer(const ClockTimer&) = delete;
    ClockTimer& operator=(const ClockTimer&) = delete;

    void start_at(Picos when);
    void start_in(Picos delay) { start_at(clock_.now() + delay); }
    void stop();
    bool active() const { return id_ != 0; }
    Picos expiry() const { return active() ? when_ : kNever; }

    // Its pending expiry, if any, for a snapshot (the clock's restored first).
    void save_state(StateWriter& out) const;
    void restore_state(StateReader& in);

  private:
    Clock::Action expire();

    Clock& clock_;
    Clock::Action action_;
    Clock::EventId id_ = 0;
    Picos when_ = kNever;
};

}  // namespace nerk
