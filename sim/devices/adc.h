// The S3C44B0X analogue-to-digital converter (0x01d40000): ADCCON, ADCPSR, ADCDAT.
//
// Models: a conversion is requested by writing 1 to ADCCON's start bit [0]
// (or, with start-by-read [1] set, by reading ADCDAT). It begins one ADC
// clock later (the start) and ends 16 ADC clocks after that, the ADC clock
// being MCLK / (2 x (ADCPSR + 1)): with ADCPSR 19 at 64 MHz, 0.625 us of start
// and 10 us of conversion. The start bit reads 1 until the conversion has
// begun; the end-of-conversion flag [6] keeps its value until then, reads 0
// during the conversion and 1 from its end. At the end the input selected by
// ADCCON [4:2] is sampled from the board (10 bits), latched into ADCDAT, and
// the ADC interrupt (bit 0) is requested. Sleep [5] (the reset state) keeps
// the converter from starting; the block's clock is CLKCON bit 12.
//
// Leaves out: the wake-up time from sleep (the firmware waits 10 ms), the
// analogue settling after a change of input, conversion accuracy.
//
// Choices where the manual is silent: a start while asleep is logged and
// ignored; going to sleep during a conversion abandons it (no result, no
// flag); a start during a conversion restarts it. Timing is fixed by the
// ADCPSR and MCLK of the moment the conversion was started. A conversion
// whose end falls while the block's clock is off completes at the first
// access after the clock is back. Nothing runs per tick: the start bit is
// computed from the time of the read, and one event on the clock ends the
// conversion.
#pragma once

#include <cstdint>
#include <functional>

#include "core/device.h"

namespace nerk {

class Adc : public Device {
  public:
    static constexpr uint32_t kBase = 0x01d40000;
    static constexpr int kClkconBit = 12;
    static constexpr int kInterruptBit = 0;  // INTPND bit of the ADC
    static constexpr uint32_t kAdccon = 0x0, kAdcpsr = 0x4, kAdcdat = 0x8;

    Adc(Clock& clock, Diagnostics& diag);
    ~Adc() override;

    // What the board puts on input `channel` (0..7), 0..1023; without a source inputs read 0.
    void set_input_source(std::function<uint16_t(int channel)> source) {
        source_ = std::move(source);
    }
    // Who hears the ADC interrupt request, e.g. [&](int bit) { intc.request(bit); }.
    void set_interrupt_request(std::function<void(int bit)> request) {
        request_ = std::move(request);
    }

    bool converting() const { return timer_.active() || stalled_; }
    uint64_t conversions() const { return conversions_; }

    // The time one conversion takes from the start request to its end, at the
    // current ADCPSR and MCLK.
    Picos conversion_time() const;

  protected:
    void on_reset() override;
    void save_inner(StateWriter& out) const override;
    void restore_inner(StateReader& in) override;

  private:
    uint32_t read_adccon();
    uint32_t inspect_adccon() const;
    uint32_t adccon_value() const;
    void write_adccon(uint32_t value);
    uint32_t read_adcdat();
    void start();
    void finish();
    bool conversion_due() const;
    void complete_if_due();
    Picos adc_clock() const;

    std::function<uint16_t(int)> source_;
    std::function<void(int)> request_;
    ClockTimer timer_;
    int channel_ = 0;    // the input of the conversion in progress
    Picos begin_ = 0;    // when the conversion in progress begins (the start bit drops)
    bool done_ = false;  // the end-of-conversion flag as last set
    bool stalled_ = false;
    uint64_t conversions_ = 0;
};

}  // namespace nerk
