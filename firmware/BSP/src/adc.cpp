// Converter driver: polled conversions, five averaged per sample. The
// converter is awake only between adc_on and adc_off.
#include "adc.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

#define ADCCON_START 0x01
#define ADCCON_SLEEP 0x20
#define ADCCON_END_OF_CONVERSION 0x40
#define ADCCON_INPUT_SHIFT 2
#define ADCDAT_RESULT 0x3ff
#define ADC_CLOCKS 0x1080  // CLKCON: the converter (bit 12) and BDMA (bit 7)
#define ADC_PRESCALER 19   // 100 kHz conversions at 64 MHz
#define ADC_SETTLE_MS 10
#define ADC_CONVERSIONS 5

static uint8 state = OFF;

void adc_init() {
    CLKCON |= ADC_CLOCKS;
    ADCPSR = ADC_PRESCALER;
    adc_off();
}

void adc_on() {
    power_on(ADC);
    ADCCON &= ~ADCCON_SLEEP;
    sw_delay_ms(ADC_SETTLE_MS);
    state = ON;
}

void adc_off() {
    ADCCON |= ADCCON_SLEEP;
    power_off(ADC);
    state = OFF;
}

uint8 adc_status() {
    return state;
}

uint16 adc_getSample(uint8 ch) {
    ADCCON = ch << ADCCON_INPUT_SHIFT;  // input selected, awake, no start
    sw_delay_ms(ADC_SETTLE_MS);
    uint32 sum = 0;
    for (int n = 0; n < ADC_CONVERSIONS; n++) {
        ADCCON |= ADCCON_START;
        // Until the conversion has begun, so that the previous one's end
        // flag is not taken for this one's.
        while (ADCCON & ADCCON_START) {
        }
        while (!(ADCCON & ADCCON_END_OF_CONVERSION)) {
        }
        sum += ADCDAT & ADCDAT_RESULT;
    }
    return (uint16)(sum / ADC_CONVERSIONS);
}

void adc_open(void (*isr)()) {
    irq_source_open(pISR_ADC, isr, BIT_ADC);
}

void adc_close() {
    irq_source_close(pISR_ADC, isr_ADC_dummy, BIT_ADC);
}
