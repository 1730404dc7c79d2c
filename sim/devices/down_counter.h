// A down-counter clocked by MCLK / divisor, computed from the clock's time.
//
// The PWM timers and the watchdog count this way: count() is worked out from
// now when it is read, and only the moment the count reaches 0 is scheduled.
// A change of MCLK or of the divisor re-anchors the count at the current value.
#pragma once

#include <cstdint>
#include <functional>

#include "core/clock.h"

namespace nerk {

class DownCounter {
  public:
    // `reached_zero` runs when a running count reaches 0; the counter is then
    // at 0, still running: the owner reloads it with load() or stops it.
    DownCounter(Clock& clock, std::function<void()> reached_zero);
    DownCounter(const DownCounter&) = delete;
    DownCounter& operator=(const DownCounter&) = delete;

    // Sets the count; a count of 0 reaches zero after one input clock.
    void load(uint32_t count);
    uint32_t count() const;
    // MCLK cycles per input clock (at least 1).
    void set_divisor(uint64_t mclk_cycles);
    uint64_t divisor() const { return divisor_; }
    void set_running(bool running);
    bool running() const { return running_; }
    // When the count reaches 0, kNever if it does not run.
    Picos expiry() const { return timer_.expiry(); }

    // Its count's anchor and its expiry, for a snapshot.
    void save_state(StateWriter& out) const;
    void restore_state(StateReader& in);

  private:
    void anchor(uint32_t count);
    void schedule();

    Clock& clock_;
    ClockTimer timer_;
    std::function<void()> reached_zero_;
    uint32_t start_ = 0;  // the count at anchor_
    Picos anchor_ = 0;
    uint64_t mclk_ = 1;  // MCLK at anchor_
    uint64_t divisor_ = 1;
    bool running_ = false;
};

}  // namespace nerk
