// The six PWM timers. Timer 3 is shared, one use at a time, by the delay-loop
// calibration, the timer-counted delays, the stopwatch and the timeout; timer
// 0 can be opened as an interrupt. TCON, TCFG0, TCFG1 and INTMSK are also
// changed by the handlers, so main-line read-modify-writes of them hold IRQs
// off.
#include "timers.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

// TCON fields
#define TCON_TIMER0_FIELD 0xf
#define TCON_TIMER3_SHIFT 16
#define TCON_TIMER3_FIELD (0xf << TCON_TIMER3_SHIFT)
#define TCON_START 0x1
#define TCON_MANUAL_UPDATE 0x2
#define TCON_AUTO_RELOAD 0x8
#define TCON_ALL_MANUAL_UPDATE 0x02222202
#define TCON_TIMER3_START (TCON_START << TCON_TIMER3_SHIFT)

// TCFG0 prescalers and TCFG1 dividers of timers 0 and 3
#define TCFG0_PRESCALER_BITS 0xff
#define TCFG0_PRESCALER0_FIELD TCFG0_PRESCALER_BITS
#define TCFG0_PRESCALER1_SHIFT 8
#define TCFG0_PRESCALER1_FIELD (0xff << TCFG0_PRESCALER1_SHIFT)
#define TCFG1_MUX0_FIELD 0xf
#define TCFG1_MUX3_SHIFT 12
#define TCFG1_MUX3_FIELD (0xf << TCFG1_MUX3_SHIFT)
#define MUX_DIV2 0
#define MUX_DIV16 3
#define MUX_DIV32 4

#define STOPWATCH_FULL_COUNT 0xffff
#define CALIBRATION_PASSES 1000000
// 1,000,000 passes timed at 10,000 counts a second.
#define CALIBRATION_COUNTS_X_PASSES 10000000000ULL

#define CLKCON_TIMER_AND_BDMA 0x88

static uint32 loop_ms = 0;
static uint32 loop_s = 0;

// The one delay loop: the calibration and both delays run it, and its
// counter lives in memory, so a pass costs the same in every use.
static void __attribute__((noinline)) delay_loop(uint32 passes) {
    volatile uint32 i = passes;
    while (i != 0) {
        i = i - 1;
    }
}

// Loads the count buffer into timer 3 (one-shot), starts it and waits until
// the count runs. Prescaler 1 is timer 2's too, and a handler may program
// timer 2 while timer 3 is idle: with IRQs off from the prescaler to the
// start, no handler sees timer 3 idle under its new prescaler, nor loses a
// TCFG0 or TCFG1 field of its own to these read-modify-writes.
static void timer3_run(uint32 prescaler1, uint32 mux3, uint16 count) {
    const uint32 cpsr = irq_save();
    TCFG0 = (TCFG0 & ~TCFG0_PRESCALER1_FIELD) |
            ((prescaler1 & TCFG0_PRESCALER_BITS) << TCFG0_PRESCALER1_SHIFT);
    TCFG1 = (TCFG1 & ~TCFG1_MUX3_FIELD) | (mux3 << TCFG1_MUX3_SHIFT);
    TCNTB3 = count;
    TCON = (TCON & ~TCON_TIMER3_FIELD) | (TCON_MANUAL_UPDATE << TCON_TIMER3_SHIFT);
    TCON = (TCON & ~TCON_TIMER3_FIELD) | (TCON_START << TCON_TIMER3_SHIFT);
    irq_restore(cpsr);
    // A timeout of 0 has already run out: its count never runs.
    if (count != 0) {
        while (TCNTO3 == 0) {
        }
    }
}

// Timer 3 at 10 kHz: mclk / 320000 prescaled, then 1/32.
static void timer3_run_10khz(uint16 count) {
    timer3_run(mclk / 320000 - 1, MUX_DIV32, count);
}

void timers_init() {
    power_on(TIMER);
    TCFG0 = 0;
    TCFG1 = 0;
    TCNTB0 = 0;
    TCMPB0 = 0;
    TCNTB1 = 0;
    TCMPB1 = 0;
    TCNTB2 = 0;
    TCMPB2 = 0;
    TCNTB3 = 0;
    TCMPB3 = 0;
    TCNTB4 = 0;
    TCMPB4 = 0;
    TCNTB5 = 0;
    TCON = TCON_ALL_MANUAL_UPDATE;
    TCON = 0;

    timer3_start();
    delay_loop(CALIBRATION_PASSES);
    const uint32 counts = timer3_stop();
    loop_s = (uint32)(CALIBRATION_COUNTS_X_PASSES / counts);
    loop_ms = loop_s / 1000;
}

