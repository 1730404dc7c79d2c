// The bicycle trip computer: shared state, start-up, the main loop and its
// five pages, the rider's entries and the interrupt handlers of the wheel
// pulse, the clock tick, the chronometer, the touch screen and the keypad.
//
// Measurements are Q.6 fixed point: an unsigned 32-bit value with 6 fraction
// bits. Every product and quotient below keeps the order of operations (and so
// the truncations) that the displayed figures are defined by.
//
// The main loop and the handlers share single bytes and aligned words only.
// Where the main loop tests a flag and then rewrites it, or changes a register
// that handlers change too, it does so with IRQs off for those few
// instructions. No handler waits: the touch screen's 300 ms and the keypad's
// release-plus-100 ms are counted by timer 2 in 1 ms ticks.
//
// Choices of this firmware: the chronometer ticks every 10 ms, so it reads
// real time; a pulse's period is timed to 0.5 us by timer 0, and the speed
// drops to 0 once no pulse has come for 5 s; no speed is measured over a
// time the entry screens held the interrupts masked; the energy counts on
// across midnight; the page 4 reset restarts both of its figures; a pass
// draws each cell once, with what it is to show (fields that change width
// blank only what a wider earlier value left), and nothing is drawn past
// the screen's right edge.

#include "common_types.h"
#include "keypad.h"
#include "lcd.h"
#include "leds.h"
#include "rtc.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"
#include "ts.h"
#include "uart.h"
#include "wheelEmulator.h"

// Keypad commands.
#define TECLA_RESET 0xb
#define TECLA_START_STOP 0xc
#define TECLA_CONF 0xd
#define TECLA_CANCELAR 0xe
#define TECLA_OK 0xf

// Page backgrounds, BMP images that the loader puts in RAM.
#define Pantalla0 ((uint8*)0x0c240000)
#define Pantalla1 ((uint8*)0x0c250000)
#define Pantalla2 ((uint8*)0x0c260000)
#define Pantalla4 ((uint8*)0x0c270000)

#define MUESTRAS 10

// Q.6 constants: pi, and the six fraction bits in millionths.
#define PI 0xc9
#define D1 500000
#define D2 250000
#define D3 125000
#define D4 62500
#define D5 31250
#define D6 15625

// A car's fuel use, litres per km, and the price of a litre, in Q.6.
#define CONSUMO_COMBUSTIBLE 0x04
#define PRECIO_COMBUSTIBLE 0x4D

typedef struct {
    uint8 horas;
    uint8 minutos;
    uint8 segundos;
    uint32 decimas;  // ticks not yet carried into seconds, 100 a second
} tCrono;

// ---------------------------------------------------------------------------
// Shared state
// ---------------------------------------------------------------------------

volatile uint32 longitud;        // wheel circumference, m, Q.6
volatile uint32 distancia;       // m, Q.6
volatile uint32 velocidadMS;     // m/s, Q.6
volatile uint32 velocidadKH;     // km/h, Q.6
volatile uint32 velocidadMax;    // whole km/h
volatile uint32 velocidadMedia;  // km/h, Q.6
volatile uint32 medias[MUESTRAS];
volatile uint8 numMedias;
volatile uint32 calorias;            // kcal, Q.6
volatile uint32 ahorro_combustible;  // euros, Q.6
volatile uint32 peso;                // whole kg
volatile uint8 pantalla;
volatile uint8 clear;
volatile tCrono cronometro;
volatile boolean crono;
volatile rtc_time_t rtc_time;
volatile uint32 time;     // clock ticks of 5/128 s since the tick was opened
volatile uint32 timeOld;  // time at the previous wheel pulse
volatile uint8 oldHora;   // start of the ride's energy count
volatile uint8 oldMin;
volatile boolean wheelTick = TRUE;
volatile boolean cargaFondo;
volatile uint8 tecla;

// The distance at the last reset of the fuel saving.
static volatile uint32 distanciaAhorro;

// Pulses still to come that add their distance but give no speed, because
// their period spans a time when every interrupt was masked and the clock
// tick stood still. The last of them starts a new period.
static volatile uint8 pulsosSinVelocidad;

// What the variable-width fields drew since the page's background: cells to
// blank when they narrow.
static uint8 kmDigitosMostrados;
static boolean horasTresDigitos;

// ---------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------

uint32 getEnt(uint32 n);
uint32 getDec(uint32 n);
uint32 HexToDec(uint32 tecla);

void systemInit();
void pantalla0();
void pantalla1();
void pantalla2();
void pantalla3();
void pantalla4();
void init_ISR_touchpad(void (*isr)());
void init_ISR_keypad(void (*isr)());
void close_ISR_keypad();
void close_ISR_wheel();
void mostrarMsgTouchpad();

void showVelocidad();
void showDistancia();
void showVelocidadMaxima();
void resetDistancia();
void resetVelocidades();
void abrirBaseTiempos();

void calcularVelocidadMedia();
void nuevaMuestra();
void showVelocidadMedia();
void showDiferenciaVelocidades();

void timer1_init();
void timer1_open_ms(void (*isr)());
void timer1_close_ms();
void showCronometro();
void resetCronometro();

void iniciar_reloj();
void mostrar_hora();

uint32 getKeypadNum();
void pintaCuadro();
void getWheel();
void getPeso();
void showConfiguracion();

void showCalorias();
void showAhorroCombustible();
void resetCalComb();

void touchpad_ISR() __attribute__((interrupt("IRQ")));
void keypad_ISR() __attribute__((interrupt("IRQ")));
void isr_esperas() __attribute__((interrupt("IRQ")));
void wheelTickHandler() __attribute__((interrupt("IRQ")));
void isr_tick() __attribute__((interrupt("IRQ")));
void isr_baseTiempos() __attribute__((interrupt("IRQ")));
void isr_crono() __attribute__((interrupt("IRQ")));

// ---------------------------------------------------------------------------
// Critical sections of the main line
// ---------------------------------------------------------------------------

static void intmskSet(uint32 bits) {
    uint32 cpsr = irq_save();
    INTMSK |= bits;
    irq_restore(cpsr);
}

static void intmskClear(uint32 bits) {
    uint32 cpsr = irq_save();
    INTMSK &= ~bits;
    irq_restore(cpsr);
}

// Consumes the command `code` if it is the one pending.
static boolean takeKey(uint8 code) {
    uint32 cpsr = irq_save();
    boolean found = (tecla == code);
    if (found) tecla = 0;
    irq_restore(cpsr);
    return found;
}

