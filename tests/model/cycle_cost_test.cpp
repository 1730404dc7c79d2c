// The core's cycle count, instruction by instruction, as docs/model.md tables
// it: each case runs its instructions between a call and its return, and the
// cycles they add to the bare return are theirs. Then when interrupts are
// taken, and virtual time against the PLL.
#include "cpu/cycle_cost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "cpu/cpu.h"
#include "devices/clock_power.h"
#include "devices/intc.h"
#include "testing/target.h"

namespace nerk {
namespace {

const std::string kImage = std::string(NERK_ARM_TEST_DIR) + "/timing.elf";

constexpr uint32_t kCode = 0x0c200000;  // free RAM above the image
constexpr uint32_t kData = 0x0c210000;
constexpr uint32_t kArmReturn = 0xe12fff1e;  // bx lr
constexpr uint16_t kThumbReturn = 0x4770;    // bx lr

class CycleCount : public ::testing::Test {
  protected:
    // Cycles of `code` followed by a return, less those of the return alone.
    uint64_t arm(std::vector<uint32_t> code, std::initializer_list<uint32_t> args = {}) {
        const uint64_t bare = run_arm({}, args);
        return run_arm(code, args) - bare;
    }
    uint64_t thumb(std::vector<uint16_t> code, std::initializer_list<uint32_t> args = {}) {
        const uint64_t bare = run_thumb({}, args);
        return run_thumb(code, args) - bare;
    }

    uint64_t run_arm(std::vector<uint32_t> code, std::initializer_list<uint32_t> args) {
        code.push_back(kArmReturn);
        for (size_t i = 0; i < code.size(); ++i) t.write32(kCode + 4 * i, code[i]);
        t.call_address(kCode, args);
        return t.last_call_cycles();
    }
    uint64_t run_thumb(std::vector<uint16_t> code, std::initializer_list<uint32_t> args) {
        code.push_back(kThumbReturn);
        for (size_t i = 0; i < code.size(); ++i)
            t.write16(kCode + 2 * static_cast<uint32_t>(i), code[i]);
        t.call_address(kCode | 1, args);
        return t.last_call_cycles();
    }

