@ Loops of known cost for the cycle model's tests, called with the pass count
@ in r0.
        .syntax unified
        .arm
        .text
        .global _start
_start:
        b       _start

        .global loop_alu
loop_alu:
1:      subs    r0, r0, #1
        bne     1b
        bx      lr

        .global loop_shift
loop_shift:
        mov     r2, #3
1:      add     r1, r1, r1, lsl r2      @ register-specified shift
        subs    r0, r0, #1
        bne     1b
        bx      lr

        .global loop_mem
loop_mem:
        ldr     r1, =buffer
1:      ldr     r2, [r1]
        str     r2, [r1, #4]
        ldrb    r3, [r1]
        strh    r3, [r1, #8]
        subs    r0, r0, #1
        bne     1b
        bx      lr

        .global loop_block
loop_block:
        stmfd   sp!, {r4, r5}
        ldr     r1, =buffer
1:      ldmia   r1, {r2-r5}
        stmia   r1, {r2-r5}
        subs    r0, r0, #1
        bne     1b
        ldmfd   sp!, {r4, r5}
        bx      lr

        .global loop_mul
loop_mul:
        stmfd   sp!, {r4}
1:      mul     r1, r2, r3
        mla     r1, r2, r3, r1
        umull   r3, r4, r1, r2
        subs    r0, r0, #1
        bne     1b
        ldmfd   sp!, {r4}
        bx      lr

        .global loop_call
loop_call:
        stmfd   sp!, {lr}
1:      bl      leaf
        subs    r0, r0, #1
        bne     1b
        ldmfd   sp!, {pc}
leaf:
        bx      lr
        .ltorg

        .bss
        .align  10
buffer: .space  64