// Reads a flag and sets it to `value` in one step.
static uint8 exchangeFlag(volatile uint8& flag, uint8 value) {
    uint32 cpsr = irq_save();
    uint8 old = flag;
    flag = value;
    irq_restore(cpsr);
    return old;
}

// ---------------------------------------------------------------------------
// Fixed point
// ---------------------------------------------------------------------------

uint32 getEnt(uint32 n) {
    return n >> 6;
}

uint32 getDec(uint32 n) {
    uint32 dec = 0;
    if (n & 0x20) dec += D1;
    if (n & 0x10) dec += D2;
    if (n & 0x08) dec += D3;
    if (n & 0x04) dec += D4;
    if (n & 0x02) dec += D5;
    if (n & 0x01) dec += D6;
    return dec;
}

uint32 HexToDec(uint32 tecla) {
    return (tecla >> 4) * 10 + (tecla & 0xf);
}

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

#define CELL_WIDTH 8
#define CELL_WIDTH_X2 16

static uint32 digitCount(uint32 v) {
    uint32 n = 1;
    while (v > 9) {
        v /= 10;
        n++;
    }
    return n;
}

// Strings that may run into the right edge keep only the cells that fit;
// returns where the last cell drawn ends.
static uint16 putsClipped(uint16 x, uint16 y, const char* s, uint16 cellWidth) {
    char cell[2] = {0, 0};
    for (; *s != 0 && x + cellWidth <= LCD_WIDTH; s++, x += cellWidth) {
        cell[0] = *s;
        if (cellWidth == CELL_WIDTH_X2) {
            lcd_puts_x2(x, y, BLACK, cell);
        } else {
            lcd_puts(x, y, BLACK, cell);
        }
    }
    return x;
}

static void blankX2(uint16 x, uint16 y) {
    lcd_puts_x2(x, y, BLACK, " ");
}

// Blank cells from x on, up to `end`.
static void blanksUpTo(uint16 x, uint16 end, uint16 y, uint16 cellWidth) {
    for (; x < end && x + cellWidth <= LCD_WIDTH; x += cellWidth) {
        if (cellWidth == CELL_WIDTH_X2) {
            blankX2(x, y);
        } else {
            lcd_puts(x, y, BLACK, " ");
        }
    }
}

// Normal-size text beside a double-size number sits this far down its band.
#define TEXT_DROP 12
#define CELL_HEIGHT 16
#define CELL_HEIGHT_X2 32

// White over the rows y .. y + rows - 1 from x0 up to x1, each pixel once.
static void blankRect(uint16 x0, uint16 x1, uint16 y, uint16 rows) {
    if (x1 > x0) lcd_draw_hline(x0, x1 - 1, y, WHITE, rows);
}

// The double-height band from x0 up to x1 at y made white around the
// normal-size text drawn from t0 up to t1 on the band's row y + TEXT_DROP:
// the text's pixels are not touched, so a frame never catches it erased.
static void blankBandAround(uint16 x0, uint16 t0, uint16 t1, uint16 x1, uint16 y) {
    if (t0 < x0) t0 = x0;
    if (t0 > x1) t0 = x1;
    if (t1 > x1) t1 = x1;
    if (t1 < t0) t1 = t0;
    blankRect(x0, t0, y, CELL_HEIGHT_X2);
    blankRect(t0, t1, y, TEXT_DROP);
    blankRect(t0, t1, y + TEXT_DROP + CELL_HEIGHT, CELL_HEIGHT_X2 - TEXT_DROP - CELL_HEIGHT);
    blankRect(t1, x1, y, CELL_HEIGHT_X2);
}

// A field whose unit moves with the number's width leaves old cells beside
// the unit when the width changes: then, after the field's own drawing, the
// cells between the number and the unit and those after the unit up to the
// field's right end are blanked. `shown` keeps the width last drawn, so a
// steady value costs nothing more.
static void wipeAroundUnit(uint8& shown, uint8 digits, uint16 numberEnd, uint16 unit,
                           uint16 unitEnd, uint16 fieldEnd, uint16 y, uint16 cellWidth) {
    if (shown == digits) return;
    shown = digits;
    blanksUpTo(numberEnd, unit, y, cellWidth);
    blanksUpTo(unitEnd, fieldEnd, y, cellWidth);
}

// A number of at most two digits in a two-character field: 0..9 get a
// leading 0; anything larger is drawn whole at the field's start.
static void putTwoDigits(uint16 x, uint16 y, uint32 v, boolean doubleSize) {
    if (doubleSize) {
        if (v <= 9) {
            lcd_putint_x2(x, y, BLACK, 0);
            lcd_putint_x2(x + CELL_WIDTH_X2, y, BLACK, v);
        } else {
            lcd_putint_x2(x, y, BLACK, v);
        }
    } else {
        if (v <= 9) {
            lcd_putint(x, y, BLACK, 0);
            lcd_putint(x + CELL_WIDTH, y, BLACK, v);
        } else {
            lcd_putint(x, y, BLACK, v);
        }
    }
}

// A number in double size at x; returns where the text after it goes: two
// cells on from x, or right after the last digit if that is further.
static uint16 putNumberX2(uint16 x, uint16 y, uint32 v) {
    lcd_putint_x2(x, y, BLACK, v);
    uint16 end = x + CELL_WIDTH_X2 * digitCount(v);
    return x + 32 > end ? x + 32 : end;
}

// A speed right-aligned in three double cells from x (blanks before a
// shorter number); returns where its unit goes: two cells on from the
// number's start, or right after its last digit.
static uint16 putRightAligned(uint16 x, uint16 y, uint32 v) {
    if (v <= 99) {
        blankX2(x, y);
        x += CELL_WIDTH_X2;
    }
    if (v <= 9) {
        blankX2(x, y);
        x += CELL_WIDTH_X2;
    }
    return putNumberX2(x, y, v);
}

// ---------------------------------------------------------------------------
// Start-up and main loop
// ---------------------------------------------------------------------------

void systemInit() {
    peso = 80;
    calorias = 0;
    distancia = 0;
    longitud = 0;
    velocidadMS = 0;
    velocidadKH = 0;
    velocidadMax = 0;
    pantalla = 0;
    clear = 0;
    resetCronometro();
    numMedias = 0;
    velocidadMedia = 0;
    cargaFondo = FALSE;

    sys_init();
    uart0_init();
    lcd_init();
    leds_init();
    keypad_init();
    ts_init();
    rtc_init();
    timers_init();
    timer1_init();
    timer1_open_ms(isr_crono);
    lcd_clear();
    lcd_on();

    iniciar_reloj();
    getWheel();
    getPeso();

    rtc_open(isr_tick, 4);
    abrirBaseTiempos();
    startWheelEmulator(wheelTickHandler, 10);
    init_ISR_touchpad(touchpad_ISR);
    init_ISR_keypad(keypad_ISR);
}

