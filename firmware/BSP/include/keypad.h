// The 4 x 4 keypad on bank 3: a stateless scan, per-key status, debounced
// blocking reads (plain, timed, with a time limit), waits for keys, and the
// key line's interrupt (EINT1).
#ifndef KEYPAD_H
#define KEYPAD_H

#include "common_types.h"

// Key code = 4 x row (A1..A4) + column (data bit 3..0).
#define KEYPAD_KEY0 0x0
#define KEYPAD_KEY1 0x1
#define KEYPAD_KEY2 0x2
#define KEYPAD_KEY3 0x3
#define KEYPAD_KEY4 0x4
#define KEYPAD_KEY5 0x5
#define KEYPAD_KEY6 0x6
#define KEYPAD_KEY7 0x7
#define KEYPAD_KEY8 0x8
#define KEYPAD_KEY9 0x9
#define KEYPAD_KEYA 0xa
#define KEYPAD_KEYB 0xb
#define KEYPAD_KEYC 0xc
#define KEYPAD_KEYD 0xd
#define KEYPAD_KEYE 0xe
#define KEYPAD_KEYF 0xf
#define KEYPAD_FAILURE 0xff
#define KEYPAD_TIMEOUT 0xfe

#define KEY_DOWN 1
#define KEY_UP 0

void keypad_init();
uint8 keypad_scan();
uint8 keypad_status(uint8 scancode);
uint8 keypad_getchar();
uint8 keypad_getchartime(uint16* ms);
uint8 keypad_timeout_getchar(uint16 ms);
void keypad_wait_keydown(uint8 scancode);
void keypad_wait_keyup(uint8 scancode);
void keypad_wait_any_keydown();
void keypad_wait_any_keyup();
void keypad_open(void (*isr)());
void keypad_close();

#endif
