// Touch screen driver. PE4..PE7 switch the panel between touch detect and
// powering one plate; the plate voltages are read on the converter (x on
// AIN1, growing to the right; y on AIN0, growing upwards). A touch pulls the
// pen line (PG2, EINT2) low while the panel is in touch detect.
#include "ts.h"

#include "adc.h"
#include "lcd.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

#define PEN_LINE 0x4  // PDATG bit 2: 0 while touched
#define PANEL_TOUCH_DETECT 0xb0
#define PANEL_X_PLATE 0x60
#define PANEL_Y_PLATE 0x90
#define TS_CLOCKS 0x1480  // CLKCON: converter (12), I/O ports (10), BDMA (7)

#define PCONE_PE4_PE7_BITS 0xff00
#define PCONE_PE4_PE7_OUTPUTS 0x5500
#define PUPE_PE4_PE7 0xf0
#define PCONG_PG2_EINT2 (0x3 << 4)
#define EXTINT_EINT2_BITS 0x700
#define EXTINT_EINT2_FALLING (0x2 << 8)  // a touch

#define CROSS_X 160
#define CROSS_Y 120
#define CROSS_ARM 5

// The driver's own steps; not for callers, visible for checking on the board.
void ts_calibrate();
void ts_scan(uint16* Vx, uint16* Vy);
void ts_sample2coord(uint16 Vx, uint16 Vy, uint16* x, uint16* y);

// Plate voltages at the screen edges, from the calibration.
static uint16 Vxmin = 0;  // left
static uint16 Vxmax = 0;  // right
static uint16 Vymin = 0;  // bottom
static uint16 Vymax = 0;  // top

static uint8 state = OFF;

static inline bool pen_up() {
    return (PDATG & PEN_LINE) != 0;
}

static inline void wait_touch() {
    while (pen_up()) {
    }
}

static inline void wait_release() {
    while (!pen_up()) {
    }
}

void ts_init() {
    CLKCON |= TS_CLOCKS;
    PCONE = (PCONE & ~PCONE_PE4_PE7_BITS) | PCONE_PE4_PE7_OUTPUTS;
    PUPE |= PUPE_PE4_PE7;  // pull-ups off
    PCONG |= PCONG_PG2_EINT2;
    uint32 cpsr = irq_save();
    EXTINT = (EXTINT & ~EXTINT_EINT2_BITS) | EXTINT_EINT2_FALLING;
    irq_restore(cpsr);
    lcd_init();
    adc_init();
    PDATE = PANEL_TOUCH_DETECT;
    ts_on();
    ts_calibrate();
    ts_off();
}

void ts_on() {
    adc_on();
    state = ON;
}

void ts_off() {
    adc_off();
    state = OFF;
}

uint8 ts_status() {
    return state;
}

void ts_scan(uint16* Vx, uint16* Vy) {
    PDATE = PANEL_X_PLATE;
    *Vx = adc_getSample(ADC_AIN1);
    PDATE = PANEL_Y_PLATE;
    *Vy = adc_getSample(ADC_AIN0);
    PDATE = PANEL_TOUCH_DETECT;
}

void ts_sample2coord(uint16 Vx, uint16 Vy, uint16* x, uint16* y) {
    if (Vx < Vxmin)
        *x = 0;
    else if (Vx >= Vxmax)
        *x = LCD_WIDTH - 1;
    else
        *x = (uint16)(((int32)(Vx - Vxmin) * LCD_WIDTH) / (int32)(Vxmax - Vxmin));

    if (Vy < Vymin)
        *y = LCD_HEIGHT - 1;
    else if (Vy >= Vymax)
        *y = 0;
    else
        *y = (uint16)(LCD_HEIGHT - 1 - ((int32)(Vy - Vymin) * LCD_HEIGHT) / (int32)(Vymax - Vymin));
}

// The panel's voltages now, as a screen position.
static void measure_position(uint16* x, uint16* y) {
    uint16 Vx, Vy;
    ts_scan(&Vx, &Vy);
    ts_sample2coord(Vx, Vy, x, y);
}

