// System start-up, processor mode and interrupt-flag control, the default
// handlers of every exception and interrupt slot, and the fatal-error path.
#ifndef SYSTEM_H
#define SYSTEM_H

#include "common_types.h"
#include "s3c44b0x.h"
#include "s3cev40.h"

// Processor modes (CPSR bits 4..0)
#define USRMODE 0x10
#define FIQMODE 0x11
#define IRQMODE 0x12
#define SVCMODE 0x13
#define ABTMODE 0x17
#define UNDMODE 0x1b
#define SYSMODE 0x1f

// CPSR control-field bits
#define CPSR_MODE_MASK 0x1f
#define CPSR_FIQ_DISABLE 0x40
#define CPSR_IRQ_DISABLE 0x80

// Read-modify-writes of the CPSR control field: the mode, the IRQ-disable
// bit (1 = IRQs refused) and the FIQ-disable bit (1 = FIQs refused).
#define SET_CPSR_FIELD_(field, value)                    \
    do {                                                 \
        uint32 cpsr_;                                    \
        asm volatile(                                    \
            "mrs %0, cpsr\n\t"                           \
            "bic %0, %0, %1\n\t"                         \
            "orr %0, %0, %2\n\t"                         \
            "msr cpsr_c, %0"                             \
            : "=&r"(cpsr_)                               \
            : "I"(field), "r"((uint32)(value) & (field)) \
            : "memory");                                 \
    } while (0)

#define SET_OPMODE(mode) SET_CPSR_FIELD_(CPSR_MODE_MASK, mode)
#define SET_IRQFLAG(value) SET_CPSR_FIELD_(CPSR_IRQ_DISABLE, (value) ? CPSR_IRQ_DISABLE : 0)
#define SET_FIQFLAG(value) SET_CPSR_FIELD_(CPSR_FIQ_DISABLE, (value) ? CPSR_FIQ_DISABLE : 0)

// Critical section for main-line read-modify-writes of registers that the
// handlers change too (INTMSK, TCON, TCFG0, TCFG1, EXTINT): IRQs off in
// between.
//     uint32 cpsr = irq_save();  INTMSK &= ~BIT_TICK;  irq_restore(cpsr);
inline uint32 irq_save() {
    uint32 old_cpsr, new_cpsr;
    asm volatile(
        "mrs %0, cpsr\n\t"
        "orr %1, %0, %2\n\t"
        "msr cpsr_c, %1"
        : "=&r"(old_cpsr), "=r"(new_cpsr)
        : "I"(CPSR_IRQ_DISABLE)
        : "memory");
    return old_cpsr;
}

inline void irq_restore(uint32 cpsr) {
    asm volatile("msr cpsr_c, %0" : : "r"(cpsr) : "memory");
}

// The bits `field` of `reg` set to `value` from the main line, as one such
// critical section.
inline void set_field_irqs_off(volatile uint32& reg, uint32 field, uint32 value) {
    const uint32 cpsr = irq_save();
    reg = (reg & ~field) | value;
    irq_restore(cpsr);
}

// Opening and closing an interrupt source, as every driver does it. Open:
// the handler into its slot, a request left from before dropped, the source
// and the global enable unmasked. Close: the source masked (the global
// enable stays clear), then its default handler back into the slot.
inline void irq_source_open(volatile uint32& slot, void (*isr)(), uint32 source_bit) {
    slot = (uint32)isr;
    I_ISPC = source_bit;
    const uint32 cpsr = irq_save();
    INTMSK &= ~(BIT_GLOBAL | source_bit);
    irq_restore(cpsr);
}

inline void irq_source_close(volatile uint32& slot, void (*default_isr)(), uint32 source_bit) {
    const uint32 cpsr = irq_save();
    INTMSK |= source_bit;
    irq_restore(cpsr);
    slot = (uint32)default_isr;
}

// The system clock in Hz: CLKIN at load, 64 MHz after sys_init.
extern uint32 mclk;

void sys_init();
void* getmem(uint32 nbytes);  // 4-byte aligned; NULL once the heap would reach the handler table
void sleep();                 // idle until an interrupt

// Default handlers: each reports its own name through the fatal-error path.
#define SYSTEM_DUMMY_ISR_(name, kind) void name() __attribute__((interrupt(kind)))
SYSTEM_DUMMY_ISR_(isr_UNDEF_dummy, "UNDEF");
SYSTEM_DUMMY_ISR_(isr_SWI_dummy, "SWI");
SYSTEM_DUMMY_ISR_(isr_PABORT_dummy, "ABORT");
SYSTEM_DUMMY_ISR_(isr_DABORT_dummy, "ABORT");
SYSTEM_DUMMY_ISR_(isr_IRQ_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_FIQ_dummy, "FIQ");
SYSTEM_DUMMY_ISR_(isr_ADC_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_RTC_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_UTXD1_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_UTXD0_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_SIO_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_IIC_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_URXD1_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_URXD0_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_TIMER5_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_TIMER4_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_TIMER3_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_TIMER2_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_TIMER1_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_TIMER0_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_UERR01_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_WDT_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_BDMA1_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_BDMA0_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_ZDMA1_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_ZDMA0_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_TICK_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_PB_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_ETHERNET_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_TS_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_KEYPAD_dummy, "IRQ");
SYSTEM_DUMMY_ISR_(isr_USB_dummy, "IRQ");

#endif
