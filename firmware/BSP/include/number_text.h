// Number-to-text conversions shared by the console and the LCD text: built
// backwards from the end of a caller's buffer, returning the first character.
#ifndef NUMBER_TEXT_H
#define NUMBER_TEXT_H

#include "common_types.h"

// Signed decimal (12 places: sign, ten digits, terminator). A negative value
// is never negated, so the most negative one comes out right.
inline const char* format_int(char* buffer, uint32 size, int32 i) {
    char* p = buffer + size - 1;
    *p = '\0';
    if (i >= 0) {
        do {
            *--p = (char)('0' + i % 10);
            i /= 10;
        } while (i != 0);
    } else {
        do {
            *--p = (char)('0' - i % 10);
            i /= 10;
        } while (i != 0);
        *--p = '-';
    }
    return p;
}

// Lower-case hexadecimal, no prefix, at least one digit (9 places).
inline const char* format_hex(char* buffer, uint32 size, uint32 i) {
    char* p = buffer + size - 1;
    *p = '\0';
    do {
        const uint32 digit = i & 0xf;
        *--p = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
        i >>= 4;
    } while (i != 0);
    return p;
}

#endif
