#include "devices/watchdog.h"

#include "devices/register_builder.h"

namespace nerk {

namespace {
constexpr uint32_t kWtcon = 0x0, kWtdat = 0x4, kWtcnt = 0x8;
constexpr uint32_t kResetEnable = 1u << 0, kInterruptEnable = 1u << 2, kEnable = 1u << 5;
}  // namespace

Watchdog::Watchdog(Clock& clock, Diagnostics& diag, Intc& intc)
    : Device("WDT", kBase, 0xc, clock, diag), intc_(intc), counter_(clock, [this] { expired(); }) {
    define(Reg(kWtcon, "WTCON", 0x8021).mask(0xff3d).on_write([this](uint32_t v) {
        reg(kWtcon) = v & 0xff3d;
        configure();
    }));
    define(Reg(kWtdat, "WTDAT", 0x8000).mask(0xffff));
    define(Reg(kWtcnt, "WTCNT", 0x8000)
               .mask(0xffff)
               .on_read([this] { return counter_.count(); })
               .on_write([this](uint32_t v) { counter_.load(v & 0xffff); }));
}

// Snapshot: beside the registers, the count and its expiry.
void Watchdog::save_inner(StateWriter& out) const {
    counter_.save_state(out);
}

void Watchdog::restore_inner(StateReader& in) {
    counter_.restore_state(in);
}

void Watchdog::on_reset() {
    counter_.set_running(false);
    counter_.load(peek(kWtcnt));
    configure();
}

void Watchdog::configure() {
    uint32_t wtcon = peek(kWtcon);
    uint64_t prescaler = wtcon >> 8 & 0xff;
    uint64_t division = 16u << (wtcon >> 3 & 3);
    counter_.set_divisor((prescaler + 1) * division);
    counter_.set_running(wtcon & kEnable);
}

void Watchdog::expired() {
    uint32_t wtcon = peek(kWtcon);
    counter_.load(peek(kWtdat));
    if (wtcon & kInterruptEnable) intc_.request(Intc::kWdt);
    if (wtcon & kResetEnable) {
        diag_.always("watchdog time-out: chip reset");
        if (reset_listener_) reset_listener_();
    }
}

}  // namespace nerk
