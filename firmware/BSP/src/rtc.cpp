// The real-time clock: a fixed start-up date, date and time as plain numbers
// over the chip's BCD registers, and the tick interrupt.
#include "rtc.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

// Start-up date, BCD: Tuesday 1 January 2013, 0:00:00.
#define INITYEAR 0x13
#define INITMON 0x01
#define INITDAY 0x01   // day of the month
#define INITDATE 0x03  // day of the week, Sunday = 1
#define INITHOUR 0x00
#define INITMIN 0x00
#define INITSEC 0x00

#define RTCCON_RTCEN 0x1  // the BCD registers can be written
#define TICNT_ENABLE 0x80

static uint8 to_bcd(uint8 v) {
    return v / 10 * 16 + v % 10;
}

static uint8 from_bcd(uint8 r) {
    return (r >> 4) * 10 + (r & 0xf);
}

void rtc_init() {
    power_on(RTC);
    TICNT = 0;
    RTCALM = 0;
    RTCRST = 0;
    RTCCON = RTCCON_RTCEN;
    BCDYEAR = INITYEAR;
    BCDMON = INITMON;
    BCDDAY = INITDAY;
    BCDDATE = INITDATE;
    BCDHOUR = INITHOUR;
    BCDMIN = INITMIN;
    BCDSEC = INITSEC;
    ALMYEAR = 0;
    ALMMON = 0;
    ALMDAY = 0;
    ALMHOUR = 0;
    ALMMIN = 0;
    ALMSEC = 0;
    RTCCON &= ~RTCCON_RTCEN;
}

void rtc_puttime(rtc_time_t* rtc_time) {
    RTCCON |= RTCCON_RTCEN;
    BCDYEAR = to_bcd(rtc_time->year);
    BCDMON = to_bcd(rtc_time->mon);
    BCDDAY = to_bcd(rtc_time->mday);
    BCDDATE = to_bcd(rtc_time->wday);
    BCDHOUR = to_bcd(rtc_time->hour);
    BCDMIN = to_bcd(rtc_time->min);
    BCDSEC = to_bcd(rtc_time->sec);
    RTCCON &= ~RTCCON_RTCEN;
}

static void read_registers(rtc_time_t* rtc_time) {
    rtc_time->year = from_bcd(BCDYEAR);
    rtc_time->mon = from_bcd(BCDMON);
    rtc_time->mday = from_bcd(BCDDAY);
    rtc_time->wday = from_bcd(BCDDATE);
    rtc_time->hour = from_bcd(BCDHOUR);
    rtc_time->min = from_bcd(BCDMIN);
    rtc_time->sec = from_bcd(BCDSEC);
}

void rtc_gettime(rtc_time_t* rtc_time) {
    RTCCON |= RTCCON_RTCEN;
    read_registers(rtc_time);
    // Seconds at 0: the minute may have carried while the others were read.
    if (rtc_time->sec == 0) {
        read_registers(rtc_time);
    }
    RTCCON &= ~RTCCON_RTCEN;
}

void rtc_open(void (*isr)(), uint8 tick_count) {
    irq_source_open(pISR_TICK, isr, BIT_TICK);
    TICNT = tick_count | TICNT_ENABLE;
}

void rtc_close() {
    TICNT = 0;
    irq_source_close(pISR_TICK, isr_TICK_dummy, BIT_TICK);
}