// A touch on a corner target: the voltages at its start, then the release.
static void measure_touch(uint16* Vx, uint16* Vy) {
    wait_touch();
    sw_delay_ms(TS_DOWN_DELAY);
    ts_scan(Vx, Vy);
    wait_release();
}

#define TARGET_SQUARE 4  // the corner targets, in pixels a side

static void corner_square(uint16 left, uint16 top, uint8 color) {
    for (uint16 y = top; y < top + TARGET_SQUARE; y++)
        lcd_draw_hline(left, left + TARGET_SQUARE - 1, y, color, 1);
}

static void cross(uint8 color) {
    lcd_draw_hline(CROSS_X - CROSS_ARM, CROSS_X + CROSS_ARM, CROSS_Y, color, 1);
    lcd_draw_vline(CROSS_Y - CROSS_ARM, CROSS_Y + CROSS_ARM, CROSS_X, color, 1);
}

static bool within(uint16 value, uint16 centre) {
    return value >= centre - PX_ERROR && value <= centre + PX_ERROR;
}

void ts_calibrate() {
    uint16 x, y;
    lcd_on();
    do {
        lcd_clear();
        lcd_puts(10, 200, BLACK, "Calibrando la pantalla tactil...");

        lcd_puts(10, 216, BLACK, "Pulse la esquina superior izquierda:");
        corner_square(0, 0, BLACK);
        measure_touch(&Vxmin, &Vymax);
        corner_square(0, 0, WHITE);
        lcd_puts(304, 216, BLACK, "OK");
        sw_delay_s(1);

        lcd_puts(10, 216, BLACK, "Pulse la esquina inferior derecha:     ");
        corner_square(LCD_WIDTH - TARGET_SQUARE, LCD_HEIGHT - TARGET_SQUARE, BLACK);
        measure_touch(&Vxmax, &Vymin);
        corner_square(LCD_WIDTH - TARGET_SQUARE, LCD_HEIGHT - TARGET_SQUARE, WHITE);
        lcd_puts(288, 216, BLACK, "OK");
        sw_delay_s(1);

        lcd_puts(10, 216, BLACK, "Pulse sobre la cruz:                  ");
        cross(BLACK);
        wait_touch();
        sw_delay_ms(TS_DOWN_DELAY);
        measure_position(&x, &y);
        wait_release();
        cross(WHITE);
        lcd_puts(178, 216, BLACK, "OK");
        sw_delay_s(1);
    } while (!within(x, CROSS_X) || !within(y, CROSS_Y));
    lcd_clear();
    lcd_off();
}

void ts_wait_down() {
    wait_touch();
    sw_delay_ms(TS_DOWN_DELAY);
}

void ts_wait_up() {
    wait_touch();
    sw_delay_ms(TS_DOWN_DELAY);
    wait_release();
}

void ts_getpos(uint16* x, uint16* y) {
    wait_touch();
    sw_delay_ms(TS_DOWN_DELAY);
    measure_position(x, y);
    wait_release();
}

void ts_getpostime(uint16* x, uint16* y, uint16* ms) {
    wait_touch();
    timer3_start();
    sw_delay_ms(TS_DOWN_DELAY);
    measure_position(x, y);
    wait_release();
    *ms = timer3_stop() / 10;  // the stopwatch counts tenths of a millisecond
}

uint8 ts_timeout_getpos(uint16* x, uint16* y, uint16 ms) {
    *x = 0;
    *y = 0;
    timer3_start_timeout((uint16)(ms * 10));
    while (pen_up() && !timer3_timeout()) {
    }
    if (timer3_timeout()) return TS_TIMEOUT;
    sw_delay_ms(TS_DOWN_DELAY);
    measure_position(x, y);
    while (!pen_up() && !timer3_timeout()) {
    }
    if (timer3_timeout()) return TS_TIMEOUT;
    return TS_OK;
}

void ts_open(void (*isr)()) {
    irq_source_open(pISR_TS, isr, BIT_TS);
}

void ts_close() {
    irq_source_close(pISR_TS, isr_TS_dummy, BIT_TS);
}
