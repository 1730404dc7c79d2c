// System start-up: clock, interrupt controller, handler table, ports and the
// console; the start-up report; the default handlers and the fatal-error
// path; a bump allocator and the idle request.
#include "system.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "uart.h"

// Link-time symbols of link/nerk.ld: each one's address is its value.
extern "C" char _code_start[], _code_end[], _data_start[], _data_end[], _image_end[];
extern "C" char _code_size[], _data_size[], _total_size[];

#define PLL_OUTPUT_HZ 64000000
#define SLOW_CLOCK_HZ 500000

#define WTCON_ALL_OFF 0  // no counting, no interrupt, no reset
#define INTMSK_ALL_MASKED 0xffffffff
#define LOCKTIME_4095_CLOCKS 0xfff
// PLLCON: MDIV [19:12], PDIV [9:4], SDIV [1:0]; the output is
// (MDIV + 8) x CLKIN / ((PDIV + 2) x 2^SDIV).
#define PLLCON_FIELDS(mdiv, pdiv, sdiv) (((mdiv) << 12) | ((pdiv) << 4) | (sdiv))
#define PLLCON_64MHZ PLLCON_FIELDS(0x38, 2, 1)  // (56 + 8) x 8 MHz / (4 x 2)
#define CLKSLOW_DIV8_PLL_ON 8                   // slow mode off; selected it would be 500 kHz
// Every peripheral clock, TIMER (bit 3) to IIS (bit 14); stop and idle clear.
#define CLKCON_ALL_BLOCKS (((1u << (IIS + 1)) - 1) & ~((1u << TIMER) - 1))
#define SBUSCON_FIXED_LCD_FIRST 0x8000001b  // fixed priority: LCD DMA, ZDMA, BDMA, bus requests
#define SYSCFG_CACHE_AND_WRITE_BUFFER_OFF 0
// The chip's reset priority order of the interrupt sources.
#define I_PMST_RESET_ORDER 0x1f1b
#define I_PSLV_RESET_ORDER 0x1b1b1b1b
#define INTMOD_ALL_IRQ 0
#define PENDING_ALL 0xffffffff  // write-1-to-clear: every request dropped
// INTCON: V [2] = 0 vectored, I [1] = 0 IRQ requests on, F [0] = 1 FIQ requests off.
#define INTCON_FIQ_OFF 0x1

uint32 mclk = CLKIN;
static uint32 clk_normal = CLKIN;
static uint32 clk_slow = CLKIN;

static void* heap_base = _image_end;

// The heap stops below the boot monitor's handler table at the top of RAM.
#define HEAP_LIMIT ISR_TABLE_ADDRESS

[[noreturn]] static void fatalerror(const char* msg);
static void port_init();
static void install_dummy_isr();
static void show_sys_info();

void sys_init() {
    WTCON = WTCON_ALL_OFF;
    INTMSK = INTMSK_ALL_MASKED;
    LOCKTIME = LOCKTIME_4095_CLOCKS;
    PLLCON = PLLCON_64MHZ;
    clk_normal = PLL_OUTPUT_HZ;
    CLKSLOW = CLKSLOW_DIV8_PLL_ON;
    clk_slow = SLOW_CLOCK_HZ;
    CLKCON = CLKCON_ALL_BLOCKS;
    mclk = clk_normal;
    SBUSCON = SBUSCON_FIXED_LCD_FIRST;
    SYSCFG = SYSCFG_CACHE_AND_WRITE_BUFFER_OFF;
    I_PMST = I_PMST_RESET_ORDER;
    I_PSLV = I_PSLV_RESET_ORDER;
    INTMOD = INTMOD_ALL_IRQ;
    install_dummy_isr();
    EXTINTPND = PENDING_ALL;
    I_ISPC = PENDING_ALL;
    INTCON = INTCON_FIQ_OFF;  // vectored, IRQ requests on
    SET_OPMODE(SVCMODE);
    SET_IRQFLAG(0);
    SET_FIQFLAG(1);
    port_init();
    uart0_init();
    show_sys_info();
}

