// A small program on the chip's devices, for the model's tests: PLL to
// 64 MHz, the console, a 1 kHz timer interrupt through the vectored
// controller, IDLE between interrupts, and (when the test asks) a watchdog
// reset.
#include <stdint.h>

#define REG(a) (*(volatile uint32_t*)(a))
#define REG8(a) (*(volatile uint8_t*)(a))

#define PLLCON REG(0x01d80000)
#define CLKCON REG(0x01d80004)
#define ULCON0 REG(0x01d00000)
#define UCON0 REG(0x01d00004)
#define UFCON0 REG(0x01d00008)
#define UTRSTAT0 REG(0x01d00010)
#define UTXH0 REG8(0x01d00020)
#define UBRDIV0 REG(0x01d00028)
#define WTCON REG(0x01d30000)
#define WTDAT REG(0x01d30004)
#define WTCNT REG(0x01d30008)
#define TCFG0 REG(0x01d50000)
#define TCFG1 REG(0x01d50004)
#define TCON REG(0x01d50008)
#define TCNTB0 REG(0x01d5000c)
#define TCMPB0 REG(0x01d50010)
#define INTCON REG(0x01e00000)
#define INTMOD REG(0x01e00008)
#define INTMSK REG(0x01e0000c)
#define I_ISPC REG(0x01e00024)
#define pISR_TIMER0 REG(0x0c7fff54)

#define BIT_TIMER0 (1u << 13)
#define BIT_GLOBAL (1u << 26)
#define CLKCON_IDLE (1u << 2)

volatile uint32_t boots;  // survives a watchdog reset (the loader zeroes it once)
volatile uint32_t ticks;
volatile uint32_t watchdog_test;  // set by a test: the first boot ends in a watchdog reset
volatile uint32_t loops_in_main;  // main loop passes: few, since the core idles

static void put(char c) {
    while (!(UTRSTAT0 & 2)) {
    }
    UTXH0 = (uint8_t)c;
}

static void puts_(const char* s) {
    while (*s) put(*s++);
}

static void putnum(uint32_t n) {
    char buf[12];
    int i = 0;
    do {
        buf[i++] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    while (i) put(buf[--i]);
}

__attribute__((interrupt("IRQ"))) void timer0_isr(void) {
    ticks++;
    I_ISPC = BIT_TIMER0;
}

static void irq_on(void) {
    uint32_t psr;
    __asm__ volatile("mrs %0, cpsr\n bic %0, %0, #0x80\n msr cpsr_c, %0" : "=r"(psr));
}

int main(void) {
    boots++;
    PLLCON = 0x38021;  // 64 MHz
    CLKCON = 0x7ff8;
    ULCON0 = 3;
    UCON0 = 5;
    UFCON0 = 0;
    UBRDIV0 = 34;  // 115200 baud at 64 MHz
    puts_("boot ");
    putnum(boots);
    put('\n');

    if (watchdog_test && boots == 1) {
        WTDAT = 1000;
        WTCNT = 1000;
        WTCON = (63u << 8) | (1u << 5) | 1u;  // 1/16 of 1 MHz, reset on time-out
        for (;;) {
        }
    }

    pISR_TIMER0 = (uint32_t)timer0_isr;
    TCFG0 = 63;  // 1 MHz
    TCFG1 = 0;   // 1/2: 500 kHz
    TCNTB0 = 500;
    TCMPB0 = 0;
    TCON = (1u << 1) | (1u << 3);  // manual update, auto-reload
    TCON = (1u << 0) | (1u << 3);  // start
    INTMOD = 0;
    INTCON = 1;  // vectored, IRQ on, FIQ off
    I_ISPC = BIT_TIMER0;
    INTMSK = ~(BIT_GLOBAL | BIT_TIMER0);
    irq_on();

    uint32_t shown = 0;
    for (;;) {
        loops_in_main++;
        CLKCON = 0x7ff8 | CLKCON_IDLE;
        if (ticks >= shown + 10) {
            shown += 10;
            puts_("tick ");
            putnum(shown);
            put('\n');
        }
    }
}
