// Serial console on UART0: 8N1, FIFOs on, polled in both directions.
#include "uart.h"

#include "common_conf.h"
#include "number_text.h"
#include "power.h"
#include "s3c44b0x.h"
#include "system.h"

#define UFSTAT_RX_COUNT 0xf
#define UFSTAT_RX_FULL (1 << 8)
#define UFSTAT_TX_FULL (1 << 9)

#define PCONE_UART0_PINS 0x3c  // PE1, PE2 fields
#define PCONE_TXD0_RXD0 0x28   // PE1 TxD0, PE2 RxD0
#define PUPE_UART0_PINS 0x6

#define UFCON_FIFO_ENABLE 0x1  // lowest trigger levels, no FIFO reset
#define UMCON_NO_FLOW_CONTROL 0
#define ULCON_8N1 0x3       // 8 data bits, 1 stop bit, no parity, not infrared
#define UCON_RX_POLLED 0x1  // receive mode 01: interrupt or polling
#define UCON_TX_POLLED 0x4  // transmit mode 01: interrupt or polling
#define UBRDIV_BITS 0xffff

#define LINE_FEED '\n'
#define NUMBER_LINE_SIZE 256

void uart0_init() {
    power_on(UART0);
    PCONE = (PCONE & ~PCONE_UART0_PINS) | PCONE_TXD0_RXD0;
    PUPE |= PUPE_UART0_PINS;
    UFCON0 = UFCON_FIFO_ENABLE;
    UMCON0 = UMCON_NO_FLOW_CONTROL;
    ULCON0 = ULCON_8N1;
    UBRDIV0 = ((mclk / 16) / UART0_BAUD_RATE - 1) & UBRDIV_BITS;  // truncated, not rounded
    UCON0 = UCON_RX_POLLED | UCON_TX_POLLED;
}

void uart0_putchar(char ch) {
    while (UFSTAT0 & UFSTAT_TX_FULL) {
    }
    UTXH0 = ch;
}

void uart0_puts(const char* s) {
    while (*s != '\0') {
        uart0_putchar(*s++);
    }
}

void uart0_putint(int32 i) {
    char buf[12];
    uart0_puts(format_int(buf, sizeof(buf), i));
}

void uart0_puthex(uint32 i) {
    char buf[9];
    uart0_puts(format_hex(buf, sizeof(buf), i));
}

char uart0_getchar() {
    while ((UFSTAT0 & (UFSTAT_RX_COUNT | UFSTAT_RX_FULL)) == 0) {
    }
    return URXH0;
}

void uart0_gets(char* s, uint32 size) {
    uint32 stored = 0;
    for (char ch = uart0_getchar(); ch != LINE_FEED; ch = uart0_getchar()) {
        if (stored + 1 < size) {
            s[stored++] = ch;
        }
    }
    if (size != 0) {
        s[stored] = '\0';
    }
}

int32 uart0_getint() {
    char line[NUMBER_LINE_SIZE];
    uart0_gets(line);
    const char* p = line;
    const boolean negative = (*p == '-');
    if (negative) {
        p++;
    }
    uint32 acc = 0;  // wraps in 32 bits
    for (; *p != '\0'; p++) {
        acc = acc * 10 + ((uint8)*p - 48);
    }
    return (int32)(negative ? 0u - acc : acc);
}

uint32 uart0_gethex() {
    char line[NUMBER_LINE_SIZE];
    uart0_gets(line);
    uint32 acc = 0;
    for (const char* p = line; *p != '\0'; p++) {
        const uint8 ch = (uint8)*p;
        uint32 value;
        if (ch >= 'A' && ch <= 'F') {
            value = ch - 55;
        } else if (ch >= 'a' && ch <= 'f') {
            value = ch - 87;
        } else {
            value = ch - 48;
        }
        acc = acc * 16 + value;
    }
    return acc;
}
