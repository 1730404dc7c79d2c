#include "devices/down_counter.h"

namespace nerk {

namespace {
using u128 = unsigned __int128;
}

DownCounter::DownCounter(Clock& clock, std::function<void()> reached_zero)
    : clock_(clock),
      timer_(clock,
             [this] {
                 anchor(0);
                 reached_zero_();
             }),
      reached_zero_(std::move(reached_zero)) {
    mclk_ = clock_.mclk_hz();
    clock_.on_mclk_change([this] { anchor(count()); });
}

void DownCounter::save_state(StateWriter& out) const {
    out.put(start_);
    out.put(anchor_);
    out.put(mclk_);
    out.put(divisor_);
    out.put(running_);
    timer_.save_state(out);
}

void DownCounter::restore_state(StateReader& in) {
    in.get(start_);
    in.get(anchor_);
    in.get(mclk_);
    in.get(divisor_);
    in.get(running_);
    if (mclk_ == 0 || divisor_ == 0) throw SnapshotError("the snapshot holds a counter of no rate");
    timer_.restore_state(in);
}

uint32_t DownCounter::count() const {
    if (!running_) return start_;
    u128 elapsed = clock_.now() - anchor_;
    u128 clocks = elapsed * mclk_ / (u128(kPicosPerSecond) * divisor_);
    return clocks >= start_ ? 0 : start_ - static_cast<uint32_t>(clocks);
}

void DownCounter::load(uint32_t count) {
    anchor(count);
}

void DownCounter::set_divisor(uint64_t mclk_cycles) {
    if (mclk_cycles == 0) mclk_cycles = 1;
    if (mclk_cycles == divisor_) return;
    uint32_t now_count = count();
    divisor_ = mclk_cycles;
    anchor(now_count);
}

void DownCounter::set_running(bool running) {
    if (running == running_) return;
    uint32_t now_count = count();
    running_ = running;
    anchor(now_count);
}

void DownCounter::anchor(uint32_t count) {
    start_ = count;
    anchor_ = clock_.now();
    mclk_ = clock_.mclk_hz();
    schedule();
}

void DownCounter::schedule() {
    if (!running_) {
        timer_.stop();
        return;
    }
    // The first moment the count reads 0 (rounded up to a whole picosecond).
    u128 clocks = start_ == 0 ? 1 : start_;
    u128 scaled = clocks * divisor_ * kPicosPerSecond;
    Picos delay = static_cast<Picos>((scaled + mclk_ - 1) / mclk_);
    timer_.start_at(anchor_ + delay);
}

}  // namespace nerk
