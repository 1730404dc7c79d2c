@ Takes every exception and every interrupt path through the boot monitor
@ and records what each handler saw, for the model's tests.
@
@ Each handler saves r0-r12 and lr on its mode's stack, copies into `seen`
@ the registers it was entered with, its mode's sp, its CPSR and SPSR, the
@ slot it came through and its lr, then returns as the exception requires.
@ The test functions load r0-r12 with known values before taking the
@ exception and report in `after` what they hold when it has returned.

        .syntax unified
        .arm

        .equ HANDLER_TABLE, 0x0c7fff00
        .equ INTCON, 0x01e00000
        .equ INTPND, 0x01e00004
        .equ INTMOD, 0x01e00008
        .equ INTMSK, 0x01e0000c
        .equ I_ISPR, 0x01e00020
        .equ I_ISPC, 0x01e00024
        .equ F_ISPC, 0x01e0003c
        .equ UNMAPPED, 0x20000000

        .bss
        .align 2
        .global seen
seen:                           @ what the last handler saw
seen_regs:      .space 13 * 4   @ r0-r12 at entry
seen_sp:        .space 4        @ its mode's sp at entry
seen_lr:        .space 4
seen_cpsr:      .space 4
seen_spsr:      .space 4
seen_slot:      .space 4        @ which slot it came through (see below)
seen_extra:     .space 4        @ SWI number, interrupt in service
        .global handled
handled:        .space 4        @ handlers run so far
        .global after
after:                          @ the interrupted code's registers after the return
after_regs:     .space 13 * 4
after_sp:       .space 4
after_cpsr:     .space 4

        .text
        .global _start
_start:
        b       _start

@ record SLOT: called right at a handler's entry, with lr of the mode saved
@ by the caller's push; expects the push {r0-r12, lr} just done.
        .macro RECORD slot
        ldr     r0, =seen_regs
        mov     r1, sp                  @ the 14 pushed words: r0-r12, lr
        mov     r2, #13
1:      ldr     r3, [r1], #4
        str     r3, [r0], #4
        subs    r2, r2, #1
        bne     1b
        ldr     r3, [r1]                @ the pushed lr
        add     r1, sp, #56             @ sp at entry
        ldr     r0, =seen_sp
        str     r1, [r0]
        ldr     r0, =seen_lr
        str     r3, [r0]
        mrs     r1, cpsr
        ldr     r0, =seen_cpsr
        str     r1, [r0]
        mrs     r1, spsr
        ldr     r0, =seen_spsr
        str     r1, [r0]
        ldr     r0, =seen_slot
        mov     r1, #\slot
        str     r1, [r0]
        ldr     r0, =handled
        ldr     r1, [r0]
        add     r1, r1, #1
        str     r1, [r0]
        .endm

        .global undef_handler
undef_handler:
        stmfd   sp!, {r0-r12, lr}
        RECORD  1
        ldmfd   sp!, {r0-r12, lr}
        movs    pc, lr                  @ on to the next instruction
        .ltorg

        .global swi_handler