    Target t{kImage};
};

struct Case {
    const char* what;
    std::vector<uint32_t> code;
    std::initializer_list<uint32_t> args;
    uint64_t cycles;
};

TEST_F(CycleCount, ArmInstructionsCostTheirTransfersAndInternalCycles) {
    t.write32(kData, kCode + 4);  // a pc to load: the return after the instruction loading it
    t.write32(kData + 4, kCode + 4);
    const Case cases[] = {
        {"mov r0, r1", {0xe1a00001}, {}, 2},
        {"add r0, r1, r2, lsl r3: a register-specified shift's I cycle", {0xe0810312}, {}, 3},
        {"ldr r1, [r0]", {0xe5901000}, {kData}, 5},
        {"ldrb r1, [r0]", {0xe5d01000}, {kData}, 4},
        {"ldrh r1, [r0]", {0xe1d010b0}, {kData}, 4},
        {"ldrsb r1, [r0]", {0xe1d010d0}, {kData}, 4},
        {"str r1, [r0]", {0xe5801000}, {kData + 8}, 4},
        {"strh r1, [r0]", {0xe1c010b0}, {kData + 8}, 3},
        {"ldmia r0, {r1-r3}", {0xe890000e}, {kData}, 3 + 3 * 2},
        {"stmia r0, {r1-r3}", {0xe880000e}, {kData + 8}, 2 + 3 * 2},
        {"swp r1, r2, [r0]", {0xe1001092}, {kData + 8}, 7},
        {"swpb r1, r2, [r0]", {0xe1401092}, {kData + 8}, 5},
        {"b to the next instruction: the refill", {0xeaffffff}, {}, 2 + 4},
        {"mov pc, r1", {0xe1a0f001}, {0, kCode + 4}, 2 + 4},
        {"ldr pc, [r0]", {0xe590f000}, {kData}, 5 + 4},
        {"ldmia r0, {r1, pc}", {0xe8908002}, {kData}, 3 + 2 * 2 + 4},
        {"cmp r0, r0; ldrne r1, [r0]: a failed condition costs its fetch",
         {0xe1500000, 0x15901000},
         {kData},
         2 + 2},
        {"cmp r0, r0; addne r0, r1, r2, lsl r3: no I cycle either",
         {0xe1500000, 0x10810312},
         {},
         2 + 2},
        {"cmp r0, r0; bne: not taken", {0xe1500000, 0x1affffff}, {}, 2 + 2},
    };
    for (const auto& c : cases) EXPECT_EQ(arm(c.code, c.args), c.cycles) << c.what;
}

TEST_F(CycleCount, TheMultiplierStopsEarlyOnItsOperand) {
    // mul r0, r1, r2 / mla r0, r1, r2, r3 / umull r0, r1, r2, r3 / smull, umlal.
    const Case cases[] = {
        {"mul, operand below 2^8", {0xe0000291}, {0, 5, 0x7f}, 2 + 1},
        {"mul, below 2^16", {0xe0000291}, {0, 5, 0x7fff}, 2 + 2},
        {"mul, below 2^24", {0xe0000291}, {0, 5, 0x7fffff}, 2 + 3},
        {"mul, above", {0xe0000291}, {0, 5, 0x7fffffff}, 2 + 4},
        {"mul, small and negative", {0xe0000291}, {0, 5, 0xffffff00}, 2 + 1},
        {"mla", {0xe0203291}, {0, 5, 0x7f}, 2 + 1 + 1},
        {"umull: negative is large", {0xe0810392}, {0, 0, 5, 0xffffff00}, 2 + 1 + 4},
        {"smull: small and negative", {0xe0c10392}, {0, 0, 5, 0xffffff00}, 2 + 1 + 1},
        {"umlal", {0xe0a10392}, {0, 0, 5, 0x7f}, 2 + 2 + 1},
    };
    for (const auto& c : cases) EXPECT_EQ(arm(c.code, c.args), c.cycles) << c.what;
}

TEST_F(CycleCount, TrapsCostABranchAndTheUndefinedTrapAnInternalCycle) {
    // The vectors return at once (movs pc, lr: 2 + 4). The SWI takes the
    // call's own lr (both run in SVC mode): r3 keeps it (mov r3, lr ...
    // mov lr, r3: 2 + 2).
    t.board().write32(0x04, 0xe1b0f00e);
    t.board().write32(0x08, 0xe1b0f00e);
    const struct {
        const char* what;
        uint32_t trap;
        uint64_t cycles;
    } cases[] = {
        {"swi", 0xef000000, 2 + 4},
        {"undefined (op 3, bit 4)", 0xe7f000f0, 3 + 4},
        {"mcr: no coprocessor", 0xee000010, 3 + 4},
        {"clz: not an ARMv4 instruction", 0xe16f0f11, 3 + 4},
        {"blx: not an ARMv4 instruction", 0xfa000000, 3 + 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(arm({0xe1a0300e, c.trap, 0xe1a0e003}), 2 + c.cycles + 6 + 2) << c.what;
    // The unicorn core's table, per instruction.
    EXPECT_EQ(arm_instruction_cycles(0xef000000), 2u);
    EXPECT_EQ(arm_instruction_cycles(0xee000010), 3u);
}

TEST_F(CycleCount, ThumbFetchesAreOneTransfer) {
    t.write32(kData, 0x12345678);
    struct ThumbCase {
        const char* what;
        std::vector<uint16_t> code;
        std::initializer_list<uint32_t> args;
        uint64_t cycles;
    } cases[] = {
        {"movs r0, #1", {0x2001}, {}, 1},
        {"lsls r1, r2: a register shift", {0x4091}, {}, 2},
        {"ldr r1, [r0]", {0x6801}, {kData}, 1 + 2 + 1},
        {"strh r1, [r0]", {0x8001}, {kData + 8}, 1 + 1},
        {"muls r1, r2: the operand is r1", {0x4351}, {0, 0x7f, 5}, 1 + 1},
        {"push {r1, r2}", {0xb406}, {}, 1 + 2 * 2},
        {"b to the next instruction", {0xe7ff}, {}, 1 + 2},
        {"cmp r0, r0; bne not taken", {0x4280, 0xd1ff}, {}, 1 + 1},
    };
    for (const auto& c : cases) EXPECT_EQ(thumb(c.code, c.args), c.cycles) << c.what;
    // bl to the next instruction, lr kept in r3 (mov r3, lr ... mov lr, r3):
    // the halves cost 1 and 1 + 2.
    EXPECT_EQ(thumb({0x4673, 0xf000, 0xf800, 0x469e}), 1u + 1u + 3u + 1u);
}

// An interrupt handler at the IRQ vector that records r2 in r3 and when it
// was entered, masks every source and returns.
class InterruptTiming : public CycleCount {
  protected:
    static constexpr uint32_t kHandler = kCode + 0x100;
    static constexpr uint32_t kIntmsk = 0x01e0000c;
    void SetUp() override {
        t.board().write32(0x18, 0xe59ff020);  // ldr pc, [pc, #0x20]: the handler
        t.board().write32(0x40, kHandler);
        const uint32_t handler[] = {
            0xe1a03002,  // mov r3, r2
            0xe3e04000,  // mvn r4, #0: every source masked
            0xe59f5008,  // ldr r5, =INTMSK
            0xe5854000,  // str r4, [r5]
            0xe25ef004,  // subs pc, lr, #4
            0,          kIntmsk,
        };
        for (size_t i = 0; i < std::size(handler); ++i)
            t.write32(kHandler + 4 * static_cast<uint32_t>(i), handler[i]);
        Cpu& cpu = t.board().cpu();
        cpu.set_cpsr(cpu.cpsr() & ~Cpu::kCpsrI);
        t.board().intc().bus_write(0x08, 4, 0);    // INTMOD: all IRQ
        t.board().intc().bus_write(0x00, 4, 0x5);  // INTCON: IRQ on, non-vectored
    }
};

TEST_F(InterruptTiming, AnIrqIsTakenAtTheNextInstructionBoundary) {
    // The source is pending and masked; the store unmasks it; the handler
    // runs before the instruction after the store.
    t.board().intc().request(Intc::kTimer0);
    const uint32_t code[] = {
        0xe3a02000,  // mov r2, #0
        0xe5801000,  // str r1, [r0]: INTMSK
        0xe3a02001,  // mov r2, #1
        kArmReturn,
    };
    for (size_t i = 0; i < std::size(code); ++i)
        t.write32(kCode + 4 * static_cast<uint32_t>(i), code[i]);
    t.call_address(kCode, {kIntmsk, ~(1u << Intc::kTimer0) & ~(1u << 26), 7, 7});
    EXPECT_EQ(t.reg(3), 0u) << "the handler saw the instruction after the store already run";
    EXPECT_EQ(t.reg(2), 1u) << "the interrupted code went on after the return";
}

TEST_F(InterruptTiming, AnIrqDuringAnLdmWaitsForItsEndOnly) {
    // The request comes in the middle of a 12-register LDM (3 + 24 cycles).
    t.board().intc().bus_write(0x0c, 4, ~(1u << Intc::kTimer0) & ~(1u << 26));
    const uint32_t code[] = {
        0xe3a02000,  // mov r2, #0
        0xe8901ffe,  // ldmia r0, {r1-r12}
        0xe3a02001,  // mov r2, #1
        kArmReturn,
    };
    for (size_t i = 0; i < std::size(code); ++i)
        t.write32(kCode + 4 * static_cast<uint32_t>(i), code[i]);
    for (uint32_t i = 0; i < 12; ++i) t.write32(kData + 4 * i, i == 1 ? 0 : 100 + i);
    Clock& clock = t.board().clock();
    // The call starts now; mov takes 2 cycles, the LDM's transfers start after its fetch.
    clock.schedule_at(clock.now() + clock.cycles_to_picos(2 + 10),
                      [this] { t.board().intc().request(Intc::kTimer0); });
    t.call_address(kCode, {kData});
    EXPECT_EQ(t.reg(12), 111u) << "the LDM was finished before the interrupt";
    EXPECT_EQ(t.reg(3), 0u) << "the interrupt came before the next instruction";
    // mov, ldm, the entry, the handler, mov, bx lr and the park loop's pass.
    const uint64_t handler = 2 + 2 + 5 + 4 + 6;
    EXPECT_EQ(t.last_call_cycles(), 2 + 27 + 6 + 5 /* ldr pc */ + 4 + handler + 2 + 6 + 6);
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
