@ One fault for the --stop-on tests, chosen at assembly time (-DFAULT=n):
@ each in a function of its own, called from _start, so that a report can
@ name both.
@   1 abort      a load from an unmapped address
@   2 undefined  an instruction the core does not have
@   3 swi        a software interrupt
@   4 unhandled  an IRQ whose slot the image never fills
@   5 fatal      a call of the image's fatalerror
@   6 watchdog   the watchdog left to reset the board

        .syntax unified
        .arm

        .equ UNMAPPED, 0x20000000
        .equ WTCON, 0x01d30000
        .equ WTCNT, 0x01d30008
        .equ INTCON, 0x01e00000
        .equ INTMSK, 0x01e0000c
        .equ TCFG0, 0x01d50000
        .equ TCON, 0x01d50008
        .equ TCNTB0, 0x01d5000c

        .text
        .global _start
        .type _start, %function
_start:
        push    {r4, lr}
        mov     r4, #0x44
        bl      fault
1:      b       1b
        .size _start, . - _start

        .type fault, %function
fault:
        push    {r4, lr}
        mov     r0, #0x11
#if FAULT == 1
        ldr     r1, =UNMAPPED
        ldr     r0, [r1]
#elif FAULT == 2
        .inst   0xe7f000f0              @ an undefined encoding
#elif FAULT == 3
        swi     0x42
#elif FAULT == 4
        @ Timer 0 requests every 100 ticks, unmasked, IRQs on: its slot is empty.
        ldr     r1, =TCNTB0
        mov     r2, #100
        str     r2, [r1]
        ldr     r1, =TCON
        mov     r2, #0x0a               @ manual update, auto-reload
        str     r2, [r1]
        mov     r2, #0x09               @ start, auto-reload
        str     r2, [r1]
        ldr     r1, =INTCON
        mov     r2, #0x5                @ non-vectored, IRQ on, FIQ off
        str     r2, [r1]
        ldr     r1, =INTMSK
        ldr     r2, =~((1 << 26) | (1 << 13))
        str     r2, [r1]
        mrs     r2, cpsr
        bic     r2, r2, #0x80
        msr     cpsr_c, r2
2:      b       2b
#elif FAULT == 5
        adr     r0, message
        bl      fatalerror
#elif FAULT == 6
        ldr     r1, =WTCNT
        mov     r2, #0x100
        str     r2, [r1]
        ldr     r1, =WTCON
        ldr     r2, =0x0021             @ counting, reset on time-out, no prescaler
        str     r2, [r1]
3:      b       3b
#endif
        pop     {r4, pc}
        .ltorg
        .size fault, . - fault

        .type fatalerror, %function
fatalerror:
4:      b       4b
        .size fatalerror, . - fatalerror

message:
        .asciz  "test fatal"
        .align 2
