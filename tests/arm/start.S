@ Entry of the C test images: the boot monitor has set up the stacks and
@ left SVC mode with IRQ and FIQ disabled.
        .syntax unified
        .arm
        .text
        .global _start
_start:
        bl      main
1:      b       1b
