// The board's two LEDs, with a mirror of which are lit (the pins are not
// read back).
#include "leds.h"

#include "power.h"
#include "s3c44b0x.h"

#define LED_PIN_SHIFT 9  // LEFT_LED on PB9, RIGHT_LED on PB10

static uint8 state = 0;

void leds_init() {
    power_on(GPIO);
    PCONB &= ~((LEFT_LED | RIGHT_LED) << LED_PIN_SHIFT);
    led_off(RIGHT_LED);
    led_off(LEFT_LED);
}

void led_on(uint8 led) {
    state |= led;
    PDATB &= ~(led << LED_PIN_SHIFT);  // lit while low
}

void led_off(uint8 led) {
    state &= ~led;
    PDATB |= led << LED_PIN_SHIFT;
}

void led_toggle(uint8 led) {
    state ^= led;
    PDATB ^= led << LED_PIN_SHIFT;
}

uint8 led_status(uint8 led) {
    return (state & led) >> (led == RIGHT_LED ? 1 : 0);
}
