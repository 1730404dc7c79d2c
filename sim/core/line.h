// A wire between two parts of the board: a level, and listeners that hear
// every change of it. Devices raise and lower lines; the board connects them.
#pragma once

#include <functional>
#include <vector>

namespace nerk {

class Line {
  public:
    explicit Line(bool initial = false) : level_(initial) {}
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    bool level() const { return level_; }
    void set(bool level) {
        if (level == level_) return;
        level_ = level;
        for (auto& l : listeners_) l(level_);
    }
    void on_change(std::function<void(bool)> listener) {
        listeners_.push_back(std::move(listener));
    }

  private:
    bool level_;
    std::vector<std::function<void(bool)>> listeners_;
};

}  // namespace nerk
