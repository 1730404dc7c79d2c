@ The benchmark's loops, called with the pass count in r0.
        .syntax unified
        .arm
        .text
        .global _start
_start:
        b       _start

@ compute(n): loads, stores and arithmetic on a 1 KiB table, 8 instructions a pass.
        .global compute
compute:
        stmfd   sp!, {r4, lr}
        ldr     r1, =table
        mov     r2, #0
        mov     r3, #0
1:      ldr     r4, [r1, r3, lsl #2]
        add     r2, r2, r4
        eor     r2, r2, r2, ror #7
        add     r3, r3, #1
        and     r3, r3, #255
        str     r2, [r1, r3, lsl #2]
        subs    r0, r0, #1
        bne     1b
        mov     r0, r2
        ldmfd   sp!, {r4, pc}

@ alu(n): register arithmetic only (shifted operands, flags), 8 instructions a pass.
        .global alu
alu:
        mov     r1, #1
        mov     r2, #3
        mov     r3, #0
1:      add     r1, r1, r2
        eor     r2, r2, r1, ror #3
        sub     r3, r3, r1, lsl #1
        orr     r1, r1, r3, lsr #2
        bic     r2, r2, r3
        rsb     r3, r3, r2
        subs    r0, r0, #1
        bne     1b
        mov     r0, r1
        bx      lr

@ poll(n): reads PDATG, as a driver waiting for a key or the pen does, 4
@ instructions a pass.
        .global poll
poll:
        ldr     r1, =0x01d20044
1:      ldr     r2, [r1]
        tst     r2, #0
        subs    r0, r0, #1
        bne     1b
        bx      lr
        .ltorg

        .bss
        .align  12              @ a page of its own: stores near code are slow in the engine
table:  .space  1024
