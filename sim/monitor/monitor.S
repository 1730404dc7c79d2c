@ The board's boot monitor: the ROM at address 0.
@
@ Reset: watchdog off, every interrupt masked, the memory banks programmed,
@ a stack for every processor mode below the handler table, every slot of the
@ handler table (but pISR_RESET) pointing at `unhandled`, then the image's
@ entry in SVC mode with IRQ and FIQ disabled. The entry comes from the ROM
@ word at 0x100, which the loader fills in; 0 means no image: the monitor
@ parks in `park`.
@
@ Every exception vector and every per-source IRQ vector of the interrupt
@ controller's vectored mode forwards to the address in its slot of the RAM
@ handler table, in the exception's mode, with every register and the link
@ register untouched, so that the handler returns from the exception itself.
@
@ Words the board reads: 0x100 entry, 0x104 address of `park`, 0x108 address
@ of `unhandled` (both loops the board recognises).

        .syntax unified
        .arm
        .text

        .equ HANDLER_TABLE, 0x0c7fff00
        .equ SLOT_IRQ_BASE, 0x0c7fff20          @ slot of interrupt bit k: + 4k
        .equ WTCON, 0x01d30000
        .equ INTMSK, 0x01e0000c
        .equ BWSCON, 0x01c80000

        @ Mode stacks, from the handler table down.
        .equ UND_STACK, 0x0c7fff00
        .equ ABT_STACK, 0x0c7ffb00
        .equ FIQ_STACK, 0x0c7ff700
        .equ IRQ_STACK, 0x0c7ff300
        .equ SVC_STACK, 0x0c7fe300
        .equ USR_STACK, 0x0c7ee300

        .equ MODE_USR, 0x10
        .equ MODE_FIQ, 0x11
        .equ MODE_IRQ, 0x12
        .equ MODE_SVC, 0x13
        .equ MODE_ABT, 0x17
        .equ MODE_UND, 0x1b
        .equ MODE_SYS, 0x1f
        .equ NO_INTERRUPTS, 0xc0

@ Functions are typed and sized, so that a trace names the monitor's code.
        .global _start
        .type   vectors, %function
_start:
vectors:
        b       reset                   @ 0x00
        b       fwd_undef               @ 0x04
        b       fwd_swi                 @ 0x08
        b       fwd_pabort              @ 0x0c
        b       fwd_dabort              @ 0x10
        b       fwd_reserved            @ 0x14
        b       fwd_irq                 @ 0x18
        b       fwd_fiq                 @ 0x1c
        @ Per-source vectors (vectored mode), by interrupt bit.
        b       fwd_bit25               @ 0x20 EINT0
        b       fwd_bit24               @ 0x24 EINT1
        b       fwd_bit23               @ 0x28 EINT2
        b       fwd_bit22               @ 0x2c EINT3
        b       fwd_bit21               @ 0x30 EINT4/5/6/7
        b       fwd_bit20               @ 0x34 TICK
        b       unhandled               @ 0x38
        b       unhandled               @ 0x3c
        b       fwd_bit19               @ 0x40 ZDMA0
        b       fwd_bit18               @ 0x44 ZDMA1
        b       fwd_bit17               @ 0x48 BDMA0
        b       fwd_bit16               @ 0x4c BDMA1
        b       fwd_bit15               @ 0x50 WDT
        b       fwd_bit14               @ 0x54 UERR01
        b       unhandled               @ 0x58
        b       unhandled               @ 0x5c
        b       fwd_bit13               @ 0x60 TIMER0
        b       fwd_bit12               @ 0x64 TIMER1
        b       fwd_bit11               @ 0x68 TIMER2
        b       fwd_bit10               @ 0x6c TIMER3
        b       fwd_bit9                @ 0x70 TIMER4
        b       fwd_bit8                @ 0x74 TIMER5
        b       unhandled               @ 0x78
        b       unhandled               @ 0x7c
        b       fwd_bit7                @ 0x80 URXD0
        b       fwd_bit6                @ 0x84 URXD1
        b       fwd_bit5                @ 0x88 IIC
        b       fwd_bit4                @ 0x8c SIO
        b       fwd_bit3                @ 0x90 UTXD0
        b       fwd_bit2                @ 0x94 UTXD1
        b       unhandled               @ 0x98
        b       unhandled               @ 0x9c
        b       fwd_bit1                @ 0xa0 RTC
        b       unhandled               @ 0xa4
        b       unhandled               @ 0xa8
        b       unhandled               @ 0xac
        b       unhandled               @ 0xb0
        b       unhandled               @ 0xb4
        b       unhandled               @ 0xb8
        b       unhandled               @ 0xbc
        b       fwd_bit0                @ 0xc0 ADC

        .size   vectors, . - vectors
        .org    0x100
