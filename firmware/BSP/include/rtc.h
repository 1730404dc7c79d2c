// The chip's real-time clock: date and time as plain numbers (the chip keeps
// BCD) and its tick interrupt.
#ifndef RTC_H
#define RTC_H

#include "common_types.h"

#define RTC_OK 0x0
#define RTC_FAILURE 0x1

typedef struct {
    uint8 sec;   // 0..59
    uint8 min;   // 0..59
    uint8 hour;  // 0..23
    uint8 mday;  // day of the month, 1..31
    uint8 wday;  // day of the week, 1..7, Sunday = 1
    uint8 mon;   // 1..12
    uint8 year;  // 0..99 within the century
} rtc_time_t;

void rtc_init();
void rtc_puttime(rtc_time_t* rtc_time);
void rtc_gettime(rtc_time_t* rtc_time);
void rtc_open(void (*isr)(), uint8 tick_count);  // tick every (tick_count + 1) / 128 s
void rtc_close();

#endif
