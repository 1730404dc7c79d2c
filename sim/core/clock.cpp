#include "core/clock.h"

namespace nerk {

Clock::EventId Clock::schedule_at(Picos when, Action action) {
    if (when < now_) when = now_;
    EventId id = next_id_++;
    events_.emplace(Key{when, id}, std::move(action));
    when_of_.emplace(id, when);
    if (when < next_when_) next_when_ = when;
    return id;
}

void Clock::cancel(EventId id) {
    auto it = when_of_.find(id);
    if (it == when_of_.end()) return;
    events_.erase(Key{it->second, id});
    when_of_.erase(it);
    note_next_event();
}

void Clock::run_events_until(Picos t) {
    while (!events_.empty() && events_.begin()->first.when <= t) {
        auto it = events_.begin();
        Key key = it->first;
        Action action = std::move(it->second);
        events_.erase(it);
        when_of_.erase(key.seq);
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
    id_ = clock_.schedule_at(when, [this] {
        id_ = 0;
        when_ = kNever;
        action_();
    });
}

void ClockTimer::stop() {
    if (id_ != 0) clock_.cancel(id_);
    id_ = 0;
    when_ = kNever;
}

}  // namespace nerk
