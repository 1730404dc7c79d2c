// Clock gating of the chip's peripheral blocks. A device number is the
// CLKCON bit that gates that block's clock.
#ifndef POWER_H
#define POWER_H

#include "common_types.h"

#define IIS 14
#define IIC 13
#define ADC 12
#define RTC 11
#define GPIO 10
#define UART1 9
#define UART0 8
#define BDMA 7
#define LCD 6
#define SIO 5
#define ZDMA 4
#define TIMER 3

void power_on(uint8 device);
void power_off(uint8 device);
uint8 power_status(uint8 device);

#endif