int main() {
    systemInit();
    for (;;) {
        calcularVelocidadMedia();

        // A cleared screen has lost its background too, whenever the page
        // change that asked for the clear came in.
        if (exchangeFlag(clear, 0)) {
            lcd_clear();
            cargaFondo = FALSE;
        }

        switch (pantalla) {
            case 0:
                pantalla0();
                break;
            case 1:
                if (takeKey(TECLA_RESET)) resetDistancia();
                pantalla2();
                break;
            case 2:
                if (takeKey(TECLA_RESET)) resetCronometro();
                pantalla1();
                break;
            case 3:
                if (takeKey(TECLA_RESET)) resetVelocidades();
                pantalla3();
                break;
            case 4:
                if (takeKey(TECLA_RESET)) resetCalComb();
                pantalla4();
                break;
            default:
                break;
        }

        if (tecla == TECLA_CONF) {
            showConfiguracion();
            // The key that answered the last question is no command.
            tecla = 0;
        }

        if (exchangeFlag(wheelTick, FALSE)) led_toggle(LEFT_LED);
    }
}

// True when the page must draw its background (once per visit).
static boolean backgroundMissing() {
    return !exchangeFlag(cargaFondo, TRUE);
}

void pantalla0() {
    if (backgroundMissing()) lcd_putWallpaper(Pantalla0);
    mostrar_hora();
}

// Page 2: the chronometer.
void pantalla1() {
    if (backgroundMissing()) {
        lcd_putWallpaper(Pantalla1);
        horasTresDigitos = FALSE;
    }
    if (takeKey(TECLA_START_STOP)) crono = !crono;
    showCronometro();
}

// Page 1: speed and distance.
void pantalla2() {
    if (backgroundMissing()) {
        lcd_putWallpaper(Pantalla2);
        kmDigitosMostrados = 0;
    }
    showVelocidad();
    showDistancia();
}

void pantalla3() {
    showVelocidadMedia();
    showVelocidadMaxima();
    showDiferenciaVelocidades();
}

void pantalla4() {
    if (backgroundMissing()) lcd_putWallpaper(Pantalla4);
    showCalorias();
    showAhorroCombustible();
}

// ---------------------------------------------------------------------------
// Touch screen and keypad: the handlers note the event and return; timer 2
// ticks every millisecond while a wait is pending and ends it.
// ---------------------------------------------------------------------------

#define TOUCH_WAIT_MS 300
#define KEY_LINE (1 << 1)  // PDATG bit 1, low while a key is held

// Timer 2 (TCFG0 prescaler 1 shared with timer 3, TCFG1 MUX 2, TCON 15..12).
#define TCFG0_PRESCALER1_SHIFT 8
#define TCFG0_PRESCALER1_MASK 0x0000ff00
#define TCFG1_MUX2_MASK 0x00000f00
#define TCFG1_MUX2_DIV32 0x00000400
#define TCON_TIMER2_MASK 0x0000f000
#define TCON_TIMER2_START 0x00001000
#define TCON_TIMER2_LOAD 0x0000a000  // auto-reload, manual update
#define TCON_TIMER2_RUN 0x00009000   // auto-reload, start
#define TCON_TIMER3_START 0x00010000
// Prescaler 1 as the timer-3 stopwatch and timeout program it (10 kHz at
// the 1/32 divider).
#define PRESCALER1_STOPWATCH (((mclk / 320000) - 1) & 0xff)

// A key's way to `tecla`: held (the first KEYPAD_KEYDOWN_DELAY ms after its
// press edge the line is not looked at, so that the contact's bounce is not
// taken for a release), then the line's first high reading is its release;
// 100 ms later it is given. Whatever the line does in those 100 ms (the
// release's bounce, another key) is not seen, as the key line's requests
// meanwhile are dropped. A key still down at the end came during the wait:
// it is waited out as one held, and gives nothing.
enum : uint8 { KEY_IDLE, KEY_HELD, KEY_SETTLING };
#define KEY_DISCARDED 0xfe  // in keyPressed: the key held gives nothing

static volatile uint16 touchWaitMs;  // 0: no page turn pending
static volatile uint8 keyState;
static volatile uint16 keyMs;      // held: press delay left; settling: wait left
static volatile uint8 keyPressed;  // code scanned at the press

// Prescaler 1 as the tick programs it, in its TCFG0 place; and one
// millisecond's timer-2 count at the tick's 1/32 divider for every value of
// prescaler 1, since a timer-3 user may hold it at another. Both worked out
// in the main line (for the mclk they were worked out for), so that no
// handler divides.
#define PRESCALER1_VALUES 256
#define TIMER2_DIVIDER 32
static uint32 waitPrescaler;
static uint16 countPerMsByPrescaler1[PRESCALER1_VALUES];
static uint32 waitCountsMclk;

// Main line, before the touch or keypad handler is installed: timer 2's
// handler into its slot (its source stays masked) and the tick's counts.
static void prepareWaitTick() {
    pISR_TIMER2 = (uint32)isr_esperas;
    if (waitCountsMclk == mclk) return;
    waitPrescaler = PRESCALER1_STOPWATCH << TCFG0_PRESCALER1_SHIFT;
    for (uint32 prescaler = 1; prescaler <= PRESCALER1_VALUES; prescaler++) {
        uint32 count = mclk / (prescaler * TIMER2_DIVIDER * 1000);
        if (count == 0) count = 1;
        if (count > 0xffff) count = 0xffff;
        countPerMsByPrescaler1[prescaler - 1] = count;
    }
    waitCountsMclk = mclk;
}

// Timer-2 counts in one millisecond at the prescaler 1 in `tcfg0`. Taken at
// every tick, so a timer-3 user that changes the shared prescaler only
// changes the length of the tick under way. The divider is the tick's own
// 1/32: it is set whenever the tick starts, and only start-up code, before
// these handlers exist, writes TCFG1 whole.
static inline uint32 timer2CountPerMs(uint32 tcfg0) {
    return countPerMsByPrescaler1[(tcfg0 & TCFG0_PRESCALER1_MASK) >> TCFG0_PRESCALER1_SHIFT];
}

