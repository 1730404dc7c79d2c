// Small images for the explorer's oracles: a main loop that sleeps between
// interrupts (a 1 kHz tick and the console's bytes), variables named as the
// trip computer names them, and one thing, chosen at build time (-DTRIP=n),
// that an oracle must notice 300 ms after start. TRIP 0 does everything
// right; TRIP 9 (the planted fault) corrupts the distance only when two
// console bytes come 2 to 3 ms apart, a window a search has to find.
#include <stdint.h>

#define REG(a) (*(volatile uint32_t*)(a))
#define REG8(a) (*(volatile uint8_t*)(a))

#define PLLCON REG(0x01d80000)
#define CLKCON REG(0x01d80004)
#define ULCON0 REG(0x01d00000)
#define UCON0 REG(0x01d00004)
#define UFCON0 REG(0x01d00008)
#define URXH0 REG8(0x01d00024)
#define UBRDIV0 REG(0x01d00028)
#define TCFG0 REG(0x01d50000)
#define TCFG1 REG(0x01d50004)
#define TCON REG(0x01d50008)
#define TCNTB0 REG(0x01d5000c)
#define TCMPB0 REG(0x01d50010)
#define INTCON REG(0x01e00000)
#define INTMOD REG(0x01e00008)
#define INTMSK REG(0x01e0000c)
#define I_ISPC REG(0x01e00024)
#define pISR_URXD0 REG(0x0c7fff3c)
#define pISR_TIMER0 REG(0x0c7fff54)

#define BIT_URXD0 (1u << 7)
#define BIT_TIMER0 (1u << 13)
#define BIT_GLOBAL (1u << 26)
#define CLKCON_IDLE (1u << 2)

enum {
    TRIP_CLEAN,
    TRIP_HANG,
    TRIP_STACK,
    TRIP_CODE_WRITE,
    TRIP_SPEED,
    TRIP_DISTANCE,
    TRIP_CHRONOMETER,
    TRIP_BACKGROUND,
    TRIP_LOST_KEY,
    TRIP_PLANTED,
};

typedef struct {
    uint8_t horas, minutos, segundos;
    uint32_t decimas;
} tCrono;

volatile uint32_t ticks;
volatile uint32_t distancia = 6400, velocidadKH, velocidadMax;  // 100 m
volatile uint32_t longitud = 128;                               // 2 m
volatile uint8_t ci = 10;                                       // 10 km/h at 2 m
volatile tCrono cronometro;
volatile uint8_t crono = 1;
volatile uint8_t pantalla, tecla;
volatile uint32_t wallpapers, last_byte_at, far_bytes, near_bytes;
const uint32_t constants[4] = {1, 2, 3, 4};

__attribute__((noinline)) void lcd_putWallpaper(const uint8_t* picture) {
    (void)picture;
    wallpapers++;
}

__attribute__((noinline)) void stall(void) {
    for (;;) {
    }
}

__attribute__((interrupt("IRQ"))) void tick_isr(void) {
    ticks++;
    if (crono) cronometro.decimas++;
    I_ISPC = BIT_TIMER0;
}

// Each byte adds a metre, unless (planted) it comes 2 to 3 ms after the
// previous one (the bytes of one input come 87 us apart: two inputs it takes); the coarser gaps are
// told apart so that a search sees them.
__attribute__((interrupt("IRQ"))) void console_isr(void) {
    (void)URXH0;
    const uint32_t gap = far_bytes + near_bytes ? ticks - last_byte_at : 1000;  // the first: far
    last_byte_at = ticks;
    if (gap > 10 || !far_bytes)
        far_bytes++;
    else if (gap > 3)
        near_bytes++;
    else if (gap >= 2 && TRIP == TRIP_PLANTED)
        distancia -= 640;  // a lost update, say: ten metres taken back
    distancia += 64;
    I_ISPC = BIT_URXD0;
}

static void irq_on(void) {
    uint32_t psr;
    __asm__ volatile("mrs %0, cpsr\n bic %0, %0, #0x80\n msr cpsr_c, %0" : "=r"(psr));
}

static void trip(void) {
    switch (TRIP) {
        case TRIP_HANG:
            stall();
            break;
        case TRIP_STACK:
            __asm__ volatile("mov sp, %0" : : "r"(0x0c001000));
            break;
        case TRIP_CODE_WRITE:
            ((volatile uint32_t*)constants)[1] = 5;
            break;
        case TRIP_SPEED:
            velocidadKH = 200u << 6;
            break;
        case TRIP_DISTANCE:
            distancia = distancia + 6400;
            break;
        case TRIP_CHRONOMETER:
            cronometro.decimas -= 50;
            break;
        case TRIP_BACKGROUND:
            pantalla = 1;
            break;
        case TRIP_LOST_KEY:
            tecla = 0xc;
            break;
        default:  // the right way
            pantalla = 1;
            lcd_putWallpaper((const uint8_t*)0x0c250000);
            tecla = 0xc;
            break;
    }
}

int main(void) {
    PLLCON = 0x38021;  // 64 MHz
    CLKCON = 0x7ff8;
    ULCON0 = 3;
    UCON0 = 5;
    UFCON0 = 0;
    UBRDIV0 = 34;  // 115200 baud
    pISR_TIMER0 = (uint32_t)tick_isr;
    pISR_URXD0 = (uint32_t)console_isr;
    TCFG0 = 63;  // 1 MHz
    TCFG1 = 0;   // 1/2: 500 kHz
    TCNTB0 = 500;
    TCMPB0 = 0;
    TCON = (1u << 1) | (1u << 3);  // manual update, auto-reload
    TCON = (1u << 0) | (1u << 3);  // start
    INTMOD = 0;
    INTCON = 1;
    I_ISPC = BIT_TIMER0 | BIT_URXD0;
    INTMSK = ~(BIT_GLOBAL | BIT_TIMER0 | BIT_URXD0);
    irq_on();

    uint32_t tripped = 0, settled = 0;
    for (;;) {
        CLKCON = 0x7ff8 | CLKCON_IDLE;
        if (!tripped && ticks >= 300) {
            tripped = 1;
            trip();
        }
        // 100 ms later: the key's command, or (a trip) the distance taken back.
        if (tripped && !settled && ticks >= 400) {
            settled = 1;
            if (TRIP == TRIP_DISTANCE) distancia = distancia - 1600;
            if (TRIP == TRIP_LOST_KEY) tecla = 0;
            if (TRIP == TRIP_CLEAN) {
                crono = !crono;
                tecla = 0;
            }
        }
    }
}
