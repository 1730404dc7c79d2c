#include "devices/clock_power.h"

#include "devices/register_builder.h"

namespace nerk {

namespace {
constexpr uint32_t kPllcon = 0x0, kClkcon = 0x4, kClkslow = 0x8, kLocktime = 0xc;
constexpr uint32_t kSlowBit = 1u << 4, kPllOff = 1u << 5;
constexpr uint64_t kMaxMclkHz = 75'000'000;
}  // namespace

ClockPower::ClockPower(Clock& clock, Diagnostics& diag)
    : Device("CLKPOW", kBase, 0x10, clock, diag) {
    define(Reg(kPllcon, "PLLCON", 0x00021)
               .mask(0xff3f3)
               .fields({{"SDIV", 0, 2}, {"PDIV", 4, 6}, {"MDIV", 12, 8}})
               .on_write([this](uint32_t v) {
                   reg(kPllcon) = v & 0xff3f3;
                   update();
               }));
    define(Reg(kClkcon, "CLKCON", 0x7ff8)
               .mask(0x7fff)
               .fields({{"STOP", kStop, 1},
                        {"SL_IDLE", kSlIdle, 1},
                        {"IDLE", kIdle, 1},
                        {"TIMER", kTimer, 1},
                        {"ZDMA", kZdma, 1},
                        {"SIO", kSio, 1},
                        {"LCD", kLcd, 1},
                        {"BDMA", kBdma, 1},
                        {"UART0", kUart0, 1},
                        {"UART1", kUart1, 1},
                        {"GPIO", kGpio, 1},
                        {"RTC", kRtc, 1},
                        {"ADC", kAdc, 1},
                        {"IIC", kIic, 1},
                        {"IIS", kIis, 1}})
               .on_write([this](uint32_t v) { write_clkcon(v & 0x7fff); }));
    define(Reg(kClkslow, "CLKSLOW", 0x9)
               .mask(0x3f)
               .fields({{"SLOW_VAL", 0, 4}, {"SLOW_BIT", 4, 1}, {"PLL_OFF", 5, 1}})
               .on_write([this](uint32_t v) {
                   reg(kClkslow) = v & 0x3f;
                   update();
               }));
    define(Reg(kLocktime, "LOCKTIME", 0xfff).mask(0xfff));
}

// Snapshot: beside the registers (MCLK is the clock's), the IDLE line.
void ClockPower::save_inner(StateWriter& out) const {
    out.put(idle_.level());
}

void ClockPower::restore_inner(StateReader& in) {
    idle_.set(in.get<bool>());
}

void ClockPower::on_reset() {
    idle_.set(false);
    update();
}

bool ClockPower::block_enabled(int clkcon_bit) const {
    return peek(kClkcon) >> clkcon_bit & 1;
}

void ClockPower::gate(Device& device, int clkcon_bit, std::function<void()> changed) {
    device.set_clock_gate(reg(kClkcon), 1u << clkcon_bit);
    if (changed)
        on_clkcon_change([clkcon_bit, changed = std::move(changed)](uint32_t bits) {
            if (bits >> clkcon_bit & 1) changed();
        });
}

void ClockPower::on_clkcon_change(std::function<void(uint32_t)> listener) {
    clkcon_listeners_.push_back(std::move(listener));
}

void ClockPower::leave_idle() {
    reg(kClkcon) &= ~((1u << kIdle) | (1u << kStop));
    idle_.set(false);
}

uint64_t ClockPower::mclk_hz() const {
    uint32_t slow = peek(kClkslow);
    if (slow & (kSlowBit | kPllOff)) {
        uint32_t slow_val = slow & 0xf;
        return slow_val == 0 ? kFinHz : kFinHz / (2 * slow_val);
    }
    uint32_t pll = peek(kPllcon);
    uint64_t mdiv = pll >> 12 & 0xff, pdiv = pll >> 4 & 0x3f, sdiv = pll & 3;
    return (mdiv + 8) * kFinHz / ((pdiv + 2) << sdiv);
}

void ClockPower::write_clkcon(uint32_t value) {
    uint32_t changed = reg(kClkcon) ^ value;
    reg(kClkcon) = value;
    if (value & (1u << kStop))
        diag_.once("CLKCON/STOP", "CLKCON STOP: stop mode is modelled as idle");
    if (value & (1u << kSlIdle))
        diag_.once("CLKCON/SL_IDLE", "CLKCON SL_IDLE is not modelled (ignored)");
    if (value & ((1u << kIdle) | (1u << kStop))) idle_.set(true);
    if (changed)
        for (auto& listener : clkcon_listeners_) listener(changed);
}

void ClockPower::update() {
    uint32_t slow = peek(kClkslow);
    if ((slow & kPllOff) && !(slow & kSlowBit))
        diag_.once("CLKSLOW/PLL_OFF",
                   "CLKSLOW turns the PLL off outside slow mode: MCLK taken as the slow clock");
    uint64_t hz = mclk_hz();
    if (hz > kMaxMclkHz)
        diag_.once("PLLCON/max",
                   "PLLCON gives " + std::to_string(hz) + " Hz, above the chip's 75 MHz rating");
    clock_.set_mclk_hz(hz);
}

}  // namespace nerk
