#include "core/clock.h"

#include <algorithm>

namespace nerk {

Clock::EventId Clock::schedule_at(Picos when, Action action) {
    return insert(Key{std::max(when, now_), next_order_++, next_id_++}, std::move(action));
}

Clock::EventId Clock::insert(Key key, Action action) {
    events_.emplace(key, std::move(action));
    key_of_.emplace(key.id, key);
    if (key.when < next_when_) next_when_ = key.when;
    return key.id;
}

void Clock::cancel(EventId id) {
    auto it = key_of_.find(id);
    if (it == key_of_.end()) return;
    events_.erase(it->second);
    key_of_.erase(it);
    note_next_event();
}

uint64_t Clock::order_of(EventId id) const {
    auto it = key_of_.find(id);
    return it == key_of_.end() ? 0 : it->second.order;
}

void Clock::save_state(StateWriter& out) const {
    out.section("clock");
    out.put(now_);
    out.put(mclk_hz_);
    out.put(next_order_);
}

void Clock::restore_state(StateReader& in) {
    in.section("clock");
    const Picos now = in.get<Picos>();
    const uint64_t hz = in.get<uint64_t>();
    const uint64_t next_order = in.get<uint64_t>();
    if (hz == 0) throw SnapshotError("the snapshot's MCLK is 0 Hz");
    now_ = now;
    mclk_hz_ = hz;
    next_order_ = next_order;
}

Clock::EventId Clock::restore_event(Picos when, uint64_t order, Action action) {
    if (when < now_ || order == 0 || order >= next_order_)
        throw SnapshotError("the snapshot holds an event out of time or order");
    return insert(Key{when, order, next_id_++}, std::move(action));
}

void Clock::run_events_until(Picos t) {
    while (!events_.empty() && events_.begin()->first.when <= t) {
        auto it = events_.begin();
        Key key = it->first;
        Action action = std::move(it->second);
        events_.erase(it);
        key_of_.erase(key.id);
        note_next_event();
        if (key.when > now_) now_ = key.when;
        action();
    }
}

void Clock::set_mclk_hz(uint64_t hz) {
    if (hz == 0 || hz == mclk_hz_) return;
    mclk_hz_ = hz;
    for (auto& listener : mclk_listeners_) listener();
}

Picos Clock::cycles_to_picos(uint64_t cycles) const {
    return static_cast<Picos>(static_cast<unsigned __int128>(cycles) * kPicosPerSecond / mclk_hz_);
}

uint64_t Clock::picos_to_cycles(Picos t) const {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(t) * mclk_hz_ / kPicosPerSecond);
}

void ClockTimer::start_at(Picos when) {
    stop();
    when_ = when;
    id_ = clock_.schedule_at(when, expire());
}

Clock::Action ClockTimer::expire() {
    return [this] {
        id_ = 0;
        when_ = kNever;
        action_();
    };
}

void ClockTimer::save_state(StateWriter& out) const {
    out.put(when_);
    out.put(clock_.order_of(id_));
}

void ClockTimer::restore_state(StateReader& in) {
    stop();
    const Picos when = in.get<Picos>();
    const uint64_t order = in.get<uint64_t>();
    if (order == 0) return;
    id_ = clock_.restore_event(when, order, expire());
    when_ = when;
}

void ClockTimer::stop() {
    if (id_ != 0) clock_.cancel(id_);
    id_ = 0;
    when_ = kNever;
}

}  // namespace nerk
