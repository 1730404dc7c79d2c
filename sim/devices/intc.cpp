#include "devices/intc.h"

#include "devices/register_builder.h"

namespace nerk {

namespace {
constexpr uint32_t kIntcon = 0x00, kIntpnd = 0x04, kIntmod = 0x08, kIntmsk = 0x0c;
constexpr uint32_t kIPslv = 0x10, kIPmst = 0x14, kICslv = 0x18, kICmst = 0x1c;
constexpr uint32_t kIIspr = 0x20, kIIspc = 0x24, kFIspr = 0x38, kFIspc = 0x3c;
constexpr uint32_t kSourceMask = (1u << Intc::kSources) - 1;
constexpr uint32_t kIntconF = 1, kIntconI = 2, kIntconV = 4;
constexpr uint32_t kIrqVector = 0x18, kFiqVector = 0x1c;

// The sources in the order of the vector table (the reset priority order).
constexpr int kTableOrder[Intc::kSources] = {
    Intc::kEint0,  Intc::kEint1,  Intc::kEint2,  Intc::kEint3,  Intc::kEint4567, Intc::kTick,
    Intc::kZdma0,  Intc::kZdma1,  Intc::kBdma0,  Intc::kBdma1,  Intc::kWdt,      Intc::kUerr01,
    Intc::kTimer0, Intc::kTimer1, Intc::kTimer2, Intc::kTimer3, Intc::kTimer4,   Intc::kTimer5,
    Intc::kUrxd0,  Intc::kUrxd1,  Intc::kIic,    Intc::kSio,    Intc::kUtxd0,    Intc::kUtxd1,
    Intc::kRtc,    Intc::kAdc,
};
constexpr int kGroups = 4, kGroupSize = 4;

// The registers with a bit per source, by the source's name; INTMSK has the
// global mask above them.
std::vector<RegisterField> source_bits(bool global = false) {
    std::vector<RegisterField> bits;
    for (int bit = 0; bit < Intc::kSources; ++bit)
        bits.push_back({Intc::source_name(bit), static_cast<uint8_t>(bit), 1});
    if (global) bits.push_back({"GLOBAL", Intc::kGlobalMaskBit, 1});
    return bits;
}
}  // namespace

Intc::Intc(Clock& clock, Diagnostics& diag) : Device("INTC", kBase, 0x40, clock, diag) {
    auto store_and_update = [this](uint32_t offset, uint32_t mask) {
        return [this, offset, mask](uint32_t v) {
            reg(offset) = v & mask;
            update();
        };
    };
    define(Reg(kIntcon, "INTCON", 0x7).mask(0x7).on_write(store_and_update(kIntcon, 0x7)));
    define(Reg(kIntpnd, "INTPND", 0).read_only().mask(kSourceMask).fields(source_bits()));
    define(Reg(kIntmod, "INTMOD", 0)
               .mask(kSourceMask)
               .fields(source_bits())
               .on_write(store_and_update(kIntmod, kSourceMask)));
    define(Reg(kIntmsk, "INTMSK", 0x07ffffff)
               .mask(0x07ffffff)
               .fields(source_bits(true))
               .on_write(store_and_update(kIntmsk, 0x07ffffff)));
    define(Reg(kIPslv, "I_PSLV", 0x1b1b1b1b));
    define(Reg(kIPmst, "I_PMST", 0x1f1b).mask(0x1fff));
    define(Reg(kICslv, "I_CSLV", 0x1b1b1b1b).read_only().steady().on_read([this] {
        return peek(kIPslv);
    }));
    define(Reg(kICmst, "I_CMST", 0x1b).read_only().steady().on_read([this] {
        return peek(kIPmst) & 0xff;
    }));
    define(Reg(kIIspr, "I_ISPR", 0).read_only().mask(kSourceMask).fields(source_bits()));
    define(Reg(kIIspc, "I_ISPC", 0)
               .write_only()
               .mask(kSourceMask)
               .fields(source_bits())
               .on_write([this](uint32_t v) { clear_pending(v, kIIspr); }));
    define(Reg(kFIspr, "F_ISPR", 0).read_only().mask(kSourceMask).fields(source_bits()));
    define(Reg(kFIspc, "F_ISPC", 0)
               .write_only()
               .mask(kSourceMask)
               .fields(source_bits())
               .on_write([this](uint32_t v) { clear_pending(v, kFIspr); }));
}

// Snapshot: the registers say everything; the lines follow from them.
void Intc::save_inner(StateWriter&) const {}

void Intc::restore_inner(StateReader&) {
    update();
}

void Intc::on_reset() {
    update();
}

void Intc::request(int bit) {
    if (bit < 0 || bit >= kSources) return;
    for (const Watcher& w : watchers_)
        if (w.requested) w.requested(bit);
    reg(kIntpnd) |= 1u << bit;
    update();
}

int Intc::watch(std::function<void(int)> requested, std::function<void()> changed) {
    watchers_.push_back({next_watcher_, std::move(requested), std::move(changed)});
    return next_watcher_++;
}

void Intc::unwatch(int id) {
    std::erase_if(watchers_, [id](const Watcher& w) { return w.id == id; });
}

void Intc::tell_changed() const {
    for (const Watcher& w : watchers_)
        if (w.changed) w.changed();
}

void Intc::on_pending_cleared(std::function<void(uint32_t)> listener) {
    cleared_listeners_.push_back(std::move(listener));
}

void Intc::clear_pending(uint32_t bits, uint32_t in_service_offset) {
    bits &= kSourceMask;
    uint32_t cleared = reg(kIntpnd) & bits;
    reg(kIntpnd) &= ~bits;
    reg(in_service_offset) &= ~bits;
    update();
    if (cleared)
        for (auto& listener : cleared_listeners_) listener(cleared);
}

void Intc::update() {
    uint32_t intcon = peek(kIntcon);
    uint32_t mask = peek(kIntmsk);
    bool global_off = mask >> kGlobalMaskBit & 1;
    uint32_t live = peek(kIntpnd) & ~mask & kSourceMask;
    uint32_t mode = peek(kIntmod);
    irq_.set(!global_off && !(intcon & kIntconI) && (live & ~mode) != 0);
    fiq_.set(!global_off && !(intcon & kIntconF) && (live & mode) != 0);
    tell_changed();
}

int Intc::highest(uint32_t candidates) {
    if (!candidates) return -1;
    uint32_t pmst = peek(kIPmst), pslv = peek(kIPslv);
    if ((pmst & 0xff) != 0x1b || pslv != 0x1b1b1b1b)
        diag_.once("I_PMST/order", "interrupt priorities other than the reset order: " +
                                       hex32(pmst) + " / " + hex32(pslv));
    // Groups by I_PMST's rank fields, members by their I_PSLV byte.
    for (int rank = 0; rank < kGroups; ++rank) {
        int group = pmst >> (6 - 2 * rank) & 3;
        uint32_t byte = pslv >> (24 - 8 * group) & 0xff;
        for (int member_rank = 0; member_rank < kGroupSize; ++member_rank) {
            int member = byte >> (6 - 2 * member_rank) & 3;
            int source = kTableOrder[group * kGroupSize + member];
            if (candidates >> source & 1) return source;
        }
    }
    for (int i = kGroups * kGroupSize; i < kSources; ++i)
        if (candidates >> kTableOrder[i] & 1) return kTableOrder[i];
    // Only with repeated fields in I_PMST/I_PSLV: fall back to table order.
    for (int source : kTableOrder)
        if (candidates >> source & 1) return source;
    return -1;
}

uint32_t Intc::acknowledge_irq() {
    uint32_t live = peek(kIntpnd) & ~peek(kIntmsk) & ~peek(kIntmod) & kSourceMask;
    int source = highest(live);
    if (source < 0) {
        diag_.once("INTC/irq", "IRQ taken with no pending unmasked source");
        return kIrqVector;
    }
    reg(kIIspr) |= 1u << source;
    tell_changed();
    return (peek(kIntcon) & kIntconV) ? kIrqVector : vector_of(source);
}

uint32_t Intc::acknowledge_fiq() {
    uint32_t live = peek(kIntpnd) & ~peek(kIntmsk) & peek(kIntmod) & kSourceMask;
    int source = highest(live);
    if (source < 0)
        diag_.once("INTC/fiq", "FIQ taken with no pending unmasked source");
    else
        reg(kFIspr) |= 1u << source;
    tell_changed();
    return kFiqVector;
}

const char* Intc::source_name(int bit) {
    static constexpr const char* kNames[kSources] = {
        "ADC",    "RTC",    "UTXD1",  "UTXD0",    "SIO",    "IIC",    "URXD1", "URXD0", "TIMER5",
        "TIMER4", "TIMER3", "TIMER2", "TIMER1",   "TIMER0", "UERR01", "WDT",   "BDMA1", "BDMA0",
        "ZDMA1",  "ZDMA0",  "TICK",   "EINT4567", "EINT3",  "EINT2",  "EINT1", "EINT0"};
    return bit >= 0 && bit < kSources ? kNames[bit] : "?";
}

uint32_t Intc::vector_of(int bit) {
    switch (bit) {
        case kEint0:
            return 0x20;
        case kEint1:
            return 0x24;
        case kEint2:
            return 0x28;
        case kEint3:
            return 0x2c;
        case kEint4567:
            return 0x30;
        case kTick:
            return 0x34;
        case kZdma0:
            return 0x40;
        case kZdma1:
            return 0x44;
        case kBdma0:
            return 0x48;
        case kBdma1:
            return 0x4c;
        case kWdt:
            return 0x50;
        case kUerr01:
            return 0x54;
        case kTimer0:
            return 0x60;
        case kTimer1:
            return 0x64;
        case kTimer2:
            return 0x68;
        case kTimer3:
            return 0x6c;
        case kTimer4:
            return 0x70;
        case kTimer5:
            return 0x74;
        case kUrxd0:
            return 0x80;
        case kUrxd1:
            return 0x84;
        case kIic:
            return 0x88;
        case kSio:
            return 0x8c;
        case kUtxd0:
            return 0x90;
        case kUtxd1:
            return 0x94;
        case kRtc:
            return 0xa0;
        case kAdc:
            return 0xc0;
        default:
            return kIrqVector;
    }
}

}  // namespace nerk