// From the touch or keypad handler, once its own source is acknowledged:
// masks that source (the wait takes over from it) and starts the millisecond
// tick unless it already runs. Inside a handler nothing else changes these
// registers, so each is read once and written back once.
static inline __attribute__((always_inline)) void startWait(uint32 sourceBit) {
    uint32 intmsk = INTMSK | sourceBit;
    uint32 tcon = TCON;
    if ((tcon & TCON_TIMER2_START) && !(intmsk & BIT_TIMER2)) {
        INTMSK = intmsk;
        return;
    }
    // Prescaler 1 is rewritten only while timer 3 is idle, and only to the
    // value its stopwatch and timeout use, so no timer-3 count is disturbed.
    uint32 tcfg0 = TCFG0;
    if (!(tcon & TCON_TIMER3_START) || TCNTO3 == 0) {
        tcfg0 = (tcfg0 & ~TCFG0_PRESCALER1_MASK) | waitPrescaler;
        TCFG0 = tcfg0;
    }
    TCFG1 = (TCFG1 & ~TCFG1_MUX2_MASK) | TCFG1_MUX2_DIV32;
    TCNTB2 = timer2CountPerMs(tcfg0);
    tcon &= ~TCON_TIMER2_MASK;
    TCON = tcon | TCON_TIMER2_LOAD;
    TCON = tcon | TCON_TIMER2_RUN;
    I_ISPC = BIT_TIMER2;
    INTMSK = intmsk & ~BIT_TIMER2;
}

// A touch turns the page 300 ms later; further touches until then are not
// seen (the source stays masked).
void touchpad_ISR() {
    touchWaitMs = TOUCH_WAIT_MS;
    I_ISPC = BIT_TOUCHPAD;
    startWait(BIT_TOUCHPAD);
}

// A key goes down: its code reaches `tecla` 100 ms after its release.
void keypad_ISR() {
    keyPressed = keypad_scan();
    keyState = KEY_HELD;
    keyMs = KEYPAD_KEYDOWN_DELAY;
    I_ISPC = BIT_KEYPAD;
    startWait(BIT_KEYPAD);
}

// Each variable is read once and written back once: the handlers do not
// nest, so nothing changes them meanwhile.
void isr_esperas() {
    uint32 touchMs = touchWaitMs;
    if (touchMs != 0) {
        touchWaitMs = touchMs - 1;
        if (touchMs == 1) {
            uint32 page = pantalla;
            pantalla = (page == 4) ? 0 : page + 1;
            clear = 1;
            cargaFondo = FALSE;
            I_ISPC = BIT_TOUCHPAD;  // touches seen meanwhile
            INTMSK &= ~BIT_TOUCHPAD;
        }
    }

    uint32 state = keyState;
    if (state == KEY_HELD) {
        uint32 pressMs = keyMs;
        if (pressMs != 0) {
            keyMs = pressMs - 1;
        } else if (PDATG & KEY_LINE) {
            keyState = KEY_SETTLING;
            keyMs = KEYPAD_KEYUP_DELAY;
        }
        if (keyPressed == KEYPAD_FAILURE) {
            // The press edge was a bounce: take the key once it is there.
            keyPressed = keypad_scan();
        }
    } else if (state == KEY_SETTLING) {
        uint32 settleMs = keyMs;
        keyMs = settleMs - 1;
        if (settleMs == 1) {
            uint32 code = keyPressed;
            if (code <= KEYPAD_KEYF) tecla = code;
            if (PDATG & KEY_LINE) {
                state = KEY_IDLE;
                I_ISPC = BIT_KEYPAD;  // the edges seen meanwhile
                INTMSK &= ~BIT_KEYPAD;
            } else {
                state = KEY_HELD;  // its press delay is long over
                keyPressed = KEY_DISCARDED;
            }
            keyState = state;
        }
    }

    if (state != KEY_IDLE || touchMs > 1) {
        TCNTB2 = timer2CountPerMs(TCFG0);
    } else {
        TCON &= ~TCON_TIMER2_MASK;
        INTMSK |= BIT_TIMER2;
    }
    I_ISPC = BIT_TIMER2;
}

void init_ISR_touchpad(void (*isr)()) {
    prepareWaitTick();
    pISR_TOUCHPAD = (uint32)isr;
    I_ISPC = BIT_TOUCHPAD;
    uint32 cpsr = irq_save();
    touchWaitMs = 0;
    INTMSK &= ~(BIT_GLOBAL | BIT_TOUCHPAD);
    irq_restore(cpsr);
}

void init_ISR_keypad(void (*isr)()) {
    prepareWaitTick();
    pISR_KEYPAD = (uint32)isr;
    I_ISPC = BIT_KEYPAD;
    uint32 cpsr = irq_save();
    keyState = KEY_IDLE;
    INTMSK &= ~(BIT_GLOBAL | BIT_KEYPAD);
    irq_restore(cpsr);
}

// Also drops a key that is still on its way to `tecla`.
void close_ISR_keypad() {
    uint32 cpsr = irq_save();
    INTMSK |= BIT_GLOBAL | BIT_KEYPAD;
    keyState = KEY_IDLE;
    irq_restore(cpsr);
    pISR_KEYPAD = (uint32)isr_KEYPAD_dummy;
}

void close_ISR_wheel() {
    intmskSet(BIT_GLOBAL | BIT_TIMER4);
    pISR_TIMER4 = (uint32)isr_TIMER4_dummy;
}

void mostrarMsgTouchpad() {
    lcd_puts(20, 192, BLACK, "PULSA PARA CAMBIAR EL MENU");
    keypad_wait_any_keydown();
    lcd_clear();
}

// ---------------------------------------------------------------------------
// Wheel pulses, speed and distance
// ---------------------------------------------------------------------------

// The wheel's time base: timer 0 counts down from BASE_CUENTA at 2 MHz and
// reloads at once, and its handler counts the reloads, so that a reading is
// the time in 0.5 us steps (32 bits of them last 35 minutes): the clock
// tick's 39 ms are far too coarse for a pulse every 73 ms. Nothing else uses
// timer 0; its prescaler, shared with the chronometer's timer 1, stays at
// the 0 that timer 1 is set up with, and its divider is 1/32.
#define BASE_CUENTA 65535
#define TCFG1_MUX0_MASK 0x0000000f
#define TCFG1_MUX0_DIV32 0x00000004
#define TCON_TIMER0_MASK 0x0000000f
#define TCON_TIMER0_LOAD 0x0000000a  // auto-reload, manual update
#define TCON_TIMER0_RUN 0x00000009   // auto-reload, start
#define INT_TIMER0 13                // BIT_TIMER0's place

