#include "devices/adc.h"

#include "devices/register_builder.h"

namespace nerk {

namespace {
constexpr uint32_t kStart = 1u << 0;
constexpr uint32_t kStartByRead = 1u << 1;
constexpr uint32_t kSleep = 1u << 5;
constexpr uint32_t kEndOfConversion = 1u << 6;
constexpr uint32_t kStoredBits = 0x3e;  // input, sleep, start-by-read
constexpr int kConversionClocks = 16;
}  // namespace

Adc::Adc(Clock& clock, Diagnostics& diag)
    : Device("ADC", kBase, 0x0c, clock, diag), timer_(clock, [this] { finish(); }) {
    define(Reg(kAdccon, "ADCCON", kSleep)
               .mask(kStoredBits)
               .on_read([this] { return read_adccon(); })
               .on_inspect([this] { return inspect_adccon(); })
               .on_write([this](uint32_t v) { write_adccon(v); }));
    define(Reg(kAdcpsr, "ADCPSR").mask(0xff));
    define(Reg(kAdcdat, "ADCDAT")
               .read_only()
               .mask(0x3ff)
               .on_read([this] { return read_adcdat(); })
               // The last conversion's result, without starting one by the read.
               .on_inspect([this] { return peek(kAdcdat); }));
}

Adc::~Adc() = default;

// Snapshot: beside the registers, the conversion under way (its input, its
// start, its end on the clock) and the end-of-conversion flag.
void Adc::save_inner(StateWriter& out) const {
    out.put(channel_);
    out.put(begin_);
    out.put(done_);
    out.put(stalled_);
    out.put(conversions_);
    timer_.save_state(out);
}

void Adc::restore_inner(StateReader& in) {
    in.get(channel_);
    in.get(begin_);
    in.get(done_);
    in.get(stalled_);
    in.get(conversions_);
    timer_.restore_state(in);
}

void Adc::on_reset() {
    timer_.stop();
    stalled_ = false;
    done_ = false;
}

Picos Adc::adc_clock() const {
    return clock_.cycles_to_picos(2 * (peek(kAdcpsr) + 1));
}

Picos Adc::conversion_time() const {
    return (1 + kConversionClocks) * adc_clock();
}

uint32_t Adc::read_adccon() {
    complete_if_due();
    return adccon_value();
}

// A conversion that is due shows as done, without taking its sample.
uint32_t Adc::inspect_adccon() const {
    return conversion_due() ? (peek(kAdccon) & kStoredBits) | kEndOfConversion : adccon_value();
}

uint32_t Adc::adccon_value() const {
    uint32_t value = peek(kAdccon) & kStoredBits;
    bool flag = done_;
    if (converting()) {
        bool begun = clock_.now() >= begin_;
        if (!begun) value |= kStart;
        flag = begun ? false : done_;
    }
    return value | (flag ? kEndOfConversion : 0);
}

void Adc::write_adccon(uint32_t value) {
    complete_if_due();
    reg(kAdccon) = value & kStoredBits;
    bool asleep = value & kSleep;
    if (asleep && converting()) {
        diag_.once("ADCCON sleep", "ADC put to sleep during a conversion: the conversion is lost");
        if (clock_.now() >= begin_) done_ = false;
        timer_.stop();
        stalled_ = false;
    }
    if (!(value & kStart)) return;
    if (asleep) {
        diag_.once("ADCCON start", "ADC start while the converter sleeps (ADCCON " + hex32(value) +
                                       "): no conversion");
        return;
    }
    start();
}

uint32_t Adc::read_adcdat() {
    complete_if_due();
    uint32_t value = reg(kAdcdat);
    uint32_t control = reg(kAdccon);
    if ((control & kStartByRead) && !(control & kSleep)) start();
    return value;
}

void Adc::start() {
    if (converting() && clock_.now() >= begin_) done_ = false;
    stalled_ = false;
    channel_ = static_cast<int>((reg(kAdccon) >> 2) & 7);
    Picos period = adc_clock();
    begin_ = clock_.now() + period;
    timer_.start_at(begin_ + kConversionClocks * period);
}

void Adc::finish() {
    if (!clocked()) {
        diag_.once("ADC clock",
                   "ADC clock stopped during a conversion: it ends when the clock is back");
        stalled_ = true;
        return;
    }
    stalled_ = false;
    uint16_t value = source_ ? source_(channel_) : 0;
    reg(kAdcdat) = value & 0x3ffu;
    done_ = true;
    ++conversions_;
    if (request_) request_(kInterruptBit);
}

// Its time has come, or it waited for the clock that is now on (a stalled
// conversion has no timer running).
bool Adc::conversion_due() const {
    return (timer_.active() && clock_.now() >= timer_.expiry()) || (stalled_ && clocked());
}

void Adc::complete_if_due() {
    if (!conversion_due()) return;
    if (timer_.active()) timer_.stop();
    finish();
}

}  // namespace nerk
