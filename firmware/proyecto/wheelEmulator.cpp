// Wheel sensor emulator. Timer 4 runs in auto-reload mode and interrupts once
// per emulated wheel turn, with the reload count that the speed index `ci`
// selects from `c`. The push buttons step the index: a press counts once after
// its 30 ms debounce, again after 1 s held and then every 100 ms until the
// release; the release is debounced for 100 ms. Timer 5 times all of it, so
// no handler waits. Timers 4 and 5 count at 64 MHz / 256 / 16 = 15625 Hz.
//
// Index 0 is a standing wheel: timer 4 is stopped and gives no pulses until
// the index rises again. A press released before its debounce ends makes no
// step and goes straight back to idle.

#include "wheelEmulator.h"

#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

// Delays in ticks of the 15625 Hz timer clock.
#define PRESS_DEBOUNCE_TICKS 469      // 30 ms, PB_KEYDOWN_DELAY
#define RELEASE_DEBOUNCE_TICKS 1563   // 100 ms, PB_KEYUP_DELAY
#define AUTOREPEAT_DELAY_TICKS 15625  // 1 s held before the auto-repeat
#define AUTOREPEAT_TICKS 1563         // 100 ms between repeated steps

#define MAX_SPEED_INDEX 99

// Clocks of the timer block, BDMA and GPIO in CLKCON.
#define CLKCON_TIMER_BDMA_GPIO 0x488

// TCFG0 prescaler 2 (timers 4 and 5) and the TCFG1 dividers of timers 4, 5.
#define TCFG0_PRESCALER2 0x00ff0000
#define TCFG1_MUX4_MASK 0x000f0000
#define TCFG1_MUX4_DIV16 0x00030000
#define TCFG1_MUX5_MASK 0x00f00000
#define TCFG1_MUX5_DIV16 0x00300000

// TCON fields of timer 4 (bits 23..20) and timer 5 (bits 27..24).
#define TCON_TIMER4_MASK 0x00f00000
#define TCON_TIMER4_LOAD 0x00a00000  // auto-reload, manual update
#define TCON_TIMER4_RUN 0x00900000   // auto-reload, start
#define TCON_TIMER4_HALT 0x00800000  // auto-reload, stopped
#define TCON_TIMER5_MASK 0x0f000000
#define TCON_TIMER5_LOAD 0x02000000  // manual update
#define TCON_TIMER5_RUN 0x01000000   // start, one shot

// Port G pins 6 and 7: EINT6 and EINT7, low while the button is down.
#define LEFT_BUTTON_PIN (1 << 6)
#define RIGHT_BUTTON_PIN (1 << 7)
#define PCONG_BUTTONS_EINT 0xf000
#define EXTINT_BUTTONS_MASK 0xff000000
#define EXTINT_BUTTONS_FALLING 0x22000000
#define EXTINT_BUTTONS_RISING 0x44000000
#define BUTTONS_PENDING (BIT_LEFTPB | BIT_RIGHTPB)

// Current speed index, 0 to 99; only the emulator's handlers change it.
static volatile uint8 ci;

// Timer 4 reload count for each speed index: 112500 / i ticks (7.2 s / i),
// rounded, halves up; 0 for a standing wheel, 65535 for index 1.
static const uint16 c[MAX_SPEED_INDEX + 1] = {
    0,     65535, 56250, 37500, 28125, 22500, 18750, 16071, 14063, 12500,  //
    11250, 10227, 9375,  8654,  8036,  7500,  7031,  6618,  6250,  5921,   //
    5625,  5357,  5114,  4891,  4688,  4500,  4327,  4167,  4018,  3879,   //
    3750,  3629,  3516,  3409,  3309,  3214,  3125,  3041,  2961,  2885,   //
    2813,  2744,  2679,  2616,  2557,  2500,  2446,  2394,  2344,  2296,   //
    2250,  2206,  2163,  2123,  2083,  2045,  2009,  1974,  1940,  1907,   //
    1875,  1844,  1815,  1786,  1758,  1731,  1705,  1679,  1654,  1630,   //
    1607,  1585,  1563,  1541,  1520,  1500,  1480,  1461,  1442,  1424,   //
    1406,  1389,  1372,  1355,  1339,  1324,  1308,  1293,  1278,  1264,   //
    1250,  1236,  1223,  1210,  1197,  1184,  1172,  1160,  1148,  1136,   //
};

static void pbs_down_isr() __attribute__((interrupt("IRQ")));
static void pbs_up_isr() __attribute__((interrupt("IRQ")));
static void timer5_down_isr() __attribute__((interrupt("IRQ")));
static void timer5_autoinc_isr() __attribute__((interrupt("IRQ")));
static void timer5_up_isr() __attribute__((interrupt("IRQ")));

// Loads timer 4 with the count of the current index and restarts the period
// now; a standing wheel leaves it loaded and stopped.
static void restartWheelTimer() {
    TCNTB4 = c[ci];
    TCON = (TCON & ~TCON_TIMER4_MASK) | TCON_TIMER4_LOAD;
    TCON = (TCON & ~TCON_TIMER4_MASK) | (ci == 0 ? TCON_TIMER4_HALT : TCON_TIMER4_RUN);
}