// km/h in Q.6 for one Q.6 metre a microsecond: 3.6 x 1,000,000. Below
// 2^32 for every wheel the entry takes (up to radius 165, 663 in Q.6).
#define KH_POR_MICROSEGUNDO 3600000

// A pulse's reading is late by as long as other handlers held it off: all
// that can come before it, one after the other, take some 26 us
// (bench/firmware_cycles). The period is taken 32 us longer, so that a
// previous pulse read late never makes the speed come out above the true
// one; at the fastest pulse (72.7 ms) it reads 0.044 % low.
#define RETARDO_MAXIMO_US 32

// No pulse for this many clock ticks (5 s, longer than the emulator's
// slowest period of 4.2 s): the wheel stands.
#define PARADA_TICKS 128

static volatile uint32 desbordesBase;     // reloads of the time base
static volatile uint32 instanteAnterior;  // the time base at the previous pulse

void isr_baseTiempos() {
    desbordesBase = desbordesBase + 1;
    I_ISPC = BIT_TIMER0;
}

// Start-up, just before the wheel's pulses start: the time base started,
// and the first pulse measured from here.
void abrirBaseTiempos() {
    desbordesBase = 0;
    instanteAnterior = 0u - BASE_CUENTA;  // no reload, the whole count left
    set_field_irqs_off(TCFG1, TCFG1_MUX0_MASK, TCFG1_MUX0_DIV32);
    TCNTB0 = BASE_CUENTA;
    set_field_irqs_off(TCON, TCON_TIMER0_MASK, TCON_TIMER0_LOAD);
    set_field_irqs_off(TCON, TCON_TIMER0_MASK, TCON_TIMER0_RUN);
    irq_source_open(pISR_TIMER0, isr_baseTiempos, BIT_TIMER0);
}

// The time base now, from a handler, less a constant that differences
// cancel: the reloads less the count. A reload that its handler has not
// counted yet shows as its pending request with the count started again from
// the top half; a pending request with the count near 0 came after the count
// was read.
static inline __attribute__((always_inline)) uint32 instanteBase() {
    uint32 cuenta = TCNTO0;  // 16 bits
    uint32 desbordes = desbordesBase + ((INTPND >> INT_TIMER0) & (cuenta >> 15));
    return desbordes * BASE_CUENTA - cuenta;
}

// n / d for a quotient below 2^16, saturated at 0xffff (1023.98 km/h in
// Q.6): one compare and subtract a bit, with no loop, where the library's
// general division takes twice as long here.
static inline __attribute__((always_inline)) uint32 cociente16(uint32 n, uint32 d) {
    if ((n >> 16) >= d) return 0xffff;
    uint32 q = 0;
#pragma GCC unroll 16
    for (int bit = 15; bit >= 0; bit--) {
        if ((n >> bit) >= d) {
            n -= d << bit;
            q |= 1u << bit;
        }
    }
    return q;
}

void isr_tick() {
    time = time + 1;
    if (time - timeOld > PARADA_TICKS) {
        velocidadMS = 0;
        velocidadKH = 0;
    }
    I_ISPC = BIT_TICK;
}

void wheelTickHandler() {
    uint32 instante = instanteBase();  // first, as near the pulse as can be
    uint32 now = time;
    uint32 circunferencia = longitud;
    distancia = distancia + circunferencia;
    uint8 sinVelocidad = pulsosSinVelocidad;
    if (sinVelocidad != 0) {  // its period spans a mask: distance only
        pulsosSinVelocidad = sinVelocidad - 1;
    } else if (now - timeOld > PARADA_TICKS) {
        velocidadMS = 0;
        velocidadKH = 0;
    } else {
        // In microseconds, halves counted whole.
        uint32 periodo = ((instante - instanteAnterior + 1) >> 1) + RETARDO_MAXIMO_US;
        uint32 kh = cociente16(circunferencia * KH_POR_MICROSEGUNDO, periodo);
        velocidadKH = kh;
        velocidadMS = (kh * 5) / 18;  // / 3.6
        uint32 whole = getEnt(kh);
        if (whole > velocidadMax) velocidadMax = whole;
    }
    instanteAnterior = instante;
    timeOld = now;
    wheelTick = TRUE;
    I_ISPC = BIT_WHEELEMULATOR;
}

void showVelocidad() {
    uint32 v = getEnt(velocidadKH);
    lcd_puts_x2(174, 130, BLACK, "VELOCIDAD");
    uint16 after = putRightAligned(194, 180, v);
    putsClipped(after, 192, "  Km/h  ", CELL_WIDTH);
}

// ".mmm km" after the kilometres, in normal size; the field's last whole
// double cell from 40 ends at 312.
#define DISTANCE_TEXT_WIDTH (7 * CELL_WIDTH)
#define DISTANCE_FIELD_END 312

void showDistancia() {
    uint32 metres = getEnt(distancia);
    uint32 m = metres % 1000;
    uint32 k = metres / 1000;
    uint8 kDigits = digitCount(k);

    lcd_puts_x2(10, 130, BLACK, "DISTANCIA");
    lcd_putint_x2(40, 180, BLACK, k);
    uint16 x = 40 + CELL_WIDTH_X2 * kDigits;  // 56 for one digit
    lcd_puts(x, 192, BLACK, ".");
    x += CELL_WIDTH;
    if (m <= 9) {
        lcd_putint(x, 192, BLACK, 0);
        lcd_putint(x + 8, 192, BLACK, 0);
        lcd_putint(x + 16, 192, BLACK, m);
    } else if (m <= 99) {
        lcd_putint(x, 192, BLACK, 0);
        lcd_putint(x + 8, 192, BLACK, m);
    } else {
        lcd_putint(x, 192, BLACK, m);
    }
    lcd_puts(x + 24, 192, BLACK, " km");

    // Fewer kilometre digits than last drawn: the double cells of the wider
    // reading (its text takes three and a half) that this one leaves free are
    // wiped, around its text.
    if (kDigits < kmDigitosMostrados) {
        uint16 textStart = 40 + CELL_WIDTH_X2 * kDigits;
        uint16 oldEnd = 40 + CELL_WIDTH_X2 * (kmDigitosMostrados + 4);
        if (oldEnd > DISTANCE_FIELD_END) oldEnd = DISTANCE_FIELD_END;
        blankBandAround(textStart, textStart, textStart + DISTANCE_TEXT_WIDTH, oldEnd, 180);
    }
    kmDigitosMostrados = kDigits;
}

// Page 3's numbers and units end at most here (two digits and three blanks
// from 226).
#define PAGE3_FIELD_END 306

