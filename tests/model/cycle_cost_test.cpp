// The cycle cost model on loops of known cost (tests/arm/timing.S): the
// difference between n and 2n passes is n times the cost of one pass, as
// docs/model.md tables it, and virtual time advances by exactly those cycles.
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "cpu/cycle_cost.h"
#include "devices/clock_power.h"
#include "testing/target.h"

namespace nerk {
namespace {

const std::string kImage = std::string(NERK_ARM_TEST_DIR) + "/timing.elf";

TEST(CycleCostTest, LoopPassesCostWhatTheModelSays) {
    Target t(kImage);
    // Every loop ends with subs (2) and a taken bne (2 + a refill of 4).
    const struct {
        const char* loop;
        uint64_t per_pass;
    } cases[] = {
        {"loop_alu", 8},
        {"loop_shift", 3 + 8},            // data processing with a register-specified shift
        {"loop_mem", 5 + 4 + 4 + 3 + 8},  // LDR, STR word; LDRB; STRH
        {"loop_block", 11 + 10 + 8},      // LDMIA, STMIA of four registers
        {"loop_mul", 4 + 5 + 5 + 8},      // MUL, MLA, UMULL
        {"loop_call", 6 + 6 + 8},         // BL and BX, each with its refill
    };
    constexpr uint32_t n = 1000;
    for (const auto& c : cases) {
        t.call(c.loop, {n});
        uint64_t once = t.last_call_cycles();
        t.call(c.loop, {2 * n});
        EXPECT_EQ(t.last_call_cycles() - once, n * c.per_pass) << c.loop;
    }
}

TEST(CycleCostTest, TrapsCostTheirFetchAndTheUndefinedTrapAnInternalCycle) {
    const struct {
        uint32_t insn;
        uint32_t cycles;
        const char* what;
    } cases[] = {
        {0xef000000, 2, "swi 0"},
        {0xe7f000f0, 3, "undefined (op 3, bit 4)"},
        {0xee000010, 3, "mcr: no coprocessor"},
        {0xec000000, 3, "stc: no coprocessor"},
    };
    for (const auto& c : cases) EXPECT_EQ(arm_instruction_cycles(c.insn), c.cycles) << c.what;
}

TEST(CycleCostTest, VirtualTimeIsTheCyclesAtMclk) {
    Target t(kImage);
    Picos before = t.board().clock().now();
    t.call("loop_alu", {10000});
    EXPECT_EQ(t.board().clock().now() - before,
              t.board().clock().cycles_to_picos(t.last_call_cycles()));
}

TEST(CycleCostTest, TimeFollowsThePllWithoutDrift) {
    // 60 MHz has no whole picosecond period: what a sync cannot put on the
    // clock must be carried to the next one, over many short runs.
    const struct {
        uint32_t pllcon;
        uint64_t hz;
    } cases[] = {{0x00021, 8'000'000}, {0x38021, 64'000'000}, {0x16020, 60'000'000}};
    for (const auto& c : cases) {
        Target t(kImage);
        t.board().clock_power().bus_write(0x0, 4, c.pllcon);
        ASSERT_EQ(t.board().clock().mclk_hz(), c.hz);
        const Picos before = t.board().clock().now();
        uint64_t cycles = 0;
        for (int i = 0; i < 1000; ++i) {
            t.call("loop_alu", {3});
            cycles += t.last_call_cycles();
        }
        const Picos exact =
            static_cast<Picos>(static_cast<unsigned __int128>(cycles) * kPicosPerSecond / c.hz);
        EXPECT_NEAR(static_cast<double>(t.board().clock().now() - before),
                    static_cast<double>(exact), 1.0)
            << c.hz << " Hz";
    }
}

}  // namespace
}  // namespace nerk
