/*
 * Checks how the interrupt controller turns requests into IRQ or FIQ and how software acknowledges
 * them. A request sets a pending bit; INTMOD picks the line, INTMSK and INTCON decide whether it
 * goes high, and an acknowledge returns the vector and marks the source in service. The pending
 * bit outlives that step and falls when its bit is written to I_ISPC or F_ISPC, so tests go
 * through request, acknowledge and clear in that order.
 */
#include "devices/intc.h"

#include "chip_test_support.h"

namespace nerk {
namespace {

constexpr uint32_t INTCON = 0x00, INTPND = 0x04, INTMOD = 0x08, INTMSK = 0x0c, I_PSLV = 0x10,
                   I_PMST = 0x14, I_CSLV = 0x18, I_CMST = 0x1c, I_ISPR = 0x20, I_ISPC = 0x24,
                   F_ISPR = 0x38, F_ISPC = 0x3c;
constexpr uint32_t kGlobal = 1u << Intc::kGlobalMaskBit;

class IntcTest : public testing::ChipTest {
  protected:
    // Vectored, IRQ on, FIQ off, every source unmasked: as the firmware runs.
    void open_all() {
        // INTCON bits switch things off when set: bit 0 FIQ, bit 1 IRQ, bit 2 vectored mode. The
        // value 1 therefore leaves IRQ on and vectored.
        wr(intc, INTCON, 1);
        wr(intc, INTMSK, 0);
    }
};

TEST_F(IntcTest, ResetValues) {
    struct Case {
        uint32_t offset;
        uint32_t value;
    };
    // No reset() is called first, so this also shows that the fixture hands over a controller in
    // its reset state: each source masked, both lines off.
    for (auto c : {Case{INTCON, 0x7}, Case{INTPND, 0}, Case{INTMOD, 0}, Case{INTMSK, 0x07ffffff},
                   Case{I_PSLV, 0x1b1b1b1b}, Case{I_PMST, 0x1f1b}, Case{I_CSLV, 0x1b1b1b1b},
                   Case{I_CMST, 0x1b}, Case{I_ISPR, 0}, Case{F_ISPR, 0}})
        EXPECT_EQ(rd(intc, c.offset), c.value) << "offset " << c.offset;
    EXPECT_FALSE(intc.irq().level());
    EXPECT_FALSE(intc.fiq().level());
}

TEST_F(IntcTest, HighestPrioritySourceIsTakenWithItsVector) {
    struct Case {
        std::vector<int> sources;
        int taken;
        uint32_t vector;
    };
    // Where several sources compete, the winner is not the first one requested, so a controller
    // that simply served them in order of arrival would give the wrong vector.
    const Case cases[] = {
        {{Intc::kAdc, Intc::kEint0}, Intc::kEint0, 0x20},
        {{Intc::kTimer0, Intc::kTick}, Intc::kTick, 0x34},
        {{Intc::kUrxd0, Intc::kTimer4}, Intc::kTimer4, 0x70},
        {{Intc::kTimer5, Intc::kTimer1, Intc::kTimer4}, Intc::kTimer1, 0x64},
        {{Intc::kAdc, Intc::kRtc}, Intc::kRtc, 0xa0},
        {{Intc::kRtc, Intc::kUtxd1}, Intc::kUtxd1, 0x94},
        {{Intc::kWdt, Intc::kEint4567, Intc::kZdma1}, Intc::kEint4567, 0x30},
        {{Intc::kUerr01, Intc::kBdma1}, Intc::kBdma1, 0x4c},
        {{Intc::kAdc}, Intc::kAdc, 0xc0},
    };
    for (const auto& c : cases) {
        // The reset drops the pending and in-service bits of the case before; it also masks
        // everything again, which is why open_all() has to follow it.
        intc.reset();
        open_all();
        for (int s : c.sources) intc.request(s);
        ASSERT_TRUE(intc.irq().level());
        EXPECT_EQ(intc.acknowledge_irq(), c.vector) << "taken " << c.taken;
        EXPECT_EQ(rd(intc, I_ISPR), 1u << c.taken);
    }
}

TEST_F(IntcTest, NonVectoredModeGoesTo0x18) {
    wr(intc, INTCON, 0x5);  // non-vectored, IRQ on
    wr(intc, INTMSK, 0);
    intc.request(Intc::kTimer4);
    EXPECT_EQ(intc.acknowledge_irq(), 0x18u);
    EXPECT_EQ(rd(intc, I_ISPR), 1u << Intc::kTimer4);
}

TEST_F(IntcTest, IrqLineFollowsMasksAndIntcon) {
    wr(intc, INTCON, 1);
    intc.request(Intc::kTick);
    struct Case {
        uint32_t intcon, intmsk;
        bool irq;
    };
    const uint32_t tick = 1u << Intc::kTick;
    // The line needs three things at once: the source's mask bit clear, the global mask bit 26
    // clear, and INTCON bit 1 clear. Masking with 0x07ffffff keeps the global bit set, while
    // 0x03ffffff clears it, so `~tick & 0x03ffffff` opens TICK alone. The request from before the
    // loop is never cleared and serves each case.
    for (auto c : {Case{1, 0x07ffffff, false}, Case{1, ~tick & 0x07ffffff, false},  // global set
                   Case{1, kGlobal, false}, Case{1, ~tick & 0x03ffffff, true}, Case{1, tick, false},
                   Case{3, 0, false},  // I off
                   Case{0, 0, true}, Case{5, 0, true}}) {
        wr(intc, INTCON, c.intcon);
        wr(intc, INTMSK, c.intmsk);
        EXPECT_EQ(intc.irq().level(), c.irq) << "INTCON " << c.intcon << " INTMSK " << c.intmsk;
    }
    EXPECT_TRUE(pending(Intc::kTick)) << "masking keeps the request pending";
}

TEST_F(IntcTest, FurtherEventsWhilePendingAreNotCounted) {
    open_all();
    intc.request(Intc::kTimer1);
    intc.request(Intc::kTimer1);
    // INTPND has one bit per source, so the second request left no trace and one acknowledge is
    // enough to end both.
    acknowledge(Intc::kTimer1);
    EXPECT_FALSE(pending(Intc::kTimer1));
    EXPECT_FALSE(intc.irq().level());
}

TEST_F(IntcTest, IspcClearsOnlyTheBitsWrittenAsOne) {
    open_all();
    intc.request(Intc::kTimer4);
    intc.request(Intc::kTick);
    intc.acknowledge_irq();  // TICK in service
    struct Case {
        uint32_t write, intpnd, ispr;
    };
    const uint32_t t4 = 1u << Intc::kTimer4, tick = 1u << Intc::kTick;
    // The first row shows that acknowledging did not touch INTPND: TICK is in service and still
    // pending. Writing t4 twice shows that a one clears and does not toggle; writing tick then
    // empties both registers.
    for (auto c :
         {Case{0, t4 | tick, tick}, Case{t4, tick, tick}, Case{t4, tick, tick}, Case{tick, 0, 0}}) {
        wr(intc, I_ISPC, c.write);
        EXPECT_EQ(rd(intc, INTPND), c.intpnd) << "after writing " << c.write;
        EXPECT_EQ(rd(intc, I_ISPR), c.ispr) << "after writing " << c.write;
    }
    EXPECT_FALSE(intc.irq().level());
}

TEST_F(IntcTest, InServiceHoldsNothingOff) {
    open_all();
    intc.request(Intc::kTimer4);
    intc.acknowledge_irq();
    // Timer 4 is still pending here, as nothing was written to I_ISPC, so the line would be high
    // without EINT1. The vector 0x24 is what shows that the new source is taken, and I_ISPR then
    // holds both bits.
    intc.request(Intc::kEint1);
    EXPECT_TRUE(intc.irq().level());
    EXPECT_EQ(intc.acknowledge_irq(), 0x24u);
    EXPECT_EQ(rd(intc, I_ISPR), (1u << Intc::kTimer4) | (1u << Intc::kEint1));
}

TEST_F(IntcTest, PendingClearedListenersHearTheClearedBits) {
    uint32_t heard = 0;
    // The listener gets the bits that really went from one to zero, not the value written.
    intc.on_pending_cleared([&](uint32_t bits) { heard |= bits; });
    intc.request(Intc::kEint2);
    wr(intc, I_ISPC, (1u << Intc::kEint2) | (1u << Intc::kAdc));  // ADC was not pending
    EXPECT_EQ(heard, 1u << Intc::kEint2);
}

TEST_F(IntcTest, FiqRoutedSourcesRaiseFiqNotIrq) {
    wr(intc, INTCON, 0);  // vectored, IRQ and FIQ on
    wr(intc, INTMOD, 1u << Intc::kUrxd0);
    wr(intc, INTMSK, 0);
    intc.request(Intc::kUrxd0);
    EXPECT_TRUE(intc.fiq().level());
    EXPECT_FALSE(intc.irq().level());
    EXPECT_EQ(intc.acknowledge_fiq(), 0x1cu);
    EXPECT_EQ(rd(intc, F_ISPR), 1u << Intc::kUrxd0);
    // F_ISPC clears the pending bit as well as the in-service bit; otherwise the FIQ line would
    // stay high after this write.
    wr(intc, F_ISPC, 1u << Intc::kUrxd0);
    EXPECT_FALSE(intc.fiq().level());
    EXPECT_EQ(rd(intc, F_ISPR), 0u);
    wr(intc, INTCON, 1);  // FIQ off
    intc.request(Intc::kUrxd0);
    EXPECT_FALSE(intc.fiq().level());
}

TEST_F(IntcTest, ReadOnlyRegistersIgnoreWritesAndSayWhy) {
    intc.request(Intc::kAdc);
    wr(intc, INTPND, 0);
    // ADC is bit 0, so the value 1 means its request survived the write.
    EXPECT_EQ(rd(intc, INTPND), 1u);
    EXPECT_TRUE(diag.contains("read-only INTPND"));
}

TEST_F(IntcTest, AcknowledgeWithNothingPendingIsLogged) {
    open_all();
    EXPECT_EQ(intc.acknowledge_irq(), 0x18u);
    EXPECT_TRUE(diag.contains("no pending"));
}

}  // namespace
}  // namespace nerk
