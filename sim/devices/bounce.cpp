#include "devices/bounce.h"

namespace nerk {

void BounceModel::configure(const Settings& settings) {
    settings_ = settings;
    if (settings_.pulses < 0) settings_.pulses = 0;
    state_ = settings_.seed;
}

void BounceModel::set_seed(uint64_t seed) {
    settings_.seed = seed;
    state_ = seed;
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
    for (auto id : pending_) clock_.cancel(id);
    pending_.clear();
}

void BouncingContact::apply(const std::vector<ContactTransition>& transitions, bool held) {
    cancel_pending();
    held_ = held;
    for (const auto& t : transitions) {
        if (t.offset == 0) {
            set_closed(t.closed);
            continue;
        }
        bool level = t.closed;
        bool last = &t == &transitions.back();
        pending_.push_back(clock_.schedule_in(t.offset, [this, level, last] {
            set_closed(level);
            if (last) pending_.clear();
        }));
    }
}

void BouncingContact::set_closed(bool closed) {
    if (closed == closed_) return;
    closed_ = closed;
    if (changed_) changed_(closed_);
}

}  // namespace nerk
