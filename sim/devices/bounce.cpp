#include "devices/bounce.h"

namespace nerk {

void BounceModel::configure(const Settings& settings) {
    ++inputs_;
    settings_ = settings;
    if (settings_.pulses < 0) settings_.pulses = 0;
    state_ = settings_.seed;
}

void BounceModel::set_seed(uint64_t seed) {
    settings_.seed = seed;
    state_ = seed;
}

void BounceModel::save_state(StateWriter& out) const {
    out.put(settings_.enabled);
    out.put(settings_.pulses);
    out.put(settings_.length);
    out.put(settings_.seed);
    out.put(state_);
}

void BounceModel::restore_state(StateReader& in) {
    in.get(settings_.enabled);
    in.get(settings_.pulses);
    in.get(settings_.length);
    in.get(settings_.seed);
    in.get(state_);
    if (settings_.pulses < 0 || settings_.pulses > 1000)
        throw SnapshotError("the snapshot holds a bounce of " + std::to_string(settings_.pulses) +
                            " pulses");
}

std::vector<ContactTransition> BounceModel::edge(bool closing) {
    std::vector<ContactTransition> out{{0, closing}};
    const int transitions = 2 * settings_.pulses;
    if (!settings_.enabled || transitions == 0 || settings_.length < Picos(transitions)) return out;
    // One transition in each equal slot after the first edge, alternating
    // against and back to the final state, so the last one settles it.
    const Picos slot = settings_.length / transitions;
    for (int i = 0; i < transitions; ++i) {
        Picos within = slot > 1 ? 1 + splitmix64(state_) % (slot - 1) : 1;
        bool level = (i % 2 == 0) ? !closing : closing;
        out.push_back({static_cast<Picos>(i) * slot + within, level});
    }
    return out;
}

BouncingContact::BouncingContact(Clock& clock, BounceModel& model,
                                 std::function<void(bool closed)> changed)
    : clock_(clock), model_(model), changed_(std::move(changed)) {}

BouncingContact::~BouncingContact() {
    cancel_pending();
}

void BouncingContact::cancel_pending() {
    for (const Pending& p : pending_) clock_.cancel(p.id);
    pending_.clear();
}

Clock::Action BouncingContact::transition(bool closed, bool last) {
    return [this, closed, last] {
        set_closed(closed);
        if (last) pending_.clear();
    };
}

void BouncingContact::save_state(StateWriter& out) const {
    out.put(held_);
    out.put(closed_);
    std::vector<Pending> live;
    for (const Pending& p : pending_)
        if (clock_.order_of(p.id)) live.push_back(p);
    out.put<uint64_t>(live.size());
    for (const Pending& p : live) {
        out.put(p.when);
        out.put(clock_.order_of(p.id));
        out.put(p.closed);
        out.put(p.last);
    }
}

void BouncingContact::restore_state(StateReader& in) {
    cancel_pending();
    in.get(held_);
    in.get(closed_);
    const uint64_t count = in.get<uint64_t>();
    if (count > 2000) throw SnapshotError("the snapshot holds a bounce of too many transitions");
    for (uint64_t i = 0; i < count; ++i) {
        const Picos when = in.get<Picos>();
        const uint64_t order = in.get<uint64_t>();
        const bool closed = in.get<bool>();
        const bool last = in.get<bool>();
        pending_.push_back(
            {clock_.restore_event(when, order, transition(closed, last)), when, closed, last});
    }
}

void BouncingContact::apply(const std::vector<ContactTransition>& transitions, bool held) {
    cancel_pending();
    held_ = held;
    for (const auto& t : transitions) {
        if (t.offset == 0) {
            set_closed(t.closed);
            continue;
        }
        const bool last = &t == &transitions.back();
        const Picos when = clock_.now() + t.offset;
        pending_.push_back(
            {clock_.schedule_at(when, transition(t.closed, last)), when, t.closed, last});
    }
}

void BouncingContact::set_closed(bool closed) {
    if (closed == closed_) return;
    closed_ = closed;
    if (changed_) changed_(closed_);
}

}  // namespace nerk
