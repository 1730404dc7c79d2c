// Firmware cycle budgets on the board model: what the trip computer's
// drawing, its interrupt handlers and one pass of its main loop cost, in
// model cycles and in milliseconds (or microseconds) at the 64 MHz the
// firmware runs at. Every figure comes from the firmware image itself, run as
// target calls on a booted board (sys_init done, IRQs held off so that no
// interrupt adds to a measured call).
//
// A call's figure runs from the function's first instruction to its return
// (the return trap it lands on is not counted), as the cycle profile of a
// run (--profile) gives a function's cycles. Handlers are entered through a
// small routine that plays the exception entry (the current CPSR saved, the
// return address in LR); its own cost, measured with an empty handler, is
// taken off. The boot monitor's dispatch from the vector to the handler is
// not included. docs/firmware.md keeps the figures from before the speed
// was timed to the pulse and page 3 drew each cell once.
//
//   firmware_cycles [IMAGE.elf]
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "devices/keypad.h"
#include "devices/push_buttons.h"
#include "testing/target.h"

namespace {

constexpr double kMclkHz = 64'000'000.0;

// Free RAM above the image and its heap, below the backgrounds' end.
constexpr uint32_t kScratch = 0x0c430000;
constexpr uint32_t kIrqOff = kScratch;               // sets I and F, returns
constexpr uint32_t kEntry = kScratch + 0x40;         // plays an IRQ entry
constexpr uint32_t kEmptyHandler = kScratch + 0x80;  // subs pc, lr, #4
constexpr uint32_t kPoke = kScratch + 0xc0;          // str r1, [r0]; bx lr
constexpr uint32_t kPeek = kScratch + 0xd0;          // ldr r0, [r0]; bx lr
constexpr uint32_t kText = kScratch + 0x100;

constexpr uint32_t kPantalla0 = 0x0c240000;
constexpr uint32_t kTCNTO0 = 0x01d50014;

void put_code(nerk::Target& t, uint32_t at, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        t.write32(at, w);
        at += 4;
    }
}

void put_text(nerk::Target& t, uint32_t at, std::string_view s) {
    for (char c : s) t.write8(at++, static_cast<uint8_t>(c));
    t.write8(at, 0);
}

// A booted board with the image and its backgrounds, interrupts held off.
struct Bench {
    nerk::Target t;
    uint64_t entry_cycles = 0;

    explicit Bench(const std::string& elf) : t(elf, NERK_ASSETS_DIR) {
        put_code(t, kIrqOff,
                 {
                     0xe10f0000,  // mrs r0, cpsr
                     0xe38000c0,  // orr r0, r0, #0xc0
                     0xe121f000,  // msr cpsr_c, r0
                     0xe12fff1e,  // bx lr
                 });
        put_code(t, kEmptyHandler, {0xe25ef004});  // subs pc, lr, #4
        put_code(t, kPoke, {0xe5801000, 0xe12fff1e});
        put_code(t, kPeek, {0xe5900000, 0xe12fff1e});
        t.call("sys_init");
        t.call_address(kIrqOff);
        t.call("lcd_init");
        t.call("lcd_on");
        t.call_irq_handler(kEmptyHandler, kEntry);
        entry_cycles = t.last_call_cycles();
    }

    uint64_t call(std::string_view name, std::initializer_list<uint32_t> args = {}) {
        t.call(name, args, UINT64_C(1) << 32);
        return t.last_function_cycles();
    }

    uint64_t handler(std::string_view name) {
        t.call_irq_handler(t.symbol(name), kEntry, UINT64_C(1) << 32, name);
        return t.last_call_cycles() - entry_cycles;
    }

    // A register through the core, over the firmware's bus.
    void poke(uint32_t reg, uint32_t v) { t.call_address(kPoke, {reg, v}); }
    uint32_t peek(uint32_t reg) { return t.call_address(kPeek, {reg}); }

    void set32(std::string_view name, uint32_t v) { t.write32(t.symbol(name), v); }
    void set8(std::string_view name, uint8_t v) { t.write8(t.symbol(name), v); }
};