image_entry:    .word 0                 @ filled in by the loader
park_address:   .word park
unhandled_address: .word unhandled

@ Jumps to the handler in `slot`, leaving every register as it was: the
@ handler's address takes the place of a word pushed on the mode's stack,
@ and the pop loads it into the pc.
        .macro FORWARD name, slot
        .type   \name, %function
\name:
        sub     sp, sp, #4
        stmfd   sp!, {r0}
        ldr     r0, =\slot
        ldr     r0, [r0]
        str     r0, [sp, #4]
        ldmfd   sp!, {r0, pc}
        .size   \name, . - \name
        .endm

        FORWARD fwd_undef,    HANDLER_TABLE + 0x04
        FORWARD fwd_swi,      HANDLER_TABLE + 0x08
        FORWARD fwd_pabort,   HANDLER_TABLE + 0x0c
        FORWARD fwd_dabort,   HANDLER_TABLE + 0x10
        FORWARD fwd_reserved, HANDLER_TABLE + 0x14
        FORWARD fwd_irq,      HANDLER_TABLE + 0x18
        FORWARD fwd_fiq,      HANDLER_TABLE + 0x1c
        .ltorg
        .irp bit, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25
        FORWARD fwd_bit\bit, SLOT_IRQ_BASE + 4 * \bit
        .endr
        .ltorg

        .type   reset, %function
reset:
        @ Watchdog off, every interrupt masked.
        ldr     r0, =WTCON
        mov     r1, #0
        str     r1, [r0]
        ldr     r0, =INTMSK
        ldr     r1, =0x07ffffff
        str     r1, [r0]

        @ Memory banks: BWSCON, BANKCON0..7, REFRESH, BANKSIZE, MRSRB6, MRSRB7.
        ldr     r0, =BWSCON
        adr     r1, bank_config
        ldmia   r1!, {r2-r8}
        stmia   r0!, {r2-r8}
        ldmia   r1, {r2-r7}
        stmia   r0, {r2-r7}

        @ One stack per mode; SYS sets the stack shared with USR.
        msr     cpsr_c, #(MODE_UND | NO_INTERRUPTS)
        ldr     sp, =UND_STACK
        msr     cpsr_c, #(MODE_ABT | NO_INTERRUPTS)
        ldr     sp, =ABT_STACK
        msr     cpsr_c, #(MODE_FIQ | NO_INTERRUPTS)
        ldr     sp, =FIQ_STACK
        msr     cpsr_c, #(MODE_IRQ | NO_INTERRUPTS)
        ldr     sp, =IRQ_STACK
        msr     cpsr_c, #(MODE_SYS | NO_INTERRUPTS)
        ldr     sp, =USR_STACK
        msr     cpsr_c, #(MODE_SVC | NO_INTERRUPTS)
        ldr     sp, =SVC_STACK

        @ Every slot but pISR_RESET to `unhandled` until the image installs its own.
        ldr     r0, =HANDLER_TABLE + 4
        ldr     r1, =unhandled
        mov     r2, #33
1:      str     r1, [r0], #4
        subs    r2, r2, #1
        bne     1b

        @ Enter the image in SVC mode, IRQ and FIQ disabled; a return parks.
        ldr     r0, image_entry
        cmp     r0, #0
        beq     park
        ldr     lr, =park
        bx      r0
        .size   reset, . - reset

        .type   park, %function
park:
        b       park
        .size   park, . - park

        .type   unhandled, %function
unhandled:
        b       unhandled
        .size   unhandled, . - unhandled

bank_config:
        .word   0x11000000              @ BWSCON: banks 6, 7 16-bit SDRAM, 1..5 8-bit
        .word   0x00000700              @ BANKCON0..5: 8-clock access
        .word   0x00000700
        .word   0x00000700
        .word   0x00000700
        .word   0x00000700
        .word   0x00000700
        .word   0x00018000              @ BANKCON6, 7: SDRAM, 8-bit column address
        .word   0x00018000
        .word   0x008e0459              @ REFRESH
        .word   0x00000016              @ BANKSIZE: 8 MiB
        .word   0x00000020              @ MRSRB6, 7: CAS latency 2
        .word   0x00000020
        .ltorg
