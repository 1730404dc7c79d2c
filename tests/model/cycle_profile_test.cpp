// The cycle profile on an image of known calls (tests/arm/calls.S): exact
// self and total cycles per function, an interrupt handler as a root of its
// own, a call through a register into Thumb code and a tail call.
#include "profile/cycle_profile.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "board/board.h"
#include "devices/clock_power.h"
#include "devices/intc.h"
#include "testing/target.h"

namespace nerk {
namespace {

const std::string kImage = std::string(NERK_ARM_TEST_DIR) + "/calls.elf";
constexpr uint32_t kIrqSlot = Board::kHandlerTable + 0x18;  // pISR_IRQ

struct Profiled {
    Target t{kImage};
    CycleProfile profile{t.board().cpu(),
                         t.board().symbols(),
                         {{Board::kRomBase, Board::kRomBase + Board::kRomSize, "[boot monitor]"}}};

    Profiled() { t.board().cpu().add_observer(profile, Cpu::kInstructions | Cpu::kExceptions); }

    // `outer` with a timer 0 interrupt pending, unmasked, held off by CPSR.I.
    void run_outer() {
        t.write32(kIrqSlot, t.symbol("irq_handler"));
        Intc& intc = t.board().intc();
        intc.bus_write(0x00, 4, 0x5);  // INTCON: IRQ requests on, non-vectored
        intc.bus_write(0x0c, 4, ~(1u << Intc::kTimer0) & ~(1u << Intc::kGlobalMaskBit));
        intc.request(Intc::kTimer0);
        t.call("outer");
        profile.finish();
    }

    std::map<std::string, CycleProfile::FunctionFigures> by_name() const {
        std::map<std::string, CycleProfile::FunctionFigures> out;
        for (const auto& f : profile.functions()) out[f.name] = f;
        return out;
    }
};

TEST(CycleProfile, FoldedStacksGiveEachStackItsOwnCycles) {
    Profiled p;
    p.run_outer();
    std::ostringstream folded;
    p.profile.write_folded(folded);
    // The monitor: the IRQ's entry (6), the vector's branch (6) and the
    // forward to the handler (31), then the pass of the park loop the call
    // returns to (6).
    EXPECT_EQ(folded.str(),
              "[boot monitor] 49\n"
              "irq_handler 44\n"
              "irq_handler;leaf 8\n"
              "outer 41\n"
              "outer;leaf 16\n"
              "outer;thumb_leaf 6\n"
              "tail 8\n");
    EXPECT_EQ(p.profile.cycles(), p.t.last_call_cycles());
}

TEST(CycleProfile, TotalsHoldTheCalleesButNotTheInterrupts) {
    Profiled p;
    p.run_outer();
    auto f = p.by_name();
    const struct {
        const char* name;
        uint64_t self, total, entries;
    } expected[] = {
        {"outer", 41, 41 + 16 + 6, 1},
        {"leaf", 24, 24, 3},
        {"thumb_leaf", 6, 6, 1},
        {"tail", 8, 8, 1},  // took outer's place: in no total but its own
        {"irq_handler", 44, 44 + 8, 1},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(f[e.name].self, e.self);
        EXPECT_EQ(f[e.name].total, e.total);
        EXPECT_EQ(f[e.name].entries, e.entries);
    }
    // By self cycles, the most first.
    std::string order;
    for (const auto& fn : p.profile.functions()) order += fn.name + " ";
    EXPECT_EQ(order, "[boot monitor] irq_handler outer leaf tail thumb_leaf ");
}

// The handler's row of the summary: self and total cycles and microseconds, entries.
std::string handler_row(const CycleProfile& profile) {
    std::ostringstream summary;
    profile.write_summary(summary);
    std::istringstream rows(summary.str());
    std::string row, found;
    while (std::getline(rows, row))
        if (row.ends_with(" irq_handler")) found = row;
    std::istringstream words(found);
    std::string self, self_us, share, total, total_us, entries;
    words >> self >> self_us >> share >> total >> total_us >> entries;
    return self + " " + self_us + " " + total + " " + total_us + " " + entries;
}

TEST(CycleProfile, TheSummaryGivesMicrosecondsAtTheClockOfEachMoment) {
    Profiled p;
    p.run_outer();
    // 44 cycles of the handler's own at 8 MHz are 5.5 us, 52 in all.
    EXPECT_EQ(handler_row(p.profile), "44 5.50 52 6.50 1");
    std::ostringstream summary;
    p.profile.write_summary(summary);
    EXPECT_NE(summary.str().find("172 cycles, 0.021 ms of virtual time"), std::string::npos)
        << summary.str();
    EXPECT_EQ(p.profile.time(), 172 * 125'000u);

    // Again at 64 MHz (PLLCON MDIV 56): the first run keeps its 8 MHz time.
    p.t.board().clock_power().bus_write(0x00, 4, 0x38021);
    ASSERT_EQ(p.t.board().clock().mclk_hz(), 64'000'000u);
    p.run_outer();
    EXPECT_EQ(handler_row(p.profile), "88 6.19 104 7.31 2");
}

}  // namespace
}  // namespace nerk
