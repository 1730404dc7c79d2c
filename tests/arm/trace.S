@ A short known sequence for the trace and the debugger's tests: ARM code, a
@ software interrupt and its return, a switch to Thumb code and back, then
@ one interrupt of timer 0 taken in a wait loop and returned from.

        .syntax unified

        .equ pISR_SWI, 0x0c7fff08
        .equ pISR_IRQ, 0x0c7fff18
        .equ INTCON, 0x01e00000
        .equ INTMSK, 0x01e0000c
        .equ I_ISPC, 0x01e00024
        .equ TCON, 0x01d50008
        .equ TCNTB0, 0x01d5000c
        .equ TIMER0_BIT, 1 << 13

        .text
        .arm
        .global _start
        .type _start, %function
_start:
        ldr     r0, =swi_handler
        ldr     r1, =pISR_SWI
        str     r0, [r1]
        ldr     r0, =irq_handler
        ldr     r1, =pISR_IRQ
        str     r0, [r1]
        mov     r0, #1
        swi     0x1
        add     r0, r0, #2
        adr     r1, thumb_part + 1
        mov     lr, pc
        bx      r1
        @ Timer 0: one request after 100 ticks, non-vectored IRQs, unmasked.
        ldr     r1, =TCNTB0
        mov     r2, #100
        str     r2, [r1]
        ldr     r1, =TCON
        mov     r2, #0x02               @ manual update
        str     r2, [r1]
        mov     r2, #0x01               @ start, one shot
        str     r2, [r1]
        ldr     r1, =INTCON
        mov     r2, #0x5
        str     r2, [r1]
        ldr     r1, =INTMSK
        ldr     r2, =~((1 << 26) | TIMER0_BIT)
        str     r2, [r1]
        mrs     r2, cpsr
        bic     r2, r2, #0x80
        msr     cpsr_c, r2
        mov     r3, #0
wait:   add     r3, r3, #1
        cmp     r3, #1000
        bne     wait
done:   b       done
        .ltorg
        .size _start, . - _start

        .type swi_handler, %function
swi_handler:
        movs    pc, lr
        .size swi_handler, . - swi_handler

        .type irq_handler, %function
irq_handler:
        push    {r0, r1}
        ldr     r0, =I_ISPC
        ldr     r1, =TIMER0_BIT
        str     r1, [r0]
        pop     {r0, r1}
        subs    pc, lr, #4
        .ltorg
        .size irq_handler, . - irq_handler

        .thumb
        .global thumb_part
        .thumb_func
        .type thumb_part, %function
thumb_part:
        movs    r2, #5
        adds    r2, #1
        bx      lr
        .size thumb_part, . - thumb_part