double to_ms(uint64_t cycles) {
    return cycles / kMclkHz * 1e3;
}

void row(const char* what, uint64_t cycles, const char* note = "") {
    std::printf("  %-44s %11llu  %10.3f ms  %s\n", what, static_cast<unsigned long long>(cycles),
                to_ms(cycles), note);
}

void row_us(const char* what, uint64_t cycles, const std::string& note = "") {
    std::printf("  %-44s %11llu  %10.2f us  %s\n", what, static_cast<unsigned long long>(cycles),
                cycles / kMclkHz * 1e6, note.c_str());
}

void header(const char* title) {
    std::printf("\n%s\n  %-44s %11s  %13s\n", title, "", "cycles", "at 64 MHz");
}

void drawing(const std::string& elf) {
    Bench b(elf);
    header("Drawing (LCD driver)");
    row("lcd_clear", b.call("lcd_clear"));
    row("lcd_putWallpaper (Pantalla0)", b.call("lcd_putWallpaper", {kPantalla0}));
    put_text(b.t, kText, "VELOCIDAD");
    uint64_t normal = b.call("lcd_puts", {20, 20, 15, kText});
    uint64_t twice = b.call("lcd_puts_x2", {20, 60, 15, kText});
    row("lcd_puts \"VELOCIDAD\" (9 cells, 8 x 16)", normal);
    row("lcd_puts_x2 \"VELOCIDAD\" (9 cells, 16 x 32)", twice);
    row("  per normal cell", normal / 9);
    row("  per double cell", twice / 9);
}

void touch_and_keypad(const std::string& elf);

void handlers(const std::string& elf) {
    header("Interrupt handlers (worst case of the cases tried)");

    // Wheel pulse: the speed worked out (the longest path, the maximum raised)
    // over the time base, for the fastest and a slow pulse, the largest wheel
    // the entry takes and the 2 m one, and a reload of the time base pending
    // (its handler held off by the pulse). The time base is idle: its count
    // reads 0, so a reading is the reloads times 65535.
    struct Pulse {
        uint32_t circumference;  // Q.6 m
        uint32_t counts;         // the period, in the time base's 0.5 us counts
        bool reload_pending;
        const char* what;
    };
    const Pulse pulses[] = {
        {663, 145408, false, "radius 165, index 99 (72.7 ms)"},
        {128, 145408, false, "radius 32, index 99"},
        {128, 1440000, false, "radius 32, index 10 (0.72 s)"},
        {663, 145408, true, "radius 165, index 99, reload pending"},
    };
    std::vector<uint64_t> wheel;
    size_t worst = 0;
    for (const Pulse& p : pulses) {
        Bench b(elf);
        constexpr uint32_t kReloads = 1000;
        uint32_t now = kReloads * 65535;
        if (p.reload_pending) {
            b.call("abrirBaseTiempos");  // its IRQ held off: the reload stays pending
            b.t.run_for(nerk::ms(40));
            now = (kReloads + 1) * 65535 - b.peek(kTCNTO0);
        }
        b.set32("desbordesBase", kReloads);
        b.set32("instanteAnterior", now - p.counts);
        b.set32("longitud", p.circumference);
        b.set32("time", 1000 + p.counts / 78125);  // clock ticks of 39.0625 ms
        b.set32("timeOld", 1000);
        b.set32("velocidadMax", 0);
        wheel.push_back(b.handler("wheelTickHandler"));
        if (wheel.back() > wheel[worst]) worst = wheel.size() - 1;
    }
    row_us("wheelTickHandler", wheel[worst], pulses[worst].what);
    for (size_t i = 0; i < wheel.size(); i++) {
        row_us((std::string("  ") + pulses[i].what).c_str(), wheel[i]);
    }

    {
        Bench b(elf);
        b.set32("desbordesBase", 41);
        row_us("isr_baseTiempos", b.handler("isr_baseTiempos"), "time base reloaded");
    }

    uint64_t tick = 0;
    std::string tick_case;
    for (uint32_t since : {10u, 129u}) {  // moving; standing (speed set to 0)
        Bench b(elf);
        b.set32("timeOld", 1000);
        b.set32("time", 1000 + since - 1);
        uint64_t c = b.handler("isr_tick");
        if (c > tick) {
            tick = c;
            tick_case = since > 128 ? "wheel standing: speed set to 0" : "wheel turning";
        }
    }
    row_us("isr_tick", tick, tick_case);

    {
        Bench b(elf);
        b.set8("crono", 1);
        row_us("isr_crono", b.handler("isr_crono"), "chronometer running");
    }

    // The wheel emulator, in the order a held right button runs them.
    {
        Bench b(elf);
        b.call("startWheelEmulator", {b.t.symbol("wheelTickHandler"), 10});
        b.t.board().buttons().press(nerk::Button::Right);
        row_us("pbs_down_isr", b.handler("pbs_down_isr"), "right button down");
        row_us("timer5_down_isr", b.handler("timer5_down_isr"), "speed step 10 -> 11");
        row_us("timer5_autoinc_isr", b.handler("timer5_autoinc_isr"), "speed step 11 -> 12");
        b.t.board().buttons().release(nerk::Button::Right);
        row_us("pbs_up_isr", b.handler("pbs_up_isr"), "button let go");
        row_us("timer5_up_isr", b.handler("timer5_up_isr"), "back to idle");
    }

    touch_and_keypad(elf);
}