// --- ports -------------------------------------------------------------------

struct PortSetup {
    uint32 pcona, pconb;
    uint32 pconc, pupc;
    uint32 pcond, pupd;
    uint32 pcone, pupe;
    uint32 pconf, pupf;
    uint32 pcong, pupg;
    uint32 spucr, extint;
};

// First every pin that can be an output is one, with no pull-ups; then the
// board's own configuration.
static constexpr PortSetup port_passes[2] = {
    {0xfe, 0x14f, 0x55555555, 0xffffffff, 0x5555, 0xffffffff, 0x15555, 0xffffffff, 0x2555,
     0xffffffff, 0x5555, 0xffffffff, 7, 0x22222222},
    {0xfe, 0x14f, 0x5ff555ff, 0x94fb, 0xaaaa, 0xff, 0x255a9, 0x1fb, 0x251a, 0x74, 0xf5ff, 0x30, 7,
     0x22000220},
};

#define PORT_DATA_ALL_HIGH 0xffffffff

static void port_init() {
    for (const PortSetup& p : port_passes) {
        PDATA = PORT_DATA_ALL_HIGH;
        PCONA = p.pcona;
        PDATB = PORT_DATA_ALL_HIGH;
        PCONB = p.pconb;
        PDATC = PORT_DATA_ALL_HIGH;
        PCONC = p.pconc;
        PUPC = p.pupc;
        PDATD = PORT_DATA_ALL_HIGH;
        PCOND = p.pcond;
        PUPD = p.pupd;
        PDATE = PORT_DATA_ALL_HIGH;
        PCONE = p.pcone;
        PUPE = p.pupe;
        PDATF = PORT_DATA_ALL_HIGH;
        PCONF = p.pconf;
        PUPF = p.pupf;
        PDATG = PORT_DATA_ALL_HIGH;
        PCONG = p.pcong;
        PUPG = p.pupg;
        SPUCR = p.spucr;
        EXTINT = p.extint;
    }
}

// --- default handlers and the fatal-error path ---------------------------------

