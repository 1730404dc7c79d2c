// A program that talks on the console without end, as fast as the line
// goes (64 MHz, UBRDIV 0: 4 Mbaud, 400 KB a second of virtual time), for
// the tests and the benchmark of what a console that never stops costs:
// numbered lines of text, each line's number counting up.
#include <stdint.h>

#define REG(a) (*(volatile uint32_t*)(a))
#define REG8(a) (*(volatile uint8_t*)(a))

#define PLLCON REG(0x01d80000)
#define CLKCON REG(0x01d80004)
#define ULCON0 REG(0x01d00000)
#define UCON0 REG(0x01d00004)
#define UFCON0 REG(0x01d00008)
#define UFSTAT0 REG(0x01d00018)
#define UTXH0 REG8(0x01d00020)
#define UBRDIV0 REG(0x01d00028)
#define PCONE REG(0x01d20028)

#define TX_FIFO_FULL (1u << 9)

volatile uint32_t lines;

static void put(char c) {
    while (UFSTAT0 & TX_FIFO_FULL) {
    }
    UTXH0 = (uint8_t)c;
}

int main(void) {
    PLLCON = 0x38021;  // 64 MHz
    CLKCON = 0x7ff8;
    PCONE = 0x28;  // PE1 TxD0, PE2 RxD0
    ULCON0 = 3;
    UCON0 = 5;
    UFCON0 = 1;  // FIFOs on
    UBRDIV0 = 0;
    for (;;) {
        char number[12];
        int i = 0;
        uint32_t n = ++lines;
        do {
            number[i++] = (char)('0' + n % 10);
            n /= 10;
        } while (n);
        while (i) put(number[--i]);
        for (const char* s = ": the console talks on and on\n"; *s; ++s) put(*s);
    }
}
