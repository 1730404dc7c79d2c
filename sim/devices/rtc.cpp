#include "devices/rtc.h"

#include "devices/register_builder.h"

namespace nerk {

namespace {
constexpr uint32_t kRtccon = 0x40, kRtcalm = 0x50, kRtcrst = 0x6c, kBcdBase = 0x70, kTicnt = 0x8c;
constexpr uint32_t kRtcen = 1, kClksel = 2, kCntsel = 4, kClkrst = 8;
constexpr uint32_t kTickEnable = 0x80;
constexpr uint32_t kAlarmEnable = 1u << 6;
enum Field { kSec, kMin, kHour, kMday, kWday, kMon, kYear, kFields };
constexpr const char* kBcdNames[kFields] = {"BCDSEC",  "BCDMIN", "BCDHOUR", "BCDDAY",
                                            "BCDDATE", "BCDMON", "BCDYEAR"};
constexpr uint32_t kBcdMasks[kFields] = {0x7f, 0x7f, 0x3f, 0x3f, 0x07, 0x1f, 0xff};
// The alarm registers, in field order (no day of the week), with RTCALM's bit of each.
constexpr uint32_t kAlarmOffsets[] = {0x54, 0x58, 0x5c, 0x60, 0x64, 0x68};
constexpr const char* kAlarmNames[] = {"ALMSEC", "ALMMIN", "ALMHOUR",
                                       "ALMDAY", "ALMMON", "ALMYEAR"};
constexpr Field kAlarmFields[] = {kSec, kMin, kHour, kMday, kMon, kYear};
constexpr uint32_t kAlarmMasks[] = {0x7f, 0x7f, 0x3f, 0x3f, 0x1f, 0xff};

uint32_t to_bcd(int v) {
    return static_cast<uint32_t>(v / 10 * 16 + v % 10);
}
int from_bcd(uint32_t r) {
    return static_cast<int>((r >> 4) * 10 + (r & 0xf));
}

int& field_of(Rtc::Time& t, int field) {
    int* fields[kFields] = {&t.sec, &t.min, &t.hour, &t.mday, &t.wday, &t.mon, &t.year};
    return *fields[field];
}
}  // namespace

Rtc::Rtc(Clock& clock, Diagnostics& diag, Intc& intc)
    : Device("RTC", kBase, 0x90, clock, diag),
      intc_(intc),
      tick_timer_(clock, [this] { tick(); }),
      alarm_timer_(clock, [this] { check_alarm(); }) {
    define(Reg(kRtccon, "RTCCON", 0).byte().mask(0xf).on_write([this](uint32_t v) {
        write_rtccon(v);
    }));
    define(Reg(kRtcalm, "RTCALM", 0).byte().mask(0x7f).on_write([this](uint32_t v) {
        write_rtcalm(v);
    }));
    for (int i = 0; i < 6; ++i)
        define(Reg(kAlarmOffsets[i], kAlarmNames[i], 0).byte().mask(kAlarmMasks[i]));
    define(Reg(kRtcrst, "RTCRST", 0).byte().mask(0xf).on_write([this](uint32_t v) {
        if (v & 8) diag_.once("RTCRST", "RTCRST round reset is not modelled");
        reg(kRtcrst) = v & 0xf;
    }));
    for (int f = 0; f < kFields; ++f)
        define(Reg(kBcdBase + 4 * f, kBcdNames[f], 0)
                   .byte()
                   .mask(kBcdMasks[f])
                   .on_read([this, f] { return read_bcd(f); })
                   .on_write([this, f](uint32_t v) { write_bcd(f, v); }));
    define(Reg(kTicnt, "TICNT", 0).byte().on_write([this](uint32_t v) { write_ticnt(v); }));
    // Power-on: 2000-01-01, a Saturday, 00:00:00 (the Time defaults).
    second_start_ = clock_.now();
}

// Snapshot: beside the registers, the calendar, when its second began, and
// the tick's and the alarm's next events.
void Rtc::save_inner(StateWriter& out) const {
    out.put(now_);
    out.put(second_start_);
    tick_timer_.save_state(out);
    alarm_timer_.save_state(out);
}

void Rtc::restore_inner(StateReader& in) {
    in.get(now_);
    in.get(second_start_);
    tick_timer_.restore_state(in);
    alarm_timer_.restore_state(in);
}

void Rtc::on_reset() {
    // The calendar runs on through a chip reset; the control registers start again.
    settle();
    tick_timer_.stop();
    alarm_timer_.stop();
}

int Rtc::days_in_month(int mon, int year) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mon == 2 && year % 4 == 0) return 29;
    return mon >= 1 && mon <= 12 ? kDays[mon - 1] : 31;
}

