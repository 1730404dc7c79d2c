// How fast the board page's controller may send: a person presses a few
// keys a second, a stuck or hostile page thousands. A token bucket that
// holds `burst` messages and fills at `per_second`.
#pragma once

#include <algorithm>
#include <chrono>

namespace nerk {

class InputRate {
  public:
    using Clock = std::chrono::steady_clock;

    InputRate(double per_second, double burst)
        : per_second_(per_second), burst_(burst), tokens_(burst) {}

    // True if a message sent at `now` is within the rate (and counts it).
    bool admit(Clock::time_point now) {
        if (started_) {
            const double seconds = std::chrono::duration<double>(now - last_).count();
            tokens_ = std::min(burst_, tokens_ + std::max(0.0, seconds) * per_second_);
        }
        started_ = true;
        last_ = now;
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

  private:
    double per_second_, burst_, tokens_;
    bool started_ = false;
    Clock::time_point last_;
};

}  // namespace nerk
