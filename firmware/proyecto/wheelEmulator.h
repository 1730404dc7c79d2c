// Wheel sensor emulator: timer 4 raises one interrupt per emulated turn of the
// wheel, at a speed index that the two push buttons lower (left) and raise
// (right); timer 5 times the buttons' debounce and the auto-repeat.
#ifndef WHEEL_EMULATOR_H
#define WHEEL_EMULATOR_H

#include "common_types.h"
#include "s3cev40.h"

// The interrupt bit of an emulated wheel pulse; the pulse handler
// acknowledges with it.
#define BIT_WHEELEMULATOR BIT_TIMER4

// Installs isr as the timer 4 handler and starts the pulses at the given speed
// index (0 to 99, not checked). Index 0 is a standing wheel: no pulses.
void startWheelEmulator(void (*isr)(), uint8 initialSpeedIndex);

#endif
