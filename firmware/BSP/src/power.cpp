// Clock gating of the peripheral blocks through CLKCON. Blocks that need the
// port logic bring GPIO along; BDMA's bit goes with the last of them.
#include "power.h"

#include "s3c44b0x.h"

#define BIT(device) (1u << (device))
// Every block whose clock keeps the BDMA bit on.
#define BLOCKS_NEEDING_BDMA 0x7f68

static boolean needs_gpio(uint8 device) {
    switch (device) {
        case TIMER:
        case SIO:
        case LCD:
        case UART0:
        case UART1:
        case ADC:
        case IIC:
        case IIS:
            return TRUE;
        default:
            return FALSE;
    }
}

static boolean needs_bdma(uint8 device) {
    return needs_gpio(device) || device == GPIO || device == RTC;
}

void power_on(uint8 device) {
    if (needs_gpio(device)) {
        CLKCON |= BIT(device) | BIT(GPIO) | BIT(BDMA);
    } else if (needs_bdma(device)) {
        CLKCON |= BIT(device) | BIT(BDMA);
    } else if (device == ZDMA || device == BDMA) {
        CLKCON |= BIT(device);
    }
}

void power_off(uint8 device) {
    if (needs_bdma(device)) {
        CLKCON &= ~BIT(device);
        if ((CLKCON & BLOCKS_NEEDING_BDMA) == 0) {
            CLKCON &= ~BIT(BDMA);
        }
    } else if (device == ZDMA || device == BDMA) {
        CLKCON &= ~BIT(device);
    }
}

uint8 power_status(uint8 device) {
    return (CLKCON >> device) & 1;
}