namespace {
void advance_day(Rtc::Time& t) {
    t.wday = t.wday >= 7 ? 1 : t.wday + 1;
    if (++t.mday <= Rtc::days_in_month(t.mon, t.year)) return;
    t.mday = 1;
    if (++t.mon <= 12) return;
    t.mon = 1;
    t.year = t.year >= 99 ? 0 : t.year + 1;
}
}  // namespace

void Rtc::advance_second(Time& t) {
    if (++t.sec < 60) return;
    t.sec = 0;
    if (++t.min < 60) return;
    t.min = 0;
    if (++t.hour < 24) return;
    t.hour = 0;
    advance_day(t);
}

void Rtc::settle() {
    Picos now = clock_.now();
    if (now < second_start_ + kPicosPerSecond) return;
    uint64_t seconds = (now - second_start_) / kPicosPerSecond;
    second_start_ += seconds * kPicosPerSecond;
    constexpr uint64_t kDay = 86400;
    // Second by second up to a midnight with a day or more to go, then whole days.
    auto at_midnight = [this] { return now_.sec == 0 && now_.min == 0 && now_.hour == 0; };
    while (seconds > 0 && !(seconds >= kDay && at_midnight())) {
        advance_second(now_);
        --seconds;
    }
    for (; seconds >= kDay; seconds -= kDay) advance_day(now_);
    for (; seconds > 0; --seconds) advance_second(now_);
}

Rtc::Time Rtc::time() {
    settle();
    return now_;
}

uint32_t Rtc::read_bcd(int field) {
    settle();
    return to_bcd(field_of(now_, field)) & kBcdMasks[field];
}

void Rtc::write_bcd(int field, uint32_t value) {
    if (!(peek(kRtccon) & kRtcen)) {
        diag_.once(kBcdNames[field], std::string("write of ") + hex32(value) + " to " +
                                         kBcdNames[field] + " with RTCCON.RTCEN off (ignored)");
        return;
    }
    settle();
    field_of(now_, field) = from_bcd(value & kBcdMasks[field]);
    if (field == kSec) {
        second_start_ = clock_.now();
        schedule_alarm();
    }
}

void Rtc::write_rtccon(uint32_t value) {
    reg(kRtccon) = value & 0xf;
    if (value & (kClksel | kCntsel))
        diag_.once("RTCCON/test", "RTCCON CLKSEL/CNTSEL test modes are not modelled");
    if (value & kClkrst) {
        settle();
        second_start_ = clock_.now();
        schedule_alarm();
    }
}

void Rtc::write_ticnt(uint32_t value) {
    reg(kTicnt) = value & 0xff;
    if (value & kTickEnable)
        tick_timer_.start_in(((value & 0x7f) + 1) * kTickPeriod);
    else
        tick_timer_.stop();
}

void Rtc::tick() {
    intc_.request(Intc::kTick);
    uint32_t ticnt = peek(kTicnt);
    tick_timer_.start_in(((ticnt & 0x7f) + 1) * kTickPeriod);
}

void Rtc::write_rtcalm(uint32_t value) {
    reg(kRtcalm) = value & 0x7f;
    schedule_alarm();
}

// While the alarm is on, each second is checked as it begins.
void Rtc::schedule_alarm() {
    if (!(peek(kRtcalm) & kAlarmEnable)) {
        alarm_timer_.stop();
        return;
    }
    settle();
    alarm_timer_.start_at(second_start_ + kPicosPerSecond);
}

void Rtc::check_alarm() {
    settle();
    if (alarm_matches()) intc_.request(Intc::kRtc);
    schedule_alarm();
}

bool Rtc::alarm_matches() const {
    uint32_t enables = peek(kRtcalm);
    Time t = now_;
    for (int i = 0; i < 6; ++i)
        if ((enables >> i & 1) && field_of(t, kAlarmFields[i]) != from_bcd(peek(kAlarmOffsets[i])))
            return false;
    return (enables & 0x3f) != 0;
}

}  // namespace nerk