// A page 3 figure's unit, in normal size in the figure's double-height
// band, which reaches to PAGE3_FIELD_END. Around the unit the band is white
// from the page's clear; when the figure's width changes, what the earlier
// figure left in the band is blanked, but never a pixel of the number or of
// the unit: each pass draws each cell once, with what it is to show.
static void putPage3Unit(uint16 y, const char* unit, uint16 x, uint8 digits, uint16 numberEnd,
                         uint8& shown) {
    uint16 unitEnd = putsClipped(x, y + TEXT_DROP, unit, CELL_WIDTH);
    if (shown == digits) return;
    shown = digits;
    blankBandAround(numberEnd, x, unitEnd, PAGE3_FIELD_END, y);
}

// Page 3's maximum and difference: one digit at 210, two or three at 226;
// the unit two cells on or right after the number.
static void showKmhField(uint16 y, uint32 v, const char* unit, uint8& shown) {
    uint16 x = 210;
    if (v > 9) {
        blankX2(210, y);
        x = 226;
    }
    uint16 after = putNumberX2(x, y, v);
    uint8 digits = digitCount(v);
    putPage3Unit(y, unit, after, digits, x + CELL_WIDTH_X2 * digits, shown);
}

void showVelocidadMaxima() {
    lcd_puts(20, 112, BLACK, "Velocidad maxima: ");
    static uint8 shown;
    showKmhField(100, velocidadMax, "Km/h", shown);
}

void resetDistancia() {
    distancia = 0;
    distanciaAhorro = 0;
}

void resetVelocidades() {
    velocidadMax = 0;
    velocidadMedia = 0;
    for (uint32 i = 0; i < MUESTRAS; i++) medias[i] = 0;
    numMedias = 0;
    velocidadKH = 0;
    velocidadMS = 0;
}

// ---------------------------------------------------------------------------
// Average speed and speed difference
// ---------------------------------------------------------------------------

static rtc_time_t* clockRecord() {
    // Only the main loop uses the record; the driver takes a plain pointer.
    return const_cast<rtc_time_t*>(&rtc_time);
}

void calcularVelocidadMedia() {
    rtc_gettime(clockRecord());
    if (rtc_time.sec % 10 != 0) return;
    nuevaMuestra();
    uint32 suma = 0;
    for (uint32 i = 0; i < numMedias; i++) suma += medias[i];
    velocidadMedia = (suma * 64) / (numMedias * 64);
}

void nuevaMuestra() {
    if (numMedias == MUESTRAS) {
        medias[0] = ((medias[0] + medias[1]) * 64) / 128;
        for (uint32 i = 1; i <= 8; i++) medias[i] = medias[i + 1];
        medias[9] = velocidadKH;
    } else {
        medias[numMedias] = velocidadKH;
        numMedias = numMedias + 1;
    }
}

void showVelocidadMedia() {
    uint32 v = getEnt(velocidadMedia);
    lcd_puts(20, 52, BLACK, "Velocidad media: ");
    uint16 after = putRightAligned(210, 40, v);
    static uint8 shown;
    uint8 digits = digitCount(v);
    uint16 end = digits <= 3 ? 258 : 210 + CELL_WIDTH_X2 * digits;  // right-aligned to 257
    putPage3Unit(40, "Km/h", after, digits, end, shown);
}

void showDiferenciaVelocidades() {
    uint32 a = getEnt(velocidadKH);
    uint32 b = getEnt(velocidadMedia);
    uint32 d = a > b ? a - b : b - a;
    // The label's last cell, a blank, reaches 2 pixels into the number's first
    // cell at 210: it is drawn only up to there.
    lcd_puts(20, 172, BLACK, "Diferencia velocidades:");
    blankRect(20 + 23 * CELL_WIDTH, 210, 172, CELL_HEIGHT);
    static uint8 shown;
    showKmhField(160, d, "Km/h ", shown);
}

// ---------------------------------------------------------------------------
// Chronometer: timer 1 at 2 MHz, one tick every 10 ms
// ---------------------------------------------------------------------------

#define TCON_TIMER1_MASK 0x00000f00
#define TCON_TIMER1_AUTORELOAD 0x00000800
#define TCON_TIMER1_LOAD 0x00000a00  // manual update, auto-reload
#define TCON_TIMER1_RUN 0x00000900   // start, auto-reload
#define TCON_TIMER1_UPDATE 0x00000200
#define TIMER1_COUNT_10MS 20000

void timer1_init() {
    TCFG0 = 0;
    TCFG1 = 0x20;
    TCNTB1 = 0;
    TCMPB1 = 0;
    set_field_irqs_off(TCON, TCON_TIMER1_MASK, TCON_TIMER1_AUTORELOAD);
    TCON = 0;
}

void timer1_open_ms(void (*isr)()) {
    pISR_TIMER1 = (uint32)isr;
    I_ISPC = BIT_TIMER1;
    intmskClear(BIT_GLOBAL | BIT_TIMER1);
    TCFG1 = 0x40;
    TCNTB1 = TIMER1_COUNT_10MS;
    set_field_irqs_off(TCON, TCON_TIMER1_MASK, 0);
    set_field_irqs_off(TCON, 0, TCON_TIMER1_LOAD);
    set_field_irqs_off(TCON, TCON_TIMER1_MASK, 0);
    set_field_irqs_off(TCON, 0, TCON_TIMER1_RUN);
}

void timer1_close_ms() {
    TCNTB1 = 0;
    TCMPB1 = 0;
    set_field_irqs_off(TCON, TCON_TIMER1_MASK, TCON_TIMER1_UPDATE);
    set_field_irqs_off(TCON, TCON_TIMER1_MASK, 0);
    intmskSet(BIT_TIMER1);
    pISR_TIMER1 = (uint32)isr_TIMER1_dummy;
}

void isr_crono() {
    if (crono) cronometro.decimas = cronometro.decimas + 1;
    I_ISPC = BIT_TIMER1;
}

