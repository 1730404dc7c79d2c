#include "devices/ports.h"

#include "devices/register_builder.h"

namespace nerk {

namespace {
constexpr uint32_t kSpucr = 0x4c, kExtint = 0x50, kExtintpnd = 0x54;
constexpr int kWidths[Ports::kPorts] = {10, 11, 16, 8, 9, 9, 8};
// Register offsets per port; kNone where the port has no such register.
constexpr uint32_t kNone = 0xffffffff;
constexpr uint32_t kPcon[Ports::kPorts] = {0x00, 0x08, 0x10, 0x1c, 0x28, 0x34, 0x40};
constexpr uint32_t kPdat[Ports::kPorts] = {0x04, 0x0c, 0x14, 0x20, 0x2c, 0x38, 0x44};
constexpr uint32_t kPup[Ports::kPorts] = {kNone, kNone, 0x18, 0x24, 0x30, 0x3c, 0x48};
constexpr const char* kNames[Ports::kPorts][3] = {
    {"PCONA", "PDATA", ""},     {"PCONB", "PDATB", ""},     {"PCONC", "PDATC", "PUPC"},
    {"PCOND", "PDATD", "PUPD"}, {"PCONE", "PDATE", "PUPE"}, {"PCONF", "PDATF", "PUPF"},
    {"PCONG", "PDATG", "PUPG"},
};
constexpr int kEintLines = 8;
constexpr int kEintPendingBit[4] = {Intc::kEint0, Intc::kEint1, Intc::kEint2, Intc::kEint3};
// EXTINT modes (3 bits a line).
enum EintMode { kLowLevel = 0, kHighLevel = 1, kFalling = 2, kRising = 4, kBoth = 6 };

int index(Port port) {
    return static_cast<int>(port);
}
uint32_t pins_mask(Port port) {
    return (1u << kWidths[index(port)]) - 1;
}
uint32_t pcon_mask(Port port) {
    switch (port) {
        case Port::A:
            return 0x3ff;
        case Port::B:
            return 0x7ff;
        case Port::F:
            return 0x3fffff;
        default:
            return static_cast<uint32_t>((1ull << (2 * kWidths[index(port)])) - 1);
    }
}
}  // namespace

Ports::Ports(Clock& clock, Diagnostics& diag, Intc& intc)
    : Device("PORTS", kBase, 0x58, clock, diag), intc_(intc) {
    for (int i = 0; i < kPorts; ++i) {
        Port port = static_cast<Port>(i);
        uint32_t reset = port == Port::A ? 0x3ff : port == Port::B ? 0x7ff : 0;
        uint32_t mask = pcon_mask(port);
        define(
            Reg(kPcon[i], kNames[i][0], reset).mask(mask).on_write([this, port, mask](uint32_t v) {
                reg(kPcon[index(port)]) = v & mask;
                find_outputs(port);
                report_drive(port);
                if (port == Port::G) retrigger_levels(0xff);
            }));
        define(Reg(kPdat[i], kNames[i][1], 0)
                   .mask(pins_mask(port))
                   .on_read([this, port] { return levels(port); })
                   .steady()
                   .on_write([this, port](uint32_t v) {
                       ports_[index(port)].latch = v & pins_mask(port);
                       report_drive(port);
                   }));
        if (kPup[i] != kNone) define(Reg(kPup[i], kNames[i][2], 0).mask(pins_mask(port)));
    }
    define(Reg(kSpucr, "SPUCR", 0).mask(0x7));
    define(Reg(kExtint, "EXTINT", 0).mask(0x77777777).on_write([this](uint32_t v) {
        reg(kExtint) = v & 0x77777777;
        retrigger_levels(0xff);
    }));
    define(Reg(kExtintpnd, "EXTINTPND", 0)
               .access(Access::Write1Clear)
               .mask(0xf)
               .on_write([this](uint32_t v) {
                   uint32_t cleared = reg(kExtintpnd) & v & 0xf;
                   reg(kExtintpnd) &= ~v;
                   retrigger_levels(cleared << 4);
               }));
    intc_.on_pending_cleared([this](uint32_t bits) { intc_cleared(bits); });
    for (int i = 0; i < kPorts; ++i) {
        Port port = static_cast<Port>(i);
        ports_[i].latch = pins_mask(port);
        find_outputs(port);
        ports_[i].shown = chip_drive(port);
    }
}

int Ports::width(Port port) {
    return kWidths[index(port)];
}

// Snapshot: beside the registers, each port's latch, the pins the board's
// parts pull low, and the drive last reported.
void Ports::save_inner(StateWriter& out) const {
    for (const PortState& s : ports_) out.put(s);
}

void Ports::restore_inner(StateReader& in) {
    for (PortState& s : ports_) in.get(s);
}

void Ports::on_reset() {
    for (int i = 0; i < kPorts; ++i) {
        Port port = static_cast<Port>(i);
        ports_[i].latch = pins_mask(port);
        find_outputs(port);
        report_drive(port);
    }
}

uint32_t Ports::pin_function(Port port, int pin) const {
    uint32_t pcon = peek(kPcon[index(port)]);
    switch (port) {
        case Port::A:
        case Port::B:
            return pcon >> pin & 1;
        case Port::F:
            if (pin >= 5) return pcon >> (10 + 3 * (pin - 5)) & 7;
            [[fallthrough]];
        default:
            return pcon >> (2 * pin) & 3;
    }
}

Ports::Mode Ports::mode(Port port, int pin) const {
    uint32_t field = pin_function(port, pin);
    if (port == Port::A || port == Port::B) return field ? Mode::Function : Mode::Output;
    return field == 0 ? Mode::Input : field == 1 ? Mode::Output : Mode::Function;
}

bool Ports::is_output(Port port, int pin) const {
    return mode(port, pin) == Mode::Output;
}

// Kept from PCON, since the data registers are polled far more often than written.
void Ports::find_outputs(Port port) {
    uint32_t bits = 0;
    for (int pin = 0; pin < width(port); ++pin)
        if (mode(port, pin) == Mode::Output) bits |= 1u << pin;
    ports_[index(port)].outputs = bits;
}

uint32_t Ports::levels(Port port) const {
    const PortState& s = ports_[index(port)];
    uint32_t out = s.outputs;
    // Pins that are not outputs read high unless the board pulls them low.
    return ((s.latch & out) | (~s.pulled_low & ~out)) & pins_mask(port);
}

bool Ports::pin_level(Port port, int pin) const {
    return levels(port) >> pin & 1;
}

void Ports::set_input(Port port, int pin, bool level) {
    if (pin < 0 || pin >= width(port)) {
        diag_.once("set_input", "set_input on a pin that port " +
                                    std::string(1, static_cast<char>('A' + index(port))) +
                                    " does not have: " + std::to_string(pin));
        return;
    }
    bool old_level = pin_level(port, pin);
    uint32_t& low = ports_[index(port)].pulled_low;
    const uint32_t was_low = low;
    low = level ? low & ~(1u << pin) : low | (1u << pin);
    bool new_level = pin_level(port, pin);
    if (pins_watcher_ && low != was_low) pins_watcher_(port);
    if (port == Port::G && old_level != new_level && eint_active(pin)) {
        int m = eint_mode(pin);
        bool fire = (m == kLowLevel && !new_level) || (m == kHighLevel && new_level) ||
                    ((m & 6) == kFalling && !new_level) || ((m & 6) == kRising && new_level) ||
                    (m & 6) == kBoth;
        if (fire) eint_fire(pin);
    }
}

bool Ports::driven_level(Port port, int pin) const {
    return !(ports_[index(port)].pulled_low >> pin & 1);
}

void Ports::on_output_change(std::function<void(Port, int, bool)> listener) {
    output_listeners_.push_back(std::move(listener));
}

// What the chip drives: the latch on output pins; every other pin is released (high).
uint32_t Ports::chip_drive(Port port) const {
    return (ports_[index(port)].latch | ~ports_[index(port)].outputs) & pins_mask(port);
}

void Ports::report_drive(Port port) {
    uint32_t now = chip_drive(port);
    uint32_t& shown = ports_[index(port)].shown;
    uint32_t changed = now ^ shown;
    shown = now;
    for (int pin = 0; pin < width(port); ++pin)
        if (changed >> pin & 1)
            for (auto& listener : output_listeners_) listener(port, pin, now >> pin & 1);
    if (pins_watcher_) pins_watcher_(port);
}

int Ports::eint_mode(int line) const {
    return peek(kExtint) >> (4 * line) & 7;
}

bool Ports::eint_active(int line) const {
    return (peek(kPcon[index(Port::G)]) >> (2 * line) & 3) == 3;
}

bool Ports::level_holds(int line) const {
    if (!eint_active(line)) return false;
    int m = eint_mode(line);
    bool level = pin_level(Port::G, line);
    return (m == kLowLevel && !level) || (m == kHighLevel && level);
}

void Ports::eint_fire(int line) {
    if (line < 4) {
        intc_.request(kEintPendingBit[line]);
        return;
    }
    reg(kExtintpnd) |= 1u << (line - 4);
    intc_.request(Intc::kEint4567);
}

// Level-mode lines among `lines` (one bit a line) whose level holds request again.
void Ports::retrigger_levels(uint32_t lines) {
    for (int line = 0; line < kEintLines; ++line)
        if ((lines >> line & 1) && level_holds(line)) eint_fire(line);
}

void Ports::intc_cleared(uint32_t bits) {
    uint32_t lines = 0;
    for (int line = 0; line < 4; ++line)
        if (bits >> kEintPendingBit[line] & 1) lines |= 1u << line;
    if (bits >> Intc::kEint4567 & 1) {
        lines |= 0xf0;
        if (uint32_t standing = reg(kExtintpnd) & 0xf) {
            if (!intc_.masked(Intc::kEint4567))
                diag_.once("EXTINTPND/order",
                           "I_ISPC clears EINT4/5/6/7 while EXTINTPND still holds " +
                               hex32(standing) +
                               ": the request stands again (clear EXTINTPND first)");
            intc_.request(Intc::kEint4567);
        }
    }
    retrigger_levels(lines);
}

}  // namespace nerk
