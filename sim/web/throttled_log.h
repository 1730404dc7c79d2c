// A log line that a hostile client could cause thousands of times a second
// (a flood of inputs, connections that never finish): the first of each
// second is written, the others are counted into the next one written.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace nerk {

class ThrottledLog {
  public:
    using Log = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    void report(const Log& log, const std::string& line, Clock::time_point now = Clock::now()) {
        std::unique_lock lock(mutex_);
        if (written_ && now - last_ < std::chrono::seconds(1)) {
            ++unwritten_;
            return;
        }
        const std::string more =
            unwritten_ ? " (and " + std::to_string(unwritten_) + " more since the last such line)"
                       : "";
        written_ = true;
        last_ = now;
        unwritten_ = 0;
        lock.unlock();
        log(line + more);
    }

  private:
    std::mutex mutex_;
    bool written_ = false;
    Clock::time_point last_;
    uint64_t unwritten_ = 0;
};

}  // namespace nerk
