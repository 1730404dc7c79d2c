@ The benchmark's loops on QEMU's versatilepb: the loop named by LOOP (a
@ symbol of loops.elf or the firmware's lcd_putchar_x2, linked beside this
@ file with --just-symbols) with PASSES in r0, then the semihosting exit.
        .syntax unified
        .arm
        .text
        .global _start
_start: ldr     sp, =0x0bf00000         @ below the images, in the 256 MiB of RAM
        ldr     r4, =PASSES
.ifdef PIXEL
        @ screens of cells, as model_bench's pixel workload draws them
1:      mov     r6, #0                  @ y
2:      mov     r5, #0                  @ x
3:      mov     r0, r5
        mov     r1, r6
        mov     r2, #0x0f
        add     r3, r5, r6
        and     r3, r3, #63
        add     r3, r3, #'0'
        ldr     r7, =LOOP
        mov     lr, pc
        bx      r7
        add     r5, r5, #16
        cmp     r5, #320
        blo     3b
        add     r6, r6, #32
        cmp     r6, #224
        blo     2b
        subs    r4, r4, #1
        bne     1b
.else
        mov     r0, r4
        ldr     r7, =LOOP
        mov     lr, pc
        bx      r7
.endif
        mov     r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ ADP_Stopped_ApplicationExit
        svc     0x123456
        b       .
        .ltorg
