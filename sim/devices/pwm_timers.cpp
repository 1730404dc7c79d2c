#include "devices/pwm_timers.h"

#include "devices/register_builder.h"

namespace nerk {

namespace {
constexpr uint32_t kTcfg0 = 0x00, kTcfg1 = 0x04, kTcon = 0x08;
constexpr uint32_t kTcntb5 = 0x48, kTcnto5 = 0x4c;
constexpr const char* kTcntbNames[] = {"TCNTB0", "TCNTB1", "TCNTB2", "TCNTB3", "TCNTB4", "TCNTB5"};
constexpr const char* kTcmpbNames[] = {"TCMPB0", "TCMPB1", "TCMPB2", "TCMPB3", "TCMPB4"};
constexpr const char* kTcntoNames[] = {"TCNTO0", "TCNTO1", "TCNTO2", "TCNTO3", "TCNTO4", "TCNTO5"};
}  // namespace

PwmTimers::PwmTimers(Clock& clock, Diagnostics& diag, Intc& intc)
    : Device("TIMERS", kBase, 0x50, clock, diag), intc_(intc) {
    for (int n = 0; n < kTimers; ++n)
        timers_[n].counter = std::make_unique<DownCounter>(clock, [this, n] { expired(n); });
    auto store_and_update = [this](uint32_t offset) {
        return [this, offset](uint32_t v) {
            reg(offset) = v;
            update();
        };
    };
    define(Reg(kTcfg0, "TCFG0", 0).on_write(store_and_update(kTcfg0)));
    define(Reg(kTcfg1, "TCFG1", 0).mask(0x0fffffff).on_write([this](uint32_t v) {
        if (v >> 24 & 0xf)
            diag_.once("TCFG1/DMA", "TCFG1 asks for timer DMA requests (not modelled)");
        reg(kTcfg1) = v & 0x0fffffff;
        update();
    }));
    define(Reg(kTcon, "TCON", 0).mask(0x07ffff1f).on_write([this](uint32_t v) { write_tcon(v); }));
    for (int n = 0; n < kTimers; ++n) {
        uint32_t base = tcntb_offset(n);
        define(Reg(base, kTcntbNames[n], 0).mask(0xffff).on_write([this, n, base](uint32_t v) {
            reg(base) = v & 0xffff;
            if (manual_update(n)) load(n);  // a held counter follows its buffer
        }));
        if (n < 5) define(Reg(base + 4, kTcmpbNames[n], 0).mask(0xffff));
        uint32_t tcnto = n < 5 ? base + 8 : kTcnto5;
        define(Reg(tcnto, kTcntoNames[n], 0).read_only().on_read([this, n] { return count(n); }));
    }
}

// Snapshot: beside the registers, each timer's count and expiry and whether
// a one-shot has run out.
void PwmTimers::save_inner(StateWriter& out) const {
    for (const Timer& t : timers_) {
        t.counter->save_state(out);
        out.put(t.zero_logged);
        out.put(t.finished);
    }
}

void PwmTimers::restore_inner(StateReader& in) {
    for (Timer& t : timers_) {
        t.counter->restore_state(in);
        in.get(t.zero_logged);
        in.get(t.finished);
    }
}

void PwmTimers::on_reset() {
    for (auto& t : timers_) {
        t.counter->set_running(false);
        t.counter->load(0);
        t.zero_logged = false;
        t.finished = false;
    }
    update();
}

int PwmTimers::start_bit(int n) {
    return n == 0 ? 0 : 4 + 4 * n;
}
bool PwmTimers::started(int n) const {
    return peek(kTcon) >> start_bit(n) & 1;
}
bool PwmTimers::manual_update(int n) const {
    return peek(kTcon) >> (start_bit(n) + 1) & 1;
}
bool PwmTimers::auto_reload(int n) const {
    // Timer 5 has no output inverter: its auto-reload bit follows manual update.
    return peek(kTcon) >> (start_bit(n) + (n == 5 ? 2 : 3)) & 1;
}

uint32_t PwmTimers::mux(int n) const {
    return peek(kTcfg1) >> (4 * n) & 0xf;
}

bool PwmTimers::external_clock(int n) const {
    return n >= 4 && mux(n) >= 4;
}

uint64_t PwmTimers::divisor(int n) const {
    uint64_t prescaler = peek(kTcfg0) >> (8 * (n / 2)) & 0xff;
    uint32_t m = mux(n);
    uint64_t divider = m >= 4 ? 32 : 2u << m;
    return (prescaler + 1) * divider;
}

uint32_t PwmTimers::count(int n) const {
    return timers_[n].counter->count();
}

bool PwmTimers::counting(int n) const {
    return timers_[n].counter->running();
}

double PwmTimers::rate_hz(int n) const {
    if (external_clock(n)) return 0;
    return static_cast<double>(clock_.mclk_hz()) / static_cast<double>(divisor(n));
}

void PwmTimers::write_tcon(uint32_t value) {
    uint32_t old = reg(kTcon);
    reg(kTcon) = value & 0x07ffff1f;
    // A new start (0 to 1) or a manual update lets a finished one-shot count again.
    for (int n = 0; n < kTimers; ++n)
        if ((~old & value) >> start_bit(n) & 1) timers_[n].finished = false;
    if (value & (1u << 4)) diag_.once("TCON/deadzone", "TCON dead zone is not modelled");
    for (int n = 0; n < kTimers; ++n) {
        if (!manual_update(n)) continue;
        load(n);
        if (started(n))
            diag_.once("TCON/update" + std::to_string(n),
                       "TCON starts timer " + std::to_string(n) +
                           " with its manual-update bit still set: it holds " + kTcntbNames[n] +
                           " and does not count until a TCON write clears the bit");
    }
    update();
}

void PwmTimers::load(int n) {
    timers_[n].finished = false;
    timers_[n].counter->load(peek(tcntb_offset(n)));
}

void PwmTimers::update() {
    for (int n = 0; n < kTimers; ++n) {
        DownCounter& counter = *timers_[n].counter;
        counter.set_divisor(divisor(n));
        bool run = started(n) && !manual_update(n) && !timers_[n].finished && clocked() &&
                   !external_clock(n);
        if (started(n) && !manual_update(n) && external_clock(n))
            diag_.once(
                "TCFG1/TCLK" + std::to_string(n),
                "timer " + std::to_string(n) +
                    " set to the external clock TCLK, which is not fitted: it does not count");
        if (run && !counter.running() && counter.count() == 0) log_zero_count(n);
        counter.set_running(run);
    }
}

void PwmTimers::log_zero_count(int n) {
    if (timers_[n].zero_logged) return;
    timers_[n].zero_logged = true;
    diag_.once(kTcntbNames[n], "timer " + std::to_string(n) +
                                   " runs with a count of 0: it requests on every timer clock");
}

void PwmTimers::expired(int n) {
    intc_.request(Intc::kTimer0 - n);
    if (auto_reload(n)) {
        if (peek(tcntb_offset(n)) == 0) log_zero_count(n);
        load(n);
    } else {
        timers_[n].finished = true;
        timers_[n].counter->set_running(false);
    }
}

}  // namespace nerk
