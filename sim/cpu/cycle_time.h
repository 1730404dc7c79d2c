// A core's cycles as the clock's picoseconds, at the MCLK of the moment. The
// period is kept in whole picoseconds when it is one (64 MHz, 8 MHz, ...);
// otherwise each conversion carries its remainder to the next, so that no
// time is lost however the cycles are cut up.
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace nerk {

class CycleTime {
  public:
    // A new MCLK: the cycles already on the clock were converted at the old one.
    void set_hz(uint64_t hz) {
        hz_ = hz;
        per_cycle_ = kPicosPerSecond % hz == 0 ? kPicosPerSecond / hz : 0;
        remainder_ = 0;
    }
    uint64_t hz() const { return hz_; }
    // The part of a picosecond carried into the next conversion (a snapshot's).
    uint64_t remainder() const { return remainder_; }
    void set_remainder(uint64_t remainder) { remainder_ = hz_ ? remainder % hz_ : 0; }

    // The picoseconds of `cycles` run since the last conversion, which this
    // one becomes.
    Picos advance(uint64_t cycles) {
        if (per_cycle_) return cycles * per_cycle_;
        const unsigned __int128 num = sum(cycles);
        remainder_ = static_cast<uint64_t>(num % hz_);
        return static_cast<Picos>(num / hz_);
    }
    // The same without converting them.
    Picos peek(uint64_t cycles) const {
        return per_cycle_ ? cycles * per_cycle_ : static_cast<Picos>(sum(cycles) / hz_);
    }
    // The cycles that take at least `picos`.
    uint64_t cycles_for(Picos picos) const {
        if (per_cycle_) return (picos + per_cycle_ - 1) / per_cycle_;
        const unsigned __int128 num = static_cast<unsigned __int128>(picos) * hz_;
        return static_cast<uint64_t>((num + kPicosPerSecond - 1) / kPicosPerSecond);
    }

  private:
    unsigned __int128 sum(uint64_t cycles) const {
        return static_cast<unsigned __int128>(cycles) * kPicosPerSecond + remainder_;
    }

    uint64_t hz_ = 0, per_cycle_ = 0, remainder_ = 0;
};

}  // namespace nerk