// The touch screen and keypad handlers and their 1 ms wait tick, installed
// as the start-up installs them; every case is listed under the worst.
struct HandlerCase {
    const char* what;
    std::function<void(Bench&)> set_up;
};

void install_waits(Bench& b) {
    b.call("keypad_init");  // the key line on PG1, and the timers
    b.call("init_ISR_touchpad", {b.t.symbol("touchpad_ISR")});
    b.call("init_ISR_keypad", {b.t.symbol("keypad_ISR")});
}

void hold_key(Bench& b, int key) {
    b.t.board().keypad().press(key);
    b.t.run_for(nerk::ms(20));  // past the contact's bounce
}

// A timer-3 user counting with the shared prescaler at 0, as a
// timer-counted delay does.
void timer3_at_prescaler0(Bench& b) {
    constexpr uint32_t kTCFG0 = 0x01d50000;
    b.call("timer3_start");
    b.poke(kTCFG0, b.peek(kTCFG0) & ~0xff00u);
}

// The tick running, with the waits' state as the handlers leave it.
void wait_under_way(Bench& b, uint16_t touch_ms, uint8_t key_state, uint16_t key_ms,
                    uint8_t key_pressed) {
    b.handler("touchpad_ISR");
    b.t.write16(b.t.symbol("touchWaitMs"), touch_ms);
    b.t.write8(b.t.symbol("keyState"), key_state);  // 0 idle, 1 held, 2 settling
    b.t.write16(b.t.symbol("keyMs"), key_ms);
    b.t.write8(b.t.symbol("keyPressed"), key_pressed);
}

void handler_cases(const std::string& elf, const char* handler,
                   std::initializer_list<HandlerCase> cases) {
    std::vector<uint64_t> cycles;
    size_t worst = 0;
    for (const HandlerCase& c : cases) {
        Bench b(elf);
        install_waits(b);
        c.set_up(b);
        cycles.push_back(b.handler(handler));
        if (cycles.back() > cycles[worst]) worst = cycles.size() - 1;
    }
    row_us(handler, cycles[worst], cases.begin()[worst].what);
    for (size_t i = 0; i < cycles.size(); i++) {
        row_us((std::string("  ") + cases.begin()[i].what).c_str(), cycles[i]);
    }
}

