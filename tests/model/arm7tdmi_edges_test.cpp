// Edges of the ARM7TDMI on our core alone, held against what the ARM7TDMI
// does: the faults the differential streams against unicorn found, and the
// cases those streams leave out because unicorn does otherwise there.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "cpu/arm7tdmi.h"

namespace nerk {
namespace {

constexpr uint32_t kCode = 0x1000, kData = 0x00100000;
constexpr uint32_t kSvc = 0x13 | Cpu::kCpsrI | Cpu::kCpsrF;

// Our core on a page of code at 0 and a page of data at kData.
class OurCore {
  public:
    OurCore() : core_(clock_, diag_), code_(0x2000), data_(0x1000) {
        core_.map_memory(kData, static_cast<uint32_t>(data_.size()), data_.data(), true);
        core_.map_memory(0, static_cast<uint32_t>(code_.size()), code_.data(), true);
    }

    void write32(uint32_t addr, uint32_t v) {
        std::memcpy(at(addr), &v, 4);
        core_.invalidate_code(addr, 4);
    }
    uint32_t read32(uint32_t addr) {
        uint32_t v;
        std::memcpy(&v, at(addr), 4);
        return v;
    }

    // Runs `insn` at kCode from `cpsr` and the registers given.
    void run(uint32_t insn, uint32_t cpsr, std::initializer_list<std::pair<int, uint32_t>> regs) {
        write32(kCode, insn);
        core_.set_cpsr(cpsr);
        for (auto [r, v] : regs) core_.set_reg(r, v);
        core_.set_pc(kCode);
        core_.request_step();
        ASSERT_EQ(core_.run_until(clock_.now() + ms(1)), Cpu::Exit::Debug);
    }

    Arm7tdmi& core() { return core_; }

  private:
    uint8_t* at(uint32_t addr) {
        return addr >= kData ? data_.data() + (addr - kData) : code_.data() + addr;
    }

    Clock clock_;
    Diagnostics diag_;
    Arm7tdmi core_;
    std::vector<uint8_t> code_, data_;
};

// The never condition: a transfer does not run; PLD, ARMv5's, traps.
TEST(Arm7tdmiEdges, NeverConditionTransfersDoNotRun) {
    struct Case {
        const char* what;
        uint32_t insn;
    };
    const Case cases[] = {
        {"LDR r1, [r0]", 0xf5901000},
        {"STRB r1, [r0], #4", 0xf4c01004},
        {"LDR r1, [r0, r2]!", 0xf7b01002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OurCore t;
        t.write32(kData, 0x12345678);
        t.run(c.insn, kSvc, {{0, kData}, {1, 0x11}, {2, 0}});
        EXPECT_EQ(t.core().pc(), kCode + 4);
        EXPECT_EQ(t.core().reg(0), kData);
        EXPECT_EQ(t.core().reg(1), 0x11u);
        EXPECT_EQ(t.read32(kData), 0x12345678u);
        EXPECT_EQ(t.core().cpsr(), kSvc);
    }
    OurCore t;
    t.run(0xf5d0f000, kSvc, {{0, kData}});  // PLD [r0]
    EXPECT_EQ(t.core().pc(), 0x04u);
    EXPECT_EQ(t.core().cpsr() & Cpu::kModeMask, static_cast<uint32_t>(CpuMode::Undefined));
    EXPECT_EQ(t.core().reg(14), kCode + 4);
}

// LDM and STM ignore the base's low bits; the base written back keeps them.
TEST(Arm7tdmiEdges, BlockTransfersIgnoreTheBaseLowBits) {
    OurCore t;
    t.write32(kData, 0x11111111);
    t.write32(kData + 4, 0x22222222);
    t.run(0xe8b00006, kSvc, {{0, kData + 2}});  // LDMIA r0!, {r1, r2}
    EXPECT_EQ(t.core().reg(1), 0x11111111u);
    EXPECT_EQ(t.core().reg(2), 0x22222222u);
    EXPECT_EQ(t.core().reg(0), kData + 10);

    t.run(0xe9200006, kSvc, {{0, kData + 0x13}, {1, 0xaaaaaaaa}, {2, 0xbbbbbbbb}});
    // STMDB r0!, {r1, r2}: the words at 0x08 and 0x0c, not at 0x0b and 0x0f
    EXPECT_EQ(t.read32(kData + 0x08), 0xaaaaaaaau);
    EXPECT_EQ(t.read32(kData + 0x0c), 0xbbbbbbbbu);
    EXPECT_EQ(t.read32(kData + 0x10), 0u);
    EXPECT_EQ(t.core().reg(0), kData + 0x0b);
}

// Any S-form data-processing write of the pc returns from the exception (the
// SPSR back into the CPSR), not SUBS and MOVS alone as on unicorn: here from
// IRQ mode to Thumb code in SVC mode.
TEST(Arm7tdmiEdges, ExceptionReturnByAnyDataProcessingOperation) {
    struct Case {
        const char* what;
        uint32_t insn;
    };
    // r0 = 0x1201, r1 = 0, r2 = all ones, r3 = ~r0, C clear: 0x1201, or
    // 0x1200 where the carry borrows; in Thumb state the pc 0x1200.
    const Case cases[] = {
        {"ANDS pc, r0, r2", 0xe010f002}, {"EORS pc, r0, r1", 0xe030f001},
        {"RSBS pc, r1, r0", 0xe071f000}, {"ADDS pc, r0, r1", 0xe090f001},
        {"ADCS pc, r0, r1", 0xe0b0f001}, {"SBCS pc, r0, r1", 0xe0d0f001},
        {"RSCS pc, r1, r0", 0xe0f1f000}, {"ORRS pc, r0, r1", 0xe190f001},
        {"BICS pc, r0, r1", 0xe1d0f001}, {"MVNS pc, r3", 0xe1f0f003},
    };
    constexpr uint32_t kIrq = 0x12 | Cpu::kCpsrI, kSvcThumb = 0x60000013 | Cpu::kCpsrT;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OurCore t;
        t.core().set_cpsr(kIrq);
        t.core().set_spsr(kSvcThumb);
        t.run(c.insn, kIrq, {{0, 0x1201}, {1, 0}, {2, 0xffffffff}, {3, ~0x1201u}});
        EXPECT_EQ(t.core().cpsr(), kSvcThumb);
        EXPECT_EQ(t.core().pc(), 0x1200u);
    }
}

// SWP at an unaligned address: the aligned word loaded and rotated, the
// register stored aligned (unicorn takes an alignment abort).
TEST(Arm7tdmiEdges, UnalignedSwap) {
    OurCore t;
    t.write32(kData, 0x44332211);
    t.run(0xe1001092, kSvc, {{0, kData + 1}, {2, 0xaabbccdd}});  // SWP r1, r2, [r0]
    EXPECT_EQ(t.core().reg(1), 0x11443322u);
    EXPECT_EQ(t.read32(kData), 0xaabbccddu);
    EXPECT_EQ(t.core().pc(), kCode + 4);
}

}  // namespace
}  // namespace nerk
