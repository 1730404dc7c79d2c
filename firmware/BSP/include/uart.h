// Serial console on UART0: 8 data bits, no parity, one stop bit, polled.
#ifndef UART_H
#define UART_H

#include "common_types.h"

void uart0_init();
void uart0_putchar(char ch);
void uart0_puts(const char* s);
void uart0_putint(int32 i);   // signed decimal
void uart0_puthex(uint32 i);  // lower-case hexadecimal, no prefix
char uart0_getchar();

// Receives one line, without its line feed, zero-terminated. A line longer
// than the buffer keeps its first size - 1 bytes; the rest, up to the line
// feed, is dropped. With an array the size is taken from it: uart0_gets(buf).
void uart0_gets(char* s, uint32 size);
template <uint32 N>
inline void uart0_gets(char (&s)[N]) {
    uart0_gets(s, N);
}

int32 uart0_getint();   // one line in decimal, optional leading '-'
uint32 uart0_gethex();  // one line in hexadecimal, either case

#endif
