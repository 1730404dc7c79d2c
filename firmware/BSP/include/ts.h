// The resistive touch panel over the LCD: set-up with an interactive
// calibration, positions in screen coordinates (plain, timed, with a time
// limit), and the pen line's interrupt (EINT2).
#ifndef TS_H
#define TS_H

#include "common_types.h"

#define TS_ON 0
#define TS_OFF 1

#define TS_OK 1
#define TS_FAILURE 0xff
#define TS_TIMEOUT 0xfe

// Largest distance, in pixels on each axis, between the calibration cross
// and the position computed for the touch on it.
#define PX_ERROR 5

void ts_init();
void ts_on();
void ts_off();
uint8 ts_status();
void ts_wait_down();
void ts_wait_up();
void ts_getpos(uint16* x, uint16* y);
void ts_getpostime(uint16* x, uint16* y, uint16* ms);
uint8 ts_timeout_getpos(uint16* x, uint16* y, uint16 ms);
void ts_open(void (*isr)());
void ts_close();

#endif
