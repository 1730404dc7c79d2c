@ Known nested calls, a Thumb call, a tail call and an interrupt, for the
@ cycle profile's tests. The cycles in the comments are the cost table's
@ (docs/model.md); `outer` is called with an IRQ pending, which its msr lets in.
        .syntax unified
        .arm

        .equ I_ISPC, 0x01e00024
        .equ BIT_TIMER0, 1 << 13
        .equ MODE_SVC, 0x13

        .text
        .global _start
_start:
        b       _start

        .global outer
        .type   outer, %function
outer:
        push    {r4, lr}                @ 6
        msr     cpsr_c, #MODE_SVC       @ 2: IRQs on, and the pending one is taken
        bl      leaf                    @ 6
        bl      leaf                    @ 6
        adr     r3, thumb_leaf + 1      @ 2
        mov     lr, pc                  @ 2: a call through a register
        bx      r3                      @ 4: the refill in Thumb state
        pop     {r4, lr}                @ 7
        b       tail                    @ 6: a tail call
        .size   outer, . - outer        @ self 41

        .type   leaf, %function
leaf:
        mov     r0, #1                  @ 2
        bx      lr                      @ 6
        .size   leaf, . - leaf          @ 8

        .type   tail, %function
tail:
        mov     r0, #3                  @ 2
        bx      lr                      @ 6
        .size   tail, . - tail          @ 8

        .global irq_handler
        .type   irq_handler, %function
irq_handler:
        push    {r0, r1, r12, lr}       @ 10
        ldr     r0, =I_ISPC             @ 5
        mov     r1, #BIT_TIMER0         @ 2
        str     r1, [r0]                @ 4
        bl      leaf                    @ 6
        pop     {r0, r1, r12, lr}       @ 11
        subs    pc, lr, #4              @ 6
        .ltorg
        .size   irq_handler, . - irq_handler  @ self 44

        .thumb
        .type   thumb_leaf, %function
        .thumb_func
thumb_leaf:
        movs    r0, #2                  @ 1
        bx      lr                      @ 5: the refill back in ARM state
        .size   thumb_leaf, . - thumb_leaf  @ 6
