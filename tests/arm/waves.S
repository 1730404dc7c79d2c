@ A port pin toggled at known cycles, for the waveform's tests: `toggle`
@ makes PB9 an output (its latch high), drives it low, waits r0 passes of a
@ delay loop and drives it high again. The cycles in the comments are the
@ cost table's (docs/model.md); each edge comes at the end of its store.
        .syntax unified
        .arm

        .equ PCONB, 0x01d20008
        .equ PDATB, 0x01d2000c

        .text
        .global _start
_start:
        b       _start

        .global toggle
        .type   toggle, %function
toggle:
        ldr     r1, =PCONB              @ 5
        ldr     r2, =0x5ff              @ 5: PB9 alone an output
        str     r2, [r1]                @ 4: edge 1 at 14, x to 1
        ldr     r1, =PDATB              @ 5
        mov     r2, #0                  @ 2
        str     r2, [r1]                @ 4: edge 2 at 25, 1 to 0
        mov     r3, r0                  @ 2
1:      subs    r3, r3, #1              @ 2
        bne     1b                      @ 6 taken, 2 the last time
        mov     r2, #0x200              @ 2
        str     r2, [r1]                @ 4: edge 3 at 29 + 8 x passes, 0 to 1
        bx      lr
        .ltorg
        .size   toggle, . - toggle