void touch_and_keypad(const std::string& elf) {
    constexpr uint8_t kNoKey = 0xff;
    handler_cases(elf, "touchpad_ISR",
                  {
                      {"starts the wait tick", [](Bench&) {}},
                      {"tick already running",
                       [](Bench& b) {
                           hold_key(b, 5);
                           b.handler("keypad_ISR");
                       }},
                      {"starts it at a timer-3 user's rate", timer3_at_prescaler0},
                  });
    handler_cases(elf, "keypad_ISR",
                  {
                      {"starts the tick, key in row 2", [](Bench& b) { hold_key(b, 5); }},
                      {"starts the tick, key in row 4", [](Bench& b) { hold_key(b, 15); }},
                      {"starts the tick, key gone before the scan", [](Bench&) {}},
                  });
    handler_cases(elf, "isr_esperas",
                  {
                      {"page turn due, key held",
                       [](Bench& b) {
                           hold_key(b, 5);
                           wait_under_way(b, 1, 1, 0, 5);
                       }},
                      {"page turn due, key scanned again",
                       [](Bench& b) {
                           hold_key(b, 15);  // the press edge found no key
                           wait_under_way(b, 1, 1, 0, kNoKey);
                       }},
                      {"page turn and key given, tick stops",
                       [](Bench& b) { wait_under_way(b, 1, 2, 1, 5); }},
                      {"page turn and key given, another key held",
                       [](Bench& b) {
                           hold_key(b, 6);  // pressed during the wait: dropped
                           wait_under_way(b, 1, 2, 1, 5);
                       }},
                      {"key held, at a timer-3 user's rate",
                       [](Bench& b) {
                           timer3_at_prescaler0(b);
                           hold_key(b, 5);
                           wait_under_way(b, 0, 1, 0, 5);
                       }},
                  });
}

// One pass of the main loop on a page already drawn: the average's sample
// (at a second that is a multiple of ten: the sample and the sum) and the
// page's procedure, as a ride would leave the figures.
void main_loop(const std::string& elf) {
    header("Main loop pass, page already drawn (sampling second: worst case)");
    struct Page {
        const char* what;
        const char* procedure;
    };
    for (Page p : {Page{"page 1 (pantalla2: speed, distance)", "pantalla2"},
                   Page{"page 2 (pantalla1: chronometer, carry)", "pantalla1"},
                   Page{"page 3 (pantalla3: average, max, difference)", "pantalla3"}}) {
        Bench b(elf);
        b.call("rtc_init");  // 00:00:00: second 0 samples
        b.set32("longitud", 140);
        b.set32("distancia", 12345 * 64);
        b.set32("velocidadKH", 1288);
        b.set32("velocidadMax", 23);
        b.set32("velocidadMedia", 1100);
        uint32_t medias = b.t.symbol("medias");
        for (uint32_t i = 0; i < 10; i++) b.t.write32(medias + 4 * i, 1100 + 10 * i);
        b.set8("numMedias", 10);
        uint32_t crono = b.t.symbol("cronometro");
        b.t.write8(crono + 0, 1);     // horas
        b.t.write8(crono + 1, 59);    // minutos
        b.t.write8(crono + 2, 59);    // segundos
        b.t.write32(crono + 4, 150);  // decimas: a carry into the hour
        b.set8("crono", 1);
        b.set8("pantalla", 1);
        b.call(p.procedure);  // first visit: background and fields
        b.t.write32(crono + 4, 150);
        uint64_t sample = b.call("calcularVelocidadMedia");
        uint64_t page = b.call(p.procedure);
        row(p.what, sample + page);
        row("  of which calcularVelocidadMedia", sample);
    }
    {
        Bench b(elf);
        b.call("rtc_init");
        b.t.run_for(nerk::ms(1500));  // second 1: no sample
        row("calcularVelocidadMedia, no sample", b.call("calcularVelocidadMedia"));
    }
    {
        Bench b(elf);
        uint64_t clear = b.call("lcd_clear");
        uint64_t first = b.call("pantalla2");
        row("first pass on page 1 (clear, background)", clear + first);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string elf = argc > 1 ? argv[1] : NERK_FIRMWARE_ELF;
    try {
        std::printf("Firmware cycles on the board model: %s\n", elf.c_str());
        drawing(elf);
        handlers(elf);
        main_loop(elf);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "firmware_cycles: %s\n", e.what());
        return 1;
    }
    return 0;
}
