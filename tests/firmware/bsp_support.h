// Helpers for the board support tests: a booted board, register access
// through the core (so it goes over the same bus as the firmware's), small
// ARM routines placed in free RAM, and sampling of the LEDs and the 7-segment
// latch on the virtual clock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/clock.h"
#include "devices/uart.h"
#include "testing/target.h"

namespace nerk::bsp_test {

// Free RAM between the image and the backgrounds (code) and above them (data).
constexpr uint32_t kCodeArea = 0x0c400000;
constexpr uint32_t kDataArea = 0x0c410000;

// One small ARM routine a slot of 0x100 bytes in kCodeArea.
enum Routine : uint32_t {
    kPoke,
    kPeek,
    kSpin,
    kPokeSpin,
    kUndefined,
    kSwi,
    kLoadSpin,
    kFiqOnSpin,
    kCounter
};

inline uint32_t routine(Target& t, Routine r) {
    static const std::vector<uint32_t> code[] = {
        {0xe5801000, 0xe12fff1e},             // str r1, [r0]; bx lr
        {0xe5900000, 0xe12fff1e},             // ldr r0, [r0]; bx lr
        {0xeafffffe},                         // b .
        {0xe5801000, 0xeafffffe},             // str r1, [r0]; b .
        {0xe7f000f0},                         // undefined instruction
        {0xef000000},                         // swi 0
        {0xe5900000, 0xeafffffe},             // ldr r0, [r0]; b .
        {0xe10f1000, 0xe3c11040, 0xe121f001,  // CPSR F bit cleared (FIQs taken)
         0xeafffffe},                         // b .
        // IRQ handler: counts in a word, acknowledges its bit, returns.
        {0xe92d0003, 0xe59f001c, 0xe5901000, 0xe2811001, 0xe5801000, 0xe59f0010, 0xe59f1010,
         0xe5801000, 0xe8bd0003, 0xe25ef004, 0, 0x01e00024, 0},
    };
    const uint32_t base = kCodeArea + 0x100 * r;
    for (size_t i = 0; i < code[r].size(); i++) {
        t.write32(base + 4 * static_cast<uint32_t>(i), code[r][i]);
    }
    return base;
}

inline void poke(Target& t, uint32_t addr, uint32_t value) {
    t.call_address(routine(t, kPoke), {addr, value}, 1000, "poke");
}

inline uint32_t peek(Target& t, uint32_t addr) {
    return t.call_address(routine(t, kPeek), {addr}, 1000, "peek");
}

// An interrupt handler that adds one to the word at `counter` and writes
// `bit` to I_ISPC; returns its address.
inline uint32_t counting_handler(Target& t, uint32_t counter, uint32_t bit) {
    const uint32_t handler = routine(t, kCounter);
    t.write32(handler + 0x28, counter);
    t.write32(handler + 0x30, bit);
    t.write32(counter, 0);
    return handler;
}

// Lets the UART's transmit FIFO drain.
inline void drain_console(Target& t) {
    t.run_for(ms(3));
}

// A board that has run sys_init, with its start-up report sent.
inline void boot(Target& t) {
    t.call("sys_init");
    drain_console(t);
}

// What the LEDs and the 7-segment latch showed, sampled every `period` of
// virtual time for as long as the sampler lives.
struct Indicators {
    uint8_t segments;
    bool left_lit, right_lit;
    bool operator==(const Indicators&) const = default;
};

class IndicatorSampler {
  public:
    IndicatorSampler(Target& t, Picos period) : t_(t), period_(period) { schedule(); }
    ~IndicatorSampler() { t_.board().clock().cancel(event_); }
    const std::vector<Indicators>& seen() const { return seen_; }
    bool saw(const Indicators& i) const {
        for (const Indicators& s : seen_) {
            if (s == i) return true;
        }
        return false;
    }

  private:
    void schedule() {
        event_ = t_.board().clock().schedule_in(period_, [this] {
            Board& b = t_.board();
            seen_.push_back({b.segments_latch(), b.led_lit(0), b.led_lit(1)});
            schedule();
        });
    }
    Target& t_;
    Picos period_;
    Clock::EventId event_ = 0;
    std::vector<Indicators> seen_;
};

}  // namespace nerk::bsp_test