void showCronometro() {
    // The carry takes the whole backlog of ticks in one reading.
    uint32 cpsr = irq_save();
    uint32 hundredths = cronometro.decimas;
    uint32 carry = 0;
    if (hundredths > 99) {
        carry = hundredths / 100;
        hundredths = hundredths % 100;
        cronometro.decimas = hundredths;
    }
    irq_restore(cpsr);

    uint32 s = cronometro.segundos + carry;
    if (s < 60) {
        cronometro.segundos = s;
        carry = 0;
    } else {
        carry = s / 60;
        cronometro.segundos = s % 60;
    }
    uint32 m = cronometro.minutos + carry;
    if (m < 60) {
        cronometro.minutos = m;
        carry = 0;
    } else {
        carry = m / 60;
        cronometro.minutos = m % 60;
    }
    cronometro.horas = cronometro.horas + carry;

    lcd_puts_x2(80, 130, BLACK, "CRONOMETRO");
    uint8 horas = cronometro.horas;
    if (horas > 99) {
        // Three digits grow to the left, clear of the minutes.
        lcd_putint_x2(64, 180, BLACK, horas);
        horasTresDigitos = TRUE;
    } else {
        if (horasTresDigitos) blankX2(64, 180);
        horasTresDigitos = FALSE;
        putTwoDigits(80, 180, horas, TRUE);
    }
    lcd_puts_x2(112, 180, BLACK, ":");
    putTwoDigits(128, 180, cronometro.minutos, TRUE);
    lcd_puts_x2(160, 180, BLACK, ":");
    putTwoDigits(176, 180, cronometro.segundos, TRUE);
    lcd_puts(208, 191, BLACK, ":");
    putTwoDigits(224, 191, hundredths, FALSE);
    lcd_puts(256, 62, BLACK, " ");
}

void resetCronometro() {
    // No tick may slip in between the zeroing and the stop.
    uint32 cpsr = irq_save();
    cronometro.decimas = 0;
    cronometro.segundos = 0;
    cronometro.minutos = 0;
    cronometro.horas = 0;
    crono = FALSE;
    irq_restore(cpsr);
}

// ---------------------------------------------------------------------------
// Clock and calendar
// ---------------------------------------------------------------------------

// Two keys typed as the tens and the units of one field, each echoed as a
// hexadecimal character at (x, y) and 16 pixels further right.
static uint8 typeTwoDigits(uint16 x, uint16 y) {
    tecla = getKeypadNum();
    uint8 value = 10 * tecla;
    lcd_puthex_x2(x, y, BLACK, tecla);
    tecla = getKeypadNum();
    value = value + tecla;
    lcd_puthex_x2(x + CELL_WIDTH_X2, y, BLACK, tecla);
    return value;
}

void iniciar_reloj() {
    pintaCuadro();
    lcd_puts(20, 16, BLACK, "Introduzca la hora inicial");
    uint8 hora = typeTwoDigits(20, 32);
    lcd_puts_x2(52, 32, BLACK, ":");
    uint8 minuto = typeTwoDigits(66, 32);

    lcd_puts(20, 64, BLACK, "Introduzca la fecha: (dd/mm/aa)");
    uint8 dia = typeTwoDigits(20, 80);
    lcd_puts_x2(52, 80, BLACK, "/");
    uint8 mes = typeTwoDigits(66, 80);
    lcd_puts_x2(98, 80, BLACK, "/");
    uint8 anio = typeTwoDigits(112, 80);

    rtc_time.mday = dia;
    rtc_time.mon = mes;
    rtc_time.year = anio;
    rtc_time.hour = hora;
    oldHora = hora;
    rtc_time.min = minuto;
    oldMin = minuto;
    // The seconds are not asked for: a typed time starts at second 00, not
    // at the second of the clock's last reading.
    rtc_time.sec = 0;
    rtc_puttime(clockRecord());

    lcd_puts(20, 144, BLACK, "Pulse ok para continuar");
    keypad_wait_keyup(TECLA_OK);
    lcd_clear();
}

void mostrar_hora() {
    rtc_gettime(clockRecord());
    lcd_puts_x2(210, 120, BLACK, "HORA");
    putTwoDigits(194, 180, rtc_time.hour, TRUE);
    lcd_puts_x2(226, 180, BLACK, ":");
    putTwoDigits(242, 180, rtc_time.min, TRUE);
    lcd_puts(274, 192, BLACK, ":");
    putTwoDigits(282, 192, rtc_time.sec, FALSE);
    lcd_puts_x2(35, 120, BLACK, "FECHA");
    putTwoDigits(20, 180, rtc_time.mday, TRUE);
    lcd_puts_x2(52, 180, BLACK, "/");
    putTwoDigits(68, 180, rtc_time.mon, TRUE);
    lcd_puts_x2(100, 180, BLACK, "/");
    putTwoDigits(116, 180, rtc_time.year, TRUE);
}

// ---------------------------------------------------------------------------
// Keypad entry and rider settings
// ---------------------------------------------------------------------------

// A press that leaves no key to scan (released within the press delay, a
// bounce) is no digit: wait for the next real key.
uint32 getKeypadNum() {
    uint8 code;
    do {
        keypad_wait_any_keydown();
        code = keypad_scan();
    } while (code == KEYPAD_FAILURE);
    tecla = code;
    keypad_wait_keyup(tecla);
    return HexToDec(tecla);
}

void pintaCuadro() {
    lcd_draw_box(10, 10, 310, 230, BLACK, 5);
}

void getWheel() {
    uint32 radio;

    pintaCuadro();
    lcd_puts(20, 16, BLACK, "Introduzca radio de la rueda");
    lcd_puts(20, 32, BLACK, "(00 to 99 cm)");

    radio = 10 * getKeypadNum();
    lcd_puthex(20, 64, BLACK, radio / 10);
    radio = radio + getKeypadNum();
    lcd_puthex(28, 64, BLACK, radio % 10);

    // 2 pi r as Q.6 products, then / 100: the pulse handler sees only the
    // final value.
    uint32 circunferencia = 2 * PI;
    circunferencia = (circunferencia * (radio * 64)) >> 6;
    circunferencia = (circunferencia * 64) / 6400;
    longitud = circunferencia;

    lcd_puts(20, 144, BLACK, "Pulse ok para continuar");
    keypad_wait_keyup(TECLA_OK);
    lcd_clear();
}

void getPeso() {
    pintaCuadro();
    lcd_puts(20, 16, BLACK, "Introduzca su peso");
    lcd_puts(20, 32, BLACK, "(00 to 199 kg)");

    peso = 100 * getKeypadNum();
    lcd_puthex(20, 64, BLACK, peso / 100);
    peso = peso + 10 * getKeypadNum();
    lcd_puthex(28, 64, BLACK, (peso / 10) % 10);
    peso = peso + getKeypadNum();
    lcd_puthex(36, 64, BLACK, peso % 10);

    lcd_puts(20, 144, BLACK, "Pulse ok para continuar");
    keypad_wait_keyup(TECLA_OK);
    lcd_clear();
}