void sw_delay_ms(uint16 n) {
    delay_loop(n * loop_ms);
}

void sw_delay_s(uint16 n) {
    delay_loop(n * loop_s);
}

static void timer3_wait_periods(uint16 n, uint32 prescaler1, uint32 mux3, uint16 count) {
    for (uint16 period = 0; period < n; period++) {
        timer3_run(prescaler1, mux3, count);
        while (TCNTO3 != 0) {
        }
    }
}

void timer3_delay_ms(uint16 n) {
    timer3_wait_periods(n, 0, MUX_DIV2, (uint16)(mclk / 2000));
}

void timer3_delay_s(uint16 n) {
    timer3_wait_periods(n, 0x3f, MUX_DIV32, (uint16)(mclk / 2048));
}

void timer3_start() {
    timer3_run_10khz(STOPWATCH_FULL_COUNT);
}

uint16 timer3_stop() {
    set_field_irqs_off(TCON, TCON_TIMER3_START, 0);
    return STOPWATCH_FULL_COUNT - TCNTO3;
}

void timer3_start_timeout(uint16 n) {
    timer3_run_10khz(n);
}

uint16 timer3_timeout() {
    return TCNTO3 == 0 ? 1 : 0;
}

// --- timer 0 -----------------------------------------------------------------

static void timer0_open(void (*isr)()) {
    CLKCON |= CLKCON_TIMER_AND_BDMA;
    irq_source_open(pISR_TIMER0, isr, BIT_TIMER0);
}

static void timer0_set_rate(uint32 prescaler0, uint32 mux0) {
    set_field_irqs_off(TCFG0, TCFG0_PRESCALER0_FIELD, prescaler0);
    set_field_irqs_off(TCFG1, TCFG1_MUX0_FIELD, mux0);
}

static void timer0_load_and_start(uint32 mode_bits) {
    set_field_irqs_off(TCON, TCON_TIMER0_FIELD, mode_bits | TCON_MANUAL_UPDATE);
    set_field_irqs_off(TCON, TCON_TIMER0_FIELD, mode_bits | TCON_START);
}

void timer0_open_tick(void (*isr)(), uint16 tps) {
    timer0_open(isr);
    // Rates for mclk = 64 MHz; tps = 0 keeps the rate and count it had.
    if (tps > 1000) {
        timer0_set_rate(0, MUX_DIV2);  // 32 MHz
        TCNTB0 = 32000000 / tps;
    } else if (tps > 100) {
        timer0_set_rate(0, MUX_DIV16);  // 4 MHz
        TCNTB0 = 4000000 / tps;
    } else if (tps > 10) {
        timer0_set_rate(4, MUX_DIV32);  // 400 kHz
        TCNTB0 = 400000 / tps;
    } else if (tps > 0) {
        timer0_set_rate(0x31, MUX_DIV32);  // 40 kHz
        TCNTB0 = 40000 / tps;
    } else if (TCNTB0 == 0) {
        // Nothing to go on (after timers_init or timer0_close): a count of 0
        // would request on every timer clock and leave the core no time.
        return;
    }
    timer0_load_and_start(TCON_AUTO_RELOAD);
}

#define TIMER0_MS_MAX_COUNT 0xffff

void timer0_open_ms(void (*isr)(), uint16 ms, uint8 mode) {
    timer0_open(isr);
    timer0_set_rate(0xc7, MUX_DIV32);  // 10 kHz
    // The count is held to what the timer can do: at least one tick (0 ms
    // comes as soon as it can), at most 65535 (6553.5 ms).
    uint32 count = ms * 10;
    if (count == 0) {
        count = 1;
    } else if (count > TIMER0_MS_MAX_COUNT) {
        count = TIMER0_MS_MAX_COUNT;
    }
    TCNTB0 = count;
    timer0_load_and_start(mode ? TCON_AUTO_RELOAD : 0);
}

void timer0_close() {
    TCNTB0 = 0;
    TCMPB0 = 0;
    set_field_irqs_off(TCON, TCON_TIMER0_FIELD, TCON_MANUAL_UPDATE);
    set_field_irqs_off(TCON, TCON_TIMER0_FIELD, 0);
    irq_source_close(pISR_TIMER0, isr_TIMER0_dummy, BIT_TIMER0);
}
