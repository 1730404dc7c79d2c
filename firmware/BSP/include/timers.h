// The six PWM timers: calibrated busy-wait delays, timer 3 as delay,
// stopwatch and timeout, timer 0 as a periodic or millisecond interrupt.
#ifndef TIMERS_H
#define TIMERS_H

#include "common_types.h"

// Modes of timer0_open_ms: the value is timer 0's auto-reload bit.
#define TIMER_ONE_SHOT 0
#define TIMER_INTERVAL 1

void timers_init();

void sw_delay_ms(uint16 n);
void sw_delay_s(uint16 n);

void timer3_delay_ms(uint16 n);
void timer3_delay_s(uint16 n);
void timer3_start();
uint16 timer3_stop();                 // tenths of a millisecond since timer3_start, 65535 at most
void timer3_start_timeout(uint16 n);  // n tenths of a millisecond
uint16 timer3_timeout();              // 1 once the timeout has run out

void timer0_open_tick(void (*isr)(), uint16 tps);
void timer0_open_ms(void (*isr)(), uint16 ms, uint8 mode);
void timer0_close();

#endif
