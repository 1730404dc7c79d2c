// Keypad driver. The keys are read through the external bus: a byte read in
// bank 3 with one of the address lines A1..A4 low returns that row on data
// bits 3..0, a held key as 0; the upper data bits carry nothing and are
// ignored. All keys together pull the key line (PG1, EINT1) low.
#include "keypad.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

#define KEYPAD_ROWS 4
#define KEYPAD_COLUMNS 4
#define KEYPAD_ROW_BITS 0x0f
#define KEY_LINE 0x2          // PDATG bit 1: 0 while a key is held
#define FIRST_COLUMN_BIT 0x8  // data bit 3: the row's first key

#define PCONB_PB8_NGCS3 (0x1 << 8)  // bank 3's chip select
#define PCONG_PG1_EINT1 (0x3 << 2)
#define PUPG_PG1 KEY_LINE
#define EXTINT_EINT1_BITS 0xf0
#define EXTINT_EINT1_FALLING (0x2 << 4)  // a key goes down

// Row offsets from KEYPAD_ADDR, rows A1..A4: the scan's and the status
// query's (either selects the same row).
static const uint8 scan_offsets[KEYPAD_ROWS] = {0x1c, 0x1a, 0x16, 0x0e};
static const uint8 status_offsets[KEYPAD_ROWS] = {0xfd, 0xfb, 0xf7, 0xef};

static inline uint8 read_row(uint8 offset) {
    return *(volatile uint8*)(KEYPAD_ADDR + offset);
}

static inline bool key_line_up() {
    return (PDATG & KEY_LINE) != 0;
}

static inline void wait_press() {
    while (key_line_up()) {
    }
}

static inline void wait_release() {
    while (!key_line_up()) {
    }
}

void keypad_init() {
    power_on(GPIO);
    PCONB |= PCONB_PB8_NGCS3;
    PCONG |= PCONG_PG1_EINT1;
    PUPG &= ~PUPG_PG1;  // pull-up on
    uint32 cpsr = irq_save();
    EXTINT = (EXTINT & ~EXTINT_EINT1_BITS) | EXTINT_EINT1_FALLING;
    irq_restore(cpsr);
    timers_init();
}

// The column of a row's first key down, looking at data bit 3 first, for
// each value of the row's bits but the one with no key down. The scan runs
// inside the keypad handlers, so it looks the column up rather than testing
// bit by bit, and its four rows are unrolled.
static const uint8 first_key_down[KEYPAD_ROW_BITS] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3};

uint8 keypad_scan() {
#pragma GCC unroll 4
    for (uint8 row = 0; row < KEYPAD_ROWS; row++) {
        uint8 keys = read_row(scan_offsets[row]) & KEYPAD_ROW_BITS;
        if (keys != KEYPAD_ROW_BITS) return row * KEYPAD_COLUMNS + first_key_down[keys];
    }
    return KEYPAD_FAILURE;
}

uint8 keypad_status(uint8 scancode) {
    if (scancode > KEYPAD_KEYF) return KEY_UP;
    uint8 keys = read_row(status_offsets[scancode / KEYPAD_COLUMNS]);
    return (keys & (FIRST_COLUMN_BIT >> (scancode % KEYPAD_COLUMNS))) ? KEY_UP : KEY_DOWN;
}

uint8 keypad_getchar() {
    wait_press();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    uint8 code = keypad_scan();
    wait_release();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    return code;
}

uint8 keypad_getchartime(uint16* ms) {
    wait_press();
    timer3_start();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    uint8 code = keypad_scan();
    wait_release();
    *ms = timer3_stop() / 10;  // the stopwatch counts tenths of a millisecond
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    return code;
}

uint8 keypad_timeout_getchar(uint16 ms) {
    // One deadline covers the press, the debounce and the release.
    timer3_start_timeout((uint16)(ms * 10));
    while (key_line_up() && !timer3_timeout()) {
    }
    if (timer3_timeout()) return KEYPAD_TIMEOUT;
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    uint8 code = keypad_scan();
    while (!key_line_up() && !timer3_timeout()) {
    }
    if (timer3_timeout()) return KEYPAD_TIMEOUT;
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    return code;
}

// Waits out presses of other keys one by one until `scancode` is seen down;
// returns with that key still held.
static void wait_for_key(uint8 scancode) {
    for (;;) {
        wait_press();
        sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
        if (keypad_scan() == scancode) return;
        wait_release();
        sw_delay_ms(KEYPAD_KEYUP_DELAY);
    }
}

void keypad_wait_keydown(uint8 scancode) {
    wait_for_key(scancode);
}

void keypad_wait_keyup(uint8 scancode) {
    wait_for_key(scancode);
    wait_release();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

void keypad_wait_any_keydown() {
    wait_press();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
}

void keypad_wait_any_keyup() {
    wait_press();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    wait_release();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

void keypad_open(void (*isr)()) {
    irq_source_open(pISR_KEYPAD, isr, BIT_KEYPAD);
}

void keypad_close() {
    irq_source_close(pISR_KEYPAD, isr_KEYPAD_dummy, BIT_KEYPAD);
}