// Called by the dialogue just before it gives the interrupts back. While an
// entry held them all masked the clock tick stood still, so no pulse may
// measure a period across that time: a pulse held pending came during it and
// adds its distance only, and the first pulse after the mask starts the new
// period.
static void periodoCortadoPorMascara() {
    if (!(INTMSK & BIT_GLOBAL)) return;
    pulsosSinVelocidad = (INTPND & BIT_WHEELEMULATOR) ? 2 : 1;
}

static void nuevaFechaHora() {
    rtc_init();
    iniciar_reloj();
    periodoCortadoPorMascara();
    rtc_open(isr_tick, 4);
}

void showConfiguracion() {
    static const char* const primeraLinea[3] = {"Fecha y hora", "Radio de la", "Peso"};
    static const char* const segundaLinea[3] = {" (OK/C):", "rueda (OK/C):", " (OK/C):"};
    static void (*const entrada[3])() = {nuevaFechaHora, getWheel, getPeso};

    boolean conf = FALSE;
    lcd_clear();
    for (uint32 i = 0; i < 3; i++) {
        lcd_puts_x2(20, 30, BLACK, "Configuracion:");
        lcd_puts_x2(20, 100, BLACK, primeraLinea[i]);
        lcd_puts_x2(20, 170, BLACK, segundaLinea[i]);
        tecla = 0;
        while (tecla == 0) {
        }
        close_ISR_keypad();
        if (tecla == TECLA_OK) {
            conf = TRUE;
            lcd_clear();
            entrada[i]();
        } else {
            lcd_clear();
        }
        if (i < 2) {
            periodoCortadoPorMascara();
            init_ISR_keypad(keypad_ISR);
        }
    }
    if (conf) {
        resetDistancia();
        resetCronometro();
        resetVelocidades();
        resetCalComb();
    }
    periodoCortadoPorMascara();
    init_ISR_keypad(keypad_ISR);
    cargaFondo = FALSE;
}

// ---------------------------------------------------------------------------
// Calories and fuel savings
// ---------------------------------------------------------------------------

#define MINUTOS_DIA (24 * 60)
// Right end of "Euros" in its widest place, after a single-digit thousandth.
#define EUROS_FIELD_END 304

// A number right-aligned in a field of four double cells from x: blanks
// before it; returns where the number starts.
static uint16 blanksBeforeFourDigits(uint16 x, uint16 y, uint32 v) {
    if (v <= 999) {
        blankX2(x, y);
        x += CELL_WIDTH_X2;
    }
    if (v <= 99) {
        blankX2(x, y);
        x += CELL_WIDTH_X2;
    }
    if (v <= 9) {
        blankX2(x, y);
        x += CELL_WIDTH_X2;
    }
    return x;
}

void showCalorias() {
    rtc_gettime(clockRecord());
    uint32 ahora = rtc_time.hour * 60 + rtc_time.min;
    uint32 inicio = oldHora * 60 + oldMin;
    uint32 minutos;
    if (ahora >= inicio) {
        minutos = ahora - inicio;
    } else {
        // Past midnight: count on from the start, 24 h at most.
        uint32 antes = inicio - ahora;
        minutos = antes < MINUTOS_DIA ? MINUTOS_DIA - antes : 0;
    }
    uint32 tiempoMin = minutos << 6;
    calorias = (tiempoMin * ((peso * 512) >> 6)) >> 6;
    uint32 kcal = getEnt(calorias);

    lcd_puts_x2(10, 130, BLACK, "CALORIAS");
    uint16 lateral = 10;
    lateral = blanksBeforeFourDigits(lateral, 180, kcal);
    uint16 unit = putNumberX2(lateral, 180, kcal);
    uint8 digits = digitCount(kcal);
    uint16 numberEnd = lateral + CELL_WIDTH_X2 * digits;
    uint16 unitEnd = unit + 6 * CELL_WIDTH;

    // Five digits or more run past the field and push the label on: after
    // such a figure a narrower one wipes its last digits around the label
    // now in their place, then the old label's cells.
    static uint8 shown;
    static uint16 shownNumberEnd, shownUnitEnd;
    lcd_puts(unit, 192, BLACK, "  Kcal");
    if (shown != digits) {
        blankBandAround(numberEnd, unit, unitEnd, shownNumberEnd, 180);
        blanksUpTo(numberEnd > shownNumberEnd ? numberEnd : shownNumberEnd, unit, 192, CELL_WIDTH);
        blanksUpTo(unitEnd, shownUnitEnd, 192, CELL_WIDTH);
        shown = digits;
        shownNumberEnd = numberEnd;
        shownUnitEnd = unitEnd;
    }
}

void showAhorroCombustible() {
    uint32 distKM = getEnt(distancia - distanciaAhorro) / 1000;
    ahorro_combustible = ((((distKM * 64) * CONSUMO_COMBUSTIBLE) >> 6) * PRECIO_COMBUSTIBLE) >> 6;
    uint32 ahorroE = getEnt(ahorro_combustible);
    uint32 ahorroD = getDec(ahorro_combustible);

    uint16 lateral = 144;
    lcd_puts_x2(lateral + 16, 110, BLACK, "AHORRO DE");
    lcd_puts_x2(144, 140, BLACK, "COMBUSTIBLE");
    lateral = blanksBeforeFourDigits(lateral, 180, ahorroE);
    lcd_putint_x2(lateral, 180, BLACK, ahorroE);
    lateral += CELL_WIDTH_X2 * digitCount(ahorroE);
    lcd_puts(lateral, 192, BLACK, ".");
    lateral += CELL_WIDTH;

    uint32 m = ahorroD / 1000;
    if (m <= 99) {
        lcd_putint(lateral, 192, BLACK, 0);
        lateral += CELL_WIDTH;
    }
    if (m <= 9) {
        lcd_putint(lateral, 192, BLACK, 0);
        lateral += CELL_WIDTH;
    }
    lcd_putint(lateral, 192, BLACK, m);
    // The unit's place depends on the decimals' leading zeros: blank the
    // cells around it that another place would have used.
    uint16 unit = lateral + 32;
    lcd_puts(unit, 192, BLACK, "Euros");
    static uint8 shown;
    uint8 digits = digitCount(m);
    wipeAroundUnit(shown, digits, lateral + CELL_WIDTH * digits, unit, unit + 5 * CELL_WIDTH,
                   EUROS_FIELD_END, 192, CELL_WIDTH);
}

// Both figures start again from 0: the energy from this minute, the saving
// from the distance covered so far.
void resetCalComb() {
    calorias = 0;
    ahorro_combustible = 0;
    rtc_gettime(clockRecord());
    oldHora = rtc_time.hour;
    oldMin = rtc_time.min;
    distanciaAhorro = distancia;
}
