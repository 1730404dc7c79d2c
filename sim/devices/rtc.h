// The S3C44B0X real-time clock (0x01d70000, byte registers).
//
// Models: RTCCON, RTCALM, ALMSEC..ALMYEAR, RTCRST, BCDSEC, BCDMIN, BCDHOUR,
// BCDDAY (day of the month), BCDDATE (day of the week), BCDMON, BCDYEAR,
// TICNT. The clock runs from its own 32.768 kHz crystal whatever MCLK is and
// carries seconds into minutes, hours, days (the day of the week advancing
// with the day of the month, 7 to 1), months (with their lengths; February
// has 29 days when the year is a multiple of 4, 00 included) and years (99 to
// 00). The BCD registers take writes only while RTCCON.RTCEN is 1 (other
// writes are ignored and logged). TICNT bit 7 enables TICK (bit 20), every
// (count + 1) / 128 s from the write. The alarm (RTCALM bit 6 global, bits
// 0..5 sec, min, hour, day, month, year) requests RTC (bit 1) at the second
// the enabled fields match. The registers respond only while CLKCON's RTC
// bit (11) is on; the clock counts on regardless. Nothing runs per tick: the
// time is worked out from now when read, and only the next TICK is scheduled
// (and, while the alarm is on, each second's match).
//
// Leaves out: the round reset (RTCRST, stored and logged), RTCCON's test
// modes CLKSEL, CNTSEL (stored and logged).
//
// Choices: at power-on the clock holds 2000-01-01, a Saturday (BCDDATE 7,
// Sunday being 1), 00:00:00. Writing BCDSEC (or RTCCON with CLKRST) restarts
// the second under way, so a set time lasts a full second. A count of 0 gives
// a TICK every 1/128 s, as the formula says. A BCD register holds its
// value as a number (high digit x 10 + low digit), so a byte that is not valid
// BCD reads back re-encoded; a value past its field's range goes back to the
// start at the next carry (seconds 75 become 0 at the next second). A chip
// reset keeps the calendar: the clock runs on its own supply.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "devices/intc.h"

namespace nerk {

class Rtc : public Device {
  public:
    static constexpr uint32_t kBase = 0x01d70000;
    static constexpr Picos kTickPeriod = kPicosPerSecond / 128;

    // A calendar reading as plain numbers.
    struct Time {
        int sec = 0, min = 0, hour = 0, mday = 1, wday = 7, mon = 1, year = 0;
        bool operator==(const Time&) const = default;
    };

    Rtc(Clock& clock, Diagnostics& diag, Intc& intc);

    // The calendar now (for tools and tests).
    Time time();

    // Adds one second to `t` with every carry.
    static void advance_second(Time& t);
    static int days_in_month(int mon, int year);

  private:
    void on_reset() override;
    void save_inner(StateWriter& out) const override;
    void restore_inner(StateReader& in) override;
    // Brings the calendar up to now.
    void settle();
    uint32_t read_bcd(int field);
    void write_bcd(int field, uint32_t value);
    void write_rtccon(uint32_t value);
    void write_ticnt(uint32_t value);
    void write_rtcalm(uint32_t value);
    void tick();
    void schedule_alarm();
    void check_alarm();
    bool alarm_matches() const;

    Intc& intc_;
    Time now_{};
    Picos second_start_ = 0;  // when the second in now_ began
    ClockTimer tick_timer_;
    ClockTimer alarm_timer_;
};

}  // namespace nerk
