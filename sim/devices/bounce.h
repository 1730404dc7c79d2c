// Contact bounce of the board's mechanical keys and push buttons.
//
// Models: when a contact is pressed it does not close cleanly; it closes,
// opens again for a moment and closes again a few times before it stays
// closed, and it does the same when it is let go. BounceModel produces that
// as a list of (time offset, closed) transitions for one press or one
// release: `pulses` short make-and-break pulses spread over `length`, the
// last transition being the final state. BouncingContact applies such a list
// to one contact on the clock.
//
// Leaves out: contact resistance and the analogue shape of the edges; a
// contact is either closed or open.
//
// Choices: every press and release has exactly `pulses` pulses (so tests can
// count them); the transitions fall one in each of 2 x pulses equal slots of
// `length`, at a pseudo-random point within the slot, from a splitmix64
// generator: the same seed gives the same pulses, press after press. With
// bounce off (or pulses 0, or length 0) a press or release is one clean edge.
// Defaults: 3 pulses within 2 ms, seed 1.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/clock.h"

namespace nerk {

// splitmix64, the board parts' pseudo-random sequence: small, fixed, the same
// on every host. Advances `state` and returns the next number.
inline uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

struct ContactTransition {
    Picos offset = 0;     // after the press or release
    bool closed = false;  // the contact's state from then on
};

class BounceModel {
  public:
    // Inputs given so far (presses, releases, bytes pushed, settings): a
    // debugger's history takes the board again after each.
    uint64_t inputs() const { return inputs_; }
    struct Settings {
        bool enabled = true;
        int pulses = 3;        // make-and-break pulses per press and per release
        Picos length = ms(2);  // time from the first to the last transition, at most
        uint64_t seed = 1;
    };

    BounceModel() = default;
    explicit BounceModel(const Settings& settings) { configure(settings); }

    // Applies new settings and restarts the pseudo-random sequence from the seed.
    void configure(const Settings& settings);
    const Settings& settings() const { return settings_; }
    void set_enabled(bool enabled) { settings_.enabled = enabled; }
    void set_seed(uint64_t seed);

    // The transitions of one press (ending closed) or one release (ending open),
    // the first at offset 0. Each call draws new pulse times from the sequence.
    std::vector<ContactTransition> press() { return edge(true); }
    std::vector<ContactTransition> release() { return edge(false); }

    // Settings and the sequence's place, for a snapshot.
    void save_state(StateWriter& out) const;
    void restore_state(StateReader& in);

  private:
    std::vector<ContactTransition> edge(bool closing);

    Settings settings_;
    uint64_t state_ = 1;
    uint64_t inputs_ = 0;
};

// One contact (a key or a button) whose state follows a BounceModel's
// transitions on the clock. The transition at offset 0 is applied at once; a
// new press or release cancels the rest of a bounce still in progress.
// A press of a held contact, or a release of a free one, changes nothing.
class BouncingContact {
  public:
    BouncingContact(Clock& clock, BounceModel& model, std::function<void(bool closed)> changed);
    ~BouncingContact();
    BouncingContact(const BouncingContact&) = delete;
    BouncingContact& operator=(const BouncingContact&) = delete;

    void press() {
        if (!held_) apply(model_.press(), true);
    }
    void release() {
        if (held_) apply(model_.release(), false);
    }

    bool held() const { return held_; }      // what the user does
    bool closed() const { return closed_; }  // what the contact does, bounce included
    bool bouncing() const { return !pending_.empty(); }

    // What the rider does, the contact's state and the bounce still to come,
    // for a snapshot.
    void save_state(StateWriter& out) const;
    void restore_state(StateReader& in);

  private:
    // A transition still to come: its event and what it does.
    struct Pending {
        Clock::EventId id;
        Picos when;
        bool closed;
        bool last;
    };
    Clock::Action transition(bool closed, bool last);
    void apply(const std::vector<ContactTransition>& transitions, bool held);
    void set_closed(bool closed);
    void cancel_pending();

    Clock& clock_;
    BounceModel& model_;
    std::function<void(bool)> changed_;
    bool held_ = false;
    bool closed_ = false;
    std::vector<Pending> pending_;
};

}  // namespace nerk