static void armTimer5Once(uint16 ticks) {
    TCNTB5 = ticks;
    TCON = (TCON & ~TCON_TIMER5_MASK) | TCON_TIMER5_LOAD;
    TCON = (TCON & ~TCON_TIMER5_MASK) | TCON_TIMER5_RUN;
}

// Both buttons interrupt on `edges` through `isr`; edges seen before now are
// dropped.
static void armButtons(uint32 edges, void (*isr)()) {
    EXTINT = (EXTINT & ~EXTINT_BUTTONS_MASK) | edges;
    pISR_PB = (uint32)isr;
    EXTINTPND = BUTTONS_PENDING;
    I_ISPC = BIT_PB;
    INTMSK &= ~(BIT_GLOBAL | BIT_PB);
}

// Drops the pending bit of the button that is down, the left one first.
static void clearPendingOfButtonDown() {
    uint32 buttons = PDATG;
    if (!(buttons & LEFT_BUTTON_PIN)) {
        EXTINTPND = BIT_LEFTPB;
    } else if (!(buttons & RIGHT_BUTTON_PIN)) {
        EXTINTPND = BIT_RIGHTPB;
    }
}

// The left button wins when both are down; the index stops at its bounds,
// and timer 4 restarts in every case.
static void speedStep(uint32 buttons) {
    if (!(buttons & LEFT_BUTTON_PIN)) {
        if (ci > 0) ci = ci - 1;
    } else if (!(buttons & RIGHT_BUTTON_PIN)) {
        if (ci < MAX_SPEED_INDEX) ci = ci + 1;
    }
    restartWheelTimer();
}

// Idle: timer 5 off, both buttons armed on their falling edges, edges seen
// during the debounce dropped.
static void backToIdle() {
    INTMSK |= BIT_TIMER5;
    armButtons(EXTINT_BUTTONS_FALLING, pbs_down_isr);
    I_ISPC = BIT_TIMER5;
}

void startWheelEmulator(void (*isr)(), uint8 initialSpeedIndex) {
    // Other main-line code and the handlers share these registers.
    uint32 cpsr = irq_save();

    CLKCON |= CLKCON_TIMER_BDMA_GPIO;
    TCFG0 |= TCFG0_PRESCALER2;
    TCFG1 = (TCFG1 & ~TCFG1_MUX4_MASK) | TCFG1_MUX4_DIV16;
    TCFG1 = (TCFG1 & ~TCFG1_MUX5_MASK) | TCFG1_MUX5_DIV16;

    TCNTB4 = 0;
    TCON = (TCON & ~TCON_TIMER4_MASK) | TCON_TIMER4_LOAD;
    INTMSK |= BIT_TIMER4;

    TCNTB5 = 0;
    TCON = (TCON & ~TCON_TIMER5_MASK) | TCON_TIMER5_LOAD;
    INTMSK |= BIT_TIMER5;

    PCONG |= PCONG_BUTTONS_EINT;
    PUPG &= ~(LEFT_BUTTON_PIN | RIGHT_BUTTON_PIN);
    armButtons(EXTINT_BUTTONS_FALLING, pbs_down_isr);

    pISR_TIMER4 = (uint32)isr;

    ci = initialSpeedIndex;
    restartWheelTimer();

    I_ISPC = BIT_TIMER4;
    INTMSK &= ~(BIT_GLOBAL | BIT_TIMER4);

    irq_restore(cpsr);
}

// Press edge: debounce it for 30 ms with the buttons masked.
static void pbs_down_isr() {
    INTMSK |= BIT_PB;
    armTimer5Once(PRESS_DEBOUNCE_TICKS);
    pISR_TIMER5 = (uint32)timer5_down_isr;
    I_ISPC = BIT_TIMER5;
    INTMSK &= ~(BIT_GLOBAL | BIT_TIMER5);
    clearPendingOfButtonDown();
    I_ISPC = BIT_PB;
}

// End of the press debounce: a button still down makes one step and waits 1 s
// for the auto-repeat and for its release edge; a press already over does
// nothing at all.
static void timer5_down_isr() {
    uint32 buttons = PDATG;
    if ((buttons & LEFT_BUTTON_PIN) && (buttons & RIGHT_BUTTON_PIN)) {
        backToIdle();
        return;
    }
    speedStep(buttons);
    armTimer5Once(AUTOREPEAT_DELAY_TICKS);
    pISR_TIMER5 = (uint32)timer5_autoinc_isr;
    armButtons(EXTINT_BUTTONS_RISING, pbs_up_isr);
    I_ISPC = BIT_TIMER5;
}

// Held: one more step every 100 ms.
static void timer5_autoinc_isr() {
    speedStep(PDATG);
    armTimer5Once(AUTOREPEAT_TICKS);
    pISR_TIMER5 = (uint32)timer5_autoinc_isr;
    I_ISPC = BIT_TIMER5;
}

// Release edge: the 100 ms release debounce replaces a pending auto-repeat.
static void pbs_up_isr() {
    INTMSK |= BIT_PB;
    armTimer5Once(RELEASE_DEBOUNCE_TICKS);
    pISR_TIMER5 = (uint32)timer5_up_isr;
    clearPendingOfButtonDown();
    I_ISPC = BIT_PB;
}

// End of the release debounce.
static void timer5_up_isr() {
    backToIdle();
}
