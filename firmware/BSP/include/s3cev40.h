// The Embest S3CEV40 board: memory map, the boot monitor's handler table,
// interrupt bits and their board aliases, and the input debounce delays.
#ifndef S3CEV40_H
#define S3CEV40_H

#include "common_types.h"

// Memory map
#define ROM_START_ADDRESS 0x00000000
#define ROM_END_ADDRESS 0x001fffff
#define ROM_SIZE 0x00200000
#define DEVICES_START 0x01c00000
#define DEVICES_END 0x0bffffff
#define RAM_START_ADDRESS 0x0c000000
#define RAM_END_ADDRESS 0x0c7fffff
#define RAM_SIZE 0x00800000

#define SEGS (*(volatile uint8*)0x02140000)
#define KEYPAD_ADDR 0x06000000

#define CLKIN 8000000
#define CPU "S3C44B0X"

// The boot monitor's handler table in RAM: one word a slot, the address of
// the handler it forwards the exception or interrupt to.
#define ISR_TABLE_ADDRESS 0x0c7fff00
#define pISR_RESET (*(volatile uint32*)0x0c7fff00)
#define pISR_UNDEF (*(volatile uint32*)0x0c7fff04)
#define pISR_SWI (*(volatile uint32*)0x0c7fff08)
#define pISR_PABORT (*(volatile uint32*)0x0c7fff0c)
#define pISR_DABORT (*(volatile uint32*)0x0c7fff10)
#define pISR_IRQ (*(volatile uint32*)0x0c7fff18)
#define pISR_FIQ (*(volatile uint32*)0x0c7fff1c)
#define pISR_ADC (*(volatile uint32*)0x0c7fff20)
#define pISR_RTC (*(volatile uint32*)0x0c7fff24)
#define pISR_UTXD1 (*(volatile uint32*)0x0c7fff28)
#define pISR_UTXD0 (*(volatile uint32*)0x0c7fff2c)
#define pISR_SIO (*(volatile uint32*)0x0c7fff30)
#define pISR_IIC (*(volatile uint32*)0x0c7fff34)
#define pISR_URXD1 (*(volatile uint32*)0x0c7fff38)
#define pISR_URXD0 (*(volatile uint32*)0x0c7fff3c)
#define pISR_TIMER5 (*(volatile uint32*)0x0c7fff40)
#define pISR_TIMER4 (*(volatile uint32*)0x0c7fff44)
#define pISR_TIMER3 (*(volatile uint32*)0x0c7fff48)
#define pISR_TIMER2 (*(volatile uint32*)0x0c7fff4c)
#define pISR_TIMER1 (*(volatile uint32*)0x0c7fff50)
#define pISR_TIMER0 (*(volatile uint32*)0x0c7fff54)
#define pISR_UERR01 (*(volatile uint32*)0x0c7fff58)
#define pISR_WDT (*(volatile uint32*)0x0c7fff5c)
#define pISR_BDMA1 (*(volatile uint32*)0x0c7fff60)
#define pISR_BDMA0 (*(volatile uint32*)0x0c7fff64)
#define pISR_ZDMA1 (*(volatile uint32*)0x0c7fff68)
#define pISR_ZDMA0 (*(volatile uint32*)0x0c7fff6c)
#define pISR_TICK (*(volatile uint32*)0x0c7fff70)
#define pISR_PB (*(volatile uint32*)0x0c7fff74)
#define pISR_ETHERNET (*(volatile uint32*)0x0c7fff78)
#define pISR_TS (*(volatile uint32*)0x0c7fff7c)
#define pISR_KEYPAD (*(volatile uint32*)0x0c7fff80)
#define pISR_USB (*(volatile uint32*)0x0c7fff84)

// Interrupt bits, alike in INTMSK, INTPND, INTMOD, I_ISPR and I_ISPC
#define BIT_ADC (0x1 << 0)
#define BIT_RTC (0x1 << 1)
#define BIT_UTXD1 (0x1 << 2)
#define BIT_UTXD0 (0x1 << 3)
#define BIT_SIO (0x1 << 4)
#define BIT_IIC (0x1 << 5)
#define BIT_URXD1 (0x1 << 6)
#define BIT_URXD0 (0x1 << 7)
#define BIT_TIMER5 (0x1 << 8)
#define BIT_TIMER4 (0x1 << 9)
#define BIT_TIMER3 (0x1 << 10)
#define BIT_TIMER2 (0x1 << 11)
#define BIT_TIMER1 (0x1 << 12)
#define BIT_TIMER0 (0x1 << 13)
#define BIT_UERR01 (0x1 << 14)
#define BIT_WDT (0x1 << 15)
#define BIT_BDMA1 (0x1 << 16)
#define BIT_BDMA0 (0x1 << 17)
#define BIT_ZDMA1 (0x1 << 18)
#define BIT_ZDMA0 (0x1 << 19)
#define BIT_TICK (0x1 << 20)
#define BIT_PB (0x1 << 21)
#define BIT_ETHERNET (0x1 << 22)
#define BIT_TS (0x1 << 23)
#define BIT_KEYPAD (0x1 << 24)
#define BIT_USB (0x1 << 25)
#define BIT_GLOBAL (0x1 << 26)
#define BIT_ALLMSK 0x07ffffff

// Board aliases of the external interrupts
#define BIT_EINT4567 BIT_PB
#define BIT_EINT3 BIT_ETHERNET
#define BIT_EINT2 BIT_TS
#define BIT_EINT1 BIT_KEYPAD
#define BIT_EINT0 BIT_USB
#define pISR_EINT4567 pISR_PB
#define pISR_EINT3 pISR_ETHERNET
#define pISR_EINT2 pISR_TS
#define pISR_EINT1 pISR_KEYPAD
#define pISR_EINT0 pISR_USB

// The application's names for the touch screen
#define BIT_TOUCHPAD BIT_TS
#define pISR_TOUCHPAD pISR_TS

// EXTINTPND: which of EINT4..EINT7 fired
#define BIT_EINT4 (0x1 << 0)
#define BIT_EINT5 (0x1 << 1)
#define BIT_EINT6 (0x1 << 2)
#define BIT_EINT7 (0x1 << 3)
#define BIT_LEFTPB BIT_EINT6
#define BIT_RIGHTPB BIT_EINT7

// Debounce delays, ms
#define KEYPAD_KEYDOWN_DELAY 30
#define KEYPAD_KEYUP_DELAY 100
#define TS_DOWN_DELAY 20
#define PB_KEYDOWN_DELAY 30
#define PB_KEYUP_DELAY 100

#endif