#define DEFINE_DUMMY_ISR(name)           \
    void name() {                        \
        fatalerror("ejecutando " #name); \
    }

DEFINE_DUMMY_ISR(isr_UNDEF_dummy)
DEFINE_DUMMY_ISR(isr_SWI_dummy)
DEFINE_DUMMY_ISR(isr_PABORT_dummy)
DEFINE_DUMMY_ISR(isr_DABORT_dummy)
DEFINE_DUMMY_ISR(isr_IRQ_dummy)
DEFINE_DUMMY_ISR(isr_FIQ_dummy)
DEFINE_DUMMY_ISR(isr_ADC_dummy)
DEFINE_DUMMY_ISR(isr_RTC_dummy)
DEFINE_DUMMY_ISR(isr_UTXD1_dummy)
DEFINE_DUMMY_ISR(isr_UTXD0_dummy)
DEFINE_DUMMY_ISR(isr_SIO_dummy)
DEFINE_DUMMY_ISR(isr_IIC_dummy)
DEFINE_DUMMY_ISR(isr_URXD1_dummy)
DEFINE_DUMMY_ISR(isr_URXD0_dummy)
DEFINE_DUMMY_ISR(isr_TIMER5_dummy)
DEFINE_DUMMY_ISR(isr_TIMER4_dummy)
DEFINE_DUMMY_ISR(isr_TIMER3_dummy)
DEFINE_DUMMY_ISR(isr_TIMER2_dummy)
DEFINE_DUMMY_ISR(isr_TIMER1_dummy)
DEFINE_DUMMY_ISR(isr_TIMER0_dummy)
DEFINE_DUMMY_ISR(isr_UERR01_dummy)
DEFINE_DUMMY_ISR(isr_WDT_dummy)
DEFINE_DUMMY_ISR(isr_BDMA1_dummy)
DEFINE_DUMMY_ISR(isr_BDMA0_dummy)
DEFINE_DUMMY_ISR(isr_ZDMA1_dummy)
DEFINE_DUMMY_ISR(isr_ZDMA0_dummy)
DEFINE_DUMMY_ISR(isr_TICK_dummy)
DEFINE_DUMMY_ISR(isr_PB_dummy)
DEFINE_DUMMY_ISR(isr_ETHERNET_dummy)
DEFINE_DUMMY_ISR(isr_TS_dummy)
DEFINE_DUMMY_ISR(isr_KEYPAD_dummy)
DEFINE_DUMMY_ISR(isr_USB_dummy)

// Interrupt slots pISR_ADC .. pISR_USB in address order, one per interrupt bit.
static void (*const interrupt_dummies[])() = {
    isr_ADC_dummy,    isr_RTC_dummy,    isr_UTXD1_dummy,    isr_UTXD0_dummy,  isr_SIO_dummy,
    isr_IIC_dummy,    isr_URXD1_dummy,  isr_URXD0_dummy,    isr_TIMER5_dummy, isr_TIMER4_dummy,
    isr_TIMER3_dummy, isr_TIMER2_dummy, isr_TIMER1_dummy,   isr_TIMER0_dummy, isr_UERR01_dummy,
    isr_WDT_dummy,    isr_BDMA1_dummy,  isr_BDMA0_dummy,    isr_ZDMA1_dummy,  isr_ZDMA0_dummy,
    isr_TICK_dummy,   isr_PB_dummy,     isr_ETHERNET_dummy, isr_TS_dummy,     isr_KEYPAD_dummy,
    isr_USB_dummy,
};
static_assert(sizeof(interrupt_dummies) / sizeof(interrupt_dummies[0]) == 26);
static_assert(CLKCON_ALL_BLOCKS == 0x7ff8);

static void install_dummy_isr() {
    pISR_SWI = (uint32)isr_SWI_dummy;
    pISR_UNDEF = (uint32)isr_UNDEF_dummy;
    pISR_IRQ = (uint32)isr_IRQ_dummy;
    pISR_FIQ = (uint32)isr_FIQ_dummy;
    pISR_PABORT = (uint32)isr_PABORT_dummy;
    pISR_DABORT = (uint32)isr_DABORT_dummy;
    volatile uint32* slot = &pISR_ADC;
    for (void (*handler)() : interrupt_dummies) {
        *slot++ = (uint32)handler;
    }
}

#define BLINK_PASSES 100000
#define SEGS_BLINK_ON 0x70
#define SEGS_ALL_OFF 0xff
#define PDATB_LEDS_LIT 0
#define PDATB_LEDS_DARK 0x600
#define PCONB_LED_OUTPUTS 0x14f

// An empty counting loop: it sets the blink rate, nothing else times it.
static void blink_wait() {
    volatile uint32 i = 0;
    while (i < BLINK_PASSES) {
        i = i + 1;
    }
}

static void fatalerror(const char* msg) {
    uart0_puts("\n\n*** ERROR FATAL: ");
    uart0_puts(msg);
    PCONB = PCONB_LED_OUTPUTS;
    for (;;) {
        SEGS = SEGS_BLINK_ON;
        PDATB = PDATB_LEDS_LIT;
        blink_wait();
        SEGS = SEGS_ALL_OFF;
        PDATB = PDATB_LEDS_DARK;
        blink_wait();
    }
}

// --- start-up report -------------------------------------------------------------

#define MiB (1024 * 1024)

// The build date as "May 12 2015": the compiler pads a one-digit day with a
// space ("May  2 2015"), which the report leaves out ("May 2 2015").
struct BuildDate {
    char text[12];
};
static constexpr BuildDate make_build_date() {
    constexpr char date[] = __DATE__;
    BuildDate d{};
    uint32 out = 0;
    for (uint32 in = 0; date[in] != '\0'; in++) {
        if (!(in == 4 && date[in] == ' ')) {
            d.text[out++] = date[in];
        }
    }
    d.text[out] = '\0';
    return d;
}
static constexpr BuildDate build_date = make_build_date();

static uint32 link_value(const char* symbol) {
    return (uint32)symbol;
}

// "<KB>KB (<bytes> B", the caller closes the parenthesis.
static void put_size(uint32 bytes) {
    uart0_putint(bytes / 1024);
    uart0_puts("KB (");
    uart0_putint(bytes);
    uart0_puts(" B");
}

static void put_range(uint32 start, uint32 end) {
    uart0_puts("\n    Dir. de inicio ... 0x");
    uart0_puthex(start);
    uart0_puts("\n    Dir. de fin ...... 0x");
    uart0_puthex(end - 1);
}

static void show_sys_info() {
    const uint32 total = link_value(_total_size);

    uart0_puts("*******************************************\n");
    uart0_puts("\nNerk Firmware 0.01");
    uart0_puts("\nCopyright (C) 2026 Equipo Nerk\n");
    uart0_puts("\nCompilado: ");
    uart0_puts(build_date.text);
    uart0_puts(" (");
    uart0_puts(__TIME__);
    uart0_puts(")");
    uart0_puts("\n- Compilador ......... GCC ");
    uart0_putint(__GNUC__);
    uart0_puts(".");
    uart0_putint(__GNUC_MINOR__);
    uart0_puts(".");
    uart0_putint(__GNUC_PATCHLEVEL__);
    uart0_puts("\n- Plataforma ......... Embest S3CEV40");
    uart0_puts("\n- CPU ................ ");
    uart0_puts(CPU);
    uart0_puts(" (ARM7TDMI)");
    uart0_puts("\n- Memoria ROM ........ ");
    uart0_putint(ROM_SIZE / MiB);
    uart0_puts(" MB");
    uart0_puts("\n- Memoria RAM ........ ");
    uart0_putint(RAM_SIZE / MiB);
    uart0_puts(" MB");
    uart0_puts("\n- Memoria Cache ...... desactivada");
    uart0_puts("\n- Reloj .............. ");
    uart0_putint(mclk / 1000000);
    uart0_puts(" MHz\n");
    uart0_puts("\nMemoria total usada: ");
    put_size(total);
    uart0_puts(", ");
    uart0_putint(total * 100 / RAM_SIZE);
    uart0_puts("%)");
    uart0_puts("\n- Programa ........... ");
    put_size(link_value(_code_size));
    uart0_puts(")");
    put_range(link_value(_code_start), link_value(_code_end));
    uart0_puts("\n- Datos globales ..... ");
    put_size(link_value(_data_size));
    uart0_puts(")");
    put_range(link_value(_data_start), link_value(_data_end));
    uart0_puts("\n*******************************************\n");
}

// --- heap and idle ----------------------------------------------------------------

void* getmem(uint32 nbytes) {
    const uint32 p = ((uint32)heap_base + 3) & ~3u;
    if (p > HEAP_LIMIT || nbytes > HEAP_LIMIT - p) {
        return NULL;
    }
    heap_base = (void*)(p + nbytes);
    return (void*)p;
}

#define CLKCON_IDLE (1 << 2)

void sleep() {
    CLKCON |= CLKCON_IDLE;
}

// --- what the compiler may call ---------------------------------------------------
// Block copies and clears of aggregates come out as calls to these.

extern "C" void* memcpy(void* dst, const void* src, unsigned int n) {
    uint8* d = (uint8*)dst;
    const uint8* s = (const uint8*)src;
    while (n-- != 0) {
        *d++ = *s++;
    }
    return dst;
}

extern "C" void* memmove(void* dst, const void* src, unsigned int n) {
    uint8* d = (uint8*)dst;
    const uint8* s = (const uint8*)src;
    if (d < s) {
        return memcpy(dst, src, n);
    }
    while (n-- != 0) {
        d[n] = s[n];
    }
    return dst;
}

extern "C" void* memset(void* dst, int value, unsigned int n) {
    uint8* d = (uint8*)dst;
    while (n-- != 0) {
        *d++ = (uint8)value;
    }
    return dst;
}
