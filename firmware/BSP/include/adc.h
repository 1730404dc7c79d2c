// The chip's 10-bit, 8-input analogue-to-digital converter: wake-up and
// sleep, an averaged polled sample, and the converter's interrupt.
#ifndef ADC_H
#define ADC_H

#include "common_types.h"

#define ADC_AIN0 0
#define ADC_AIN1 1
#define ADC_AIN2 2
#define ADC_AIN3 3
#define ADC_AIN4 4
#define ADC_AIN5 5
#define ADC_AIN6 6
#define ADC_AIN7 7

void adc_init();
void adc_on();
void adc_off();
uint8 adc_status();
uint16 adc_getSample(uint8 ch);  // the mean of five conversions, 0..1023
void adc_open(void (*isr)());
void adc_close();

#endif