swi_handler:
        stmfd   sp!, {r0-r12, lr}
        RECORD  2
        ldr     r1, [lr, #-4]           @ the SWI instruction
        bic     r1, r1, #0xff000000
        ldr     r0, =seen_extra
        str     r1, [r0]
        ldmfd   sp!, {r0-r12, lr}
        movs    pc, lr
        .ltorg

        .global pabort_handler
pabort_handler:
        stmfd   sp!, {r0-r12, lr}
        RECORD  3
        ldmfd   sp!, {r0-r12, lr}
        ldr     lr, =pabort_resume      @ nothing to return to at the faulting address
        movs    pc, lr
        .ltorg

        .global dabort_handler
dabort_handler:
        stmfd   sp!, {r0-r12, lr}
        RECORD  4
        ldmfd   sp!, {r0-r12, lr}
        subs    pc, lr, #4              @ skip the faulting instruction
        .ltorg

@ IRQ: the non-vectored handler (slot 6, pISR_IRQ) and one stub a source for
@ vectored mode (slot 0x20 + bit).
        .global irq_handler
irq_handler:
        stmfd   sp!, {r0-r12, lr}
        RECORD  6
        b       irq_done
        .ltorg
        .irp bit, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25
        .global irq_bit\bit
irq_bit\bit:
        stmfd   sp!, {r0-r12, lr}
        RECORD  (0x20 + \bit)
        b       irq_done
        .ltorg
        .endr
irq_stubs:
        .irp bit, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25
        .word   irq_bit\bit
        .endr
irq_done:
        ldr     r0, =I_ISPR
        ldr     r1, [r0]
        ldr     r0, =seen_extra
        str     r1, [r0]
        ldr     r0, =I_ISPC             @ acknowledge what is in service
        str     r1, [r0]
        ldmfd   sp!, {r0-r12, lr}
        subs    pc, lr, #4

@ FIQ: clobbers its banked r8-r12 on purpose (the interrupted code must not see it).
        .global fiq_handler
fiq_handler:
        stmfd   sp!, {r0-r12, lr}
        RECORD  7
        ldr     r0, =INTPND
        ldr     r1, [r0]
        ldr     r0, =INTMOD
        ldr     r2, [r0]
        and     r1, r1, r2
        ldr     r0, =F_ISPC
        str     r1, [r0]
        ldr     r0, =seen_extra
        str     r1, [r0]
        mov     r8, #0xf8
        mov     r9, #0xf9
        mov     r10, #0xfa
        mov     r11, #0xfb
        mov     r12, #0xfc
        ldmfd   sp!, {r0-r7}
        add     sp, sp, #20
        ldmfd   sp!, {lr}
        subs    pc, lr, #4

@ Fills every slot: exceptions to their handlers, pISR_IRQ to irq_handler,
@ interrupt bit k to irq_bitk.
        .global install_handlers
install_handlers:
        ldr     r0, =HANDLER_TABLE
        ldr     r1, =undef_handler
        str     r1, [r0, #0x04]
        ldr     r1, =swi_handler
        str     r1, [r0, #0x08]
        ldr     r1, =pabort_handler
        str     r1, [r0, #0x0c]
        ldr     r1, =dabort_handler
        str     r1, [r0, #0x10]
        ldr     r1, =irq_handler
        str     r1, [r0, #0x18]
        ldr     r1, =fiq_handler
        str     r1, [r0, #0x1c]
        add     r0, r0, #0x20
        ldr     r3, =irq_stubs
        mov     r2, #26
1:      ldr     r1, [r3], #4
        str     r1, [r0], #4
        subs    r2, r2, #1
        bne     1b
        bx      lr

@ setup_intc(intcon, intmod): the controller's mode, every source unmasked.
        .global setup_intc
setup_intc:
        ldr     r2, =INTCON
        str     r0, [r2]
        ldr     r2, =INTMOD
        str     r1, [r2]
        ldr     r2, =I_ISPC
        mvn     r3, #0
        str     r3, [r2]
        ldr     r2, =INTMSK
        mov     r3, #0
        str     r3, [r2]
        bx      lr

@ Loads r0-r12 with 0x11 * (n + 1), runs the body, then stores r0-r12, sp and
@ the CPSR in `after`.
        .macro PATTERN
        mov     r0, #0x11
        mov     r1, #0x22
        mov     r2, #0x33
        mov     r3, #0x44
        mov     r4, #0x55
        mov     r5, #0x66
        mov     r6, #0x77
        mov     r7, #0x88
        mov     r8, #0x99
        mov     r9, #0xaa
        mov     r10, #0xbb
        mov     r11, #0xcc
        mov     r12, #0xdd
        .endm
        .macro WITH_PATTERN
        stmfd   sp!, {r4-r11, lr}
        PATTERN
        .endm
        .macro STORE_AFTER
        stmfd   sp!, {r12}
        ldr     r12, =after_regs
        stmia   r12, {r0-r11}
        ldmfd   sp!, {r0}
        str     r0, [r12, #48]
        str     sp, [r12, #52]
        mrs     r0, cpsr
        str     r0, [r12, #56]
        ldmfd   sp!, {r4-r11, lr}
        bx      lr
        .endm

        .global do_undef
do_undef:
        WITH_PATTERN
        .global undef_insn
undef_insn:
        .word   0xe7f000f0              @ permanently undefined
        STORE_AFTER

        .global do_swi
do_swi:
        WITH_PATTERN
        .global swi_insn
swi_insn:
        swi     0x42
        STORE_AFTER

        .global do_dabort
do_dabort:
        WITH_PATTERN
        ldr     r12, =UNMAPPED
        .global dabort_insn
dabort_insn:
        ldr     r12, [r12, #8]
        mov     r12, #0xdd
        STORE_AFTER

        .global do_pabort
do_pabort:
        WITH_PATTERN
        stmfd   sp!, {r0}
        ldr     r0, =UNMAPPED
        mov     lr, pc
        bx      r0
pabort_resume:
        ldmfd   sp!, {r0}
        mov     lr, #0
        STORE_AFTER

@ A write to ROM: ignored, and the code goes on.
        .global do_rom_write
do_rom_write:
        WITH_PATTERN
        mov     r12, #0x200
        str     r12, [r12]
        mov     r12, #0xdd
        STORE_AFTER

@ A read in the special-register range where no block answers: 0, logged.
        .global read_hole
read_hole:
        ldr     r1, =0x01c10000
        mov     r0, #7
        .global hole_insn
hole_insn:
        ldr     r0, [r1]
        bx      lr

@ load_word(address), store_word(address, value): one access from ARM code,
@ for the reports of the register misuse the model logs.
        .global load_word
load_word:
        mov     r1, r0
        .global load_insn
load_insn:
        ldr     r0, [r1]
        bx      lr

        .global store_word
store_word:
        .global store_insn
store_insn:
        str     r1, [r0]
        bx      lr

@ spin(n): IRQ and FIQ on, n loop passes with the pattern in r0-r12 (the
@ loop's own flags must survive every interrupt), then the interrupt bits as
@ they were.
        .global spin
spin:
        stmfd   sp!, {r4-r11, lr}
        mov     lr, r0
        mrs     r0, cpsr
        stmfd   sp!, {r0}
        bic     r0, r0, #0xc0
        msr     cpsr_c, r0
        PATTERN
1:      subs    lr, lr, #1
        bne     1b
        mrs     lr, cpsr
        stmfd   sp!, {r12, lr}
        ldr     r12, =after_regs
        stmia   r12, {r0-r11}
        ldmfd   sp!, {r0, lr}
        str     r0, [r12, #48]
        str     sp, [r12, #52]
        str     lr, [r12, #56]
        ldmfd   sp!, {r0}
        msr     cpsr_c, r0
        ldmfd   sp!, {r4-r11, lr}
        bx      lr
        .ltorg
