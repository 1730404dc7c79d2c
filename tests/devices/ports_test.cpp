/*
 * Checks the I/O ports: how PCON fields, data latches and outside levels combine in a pin, and how
 * port G pins raise external interrupts. A test sets levels with set_input(), as the board would,
 * and reads them back through the PDAT registers or the interrupt controller. EINT0 to EINT3 each
 * have their own request bit there, while EINT4 to EINT7 share one and are told apart by
 * EXTINTPND. That makes their acknowledge a two-step affair in which the order matters.
 */
#include "devices/ports.h"

#include <tuple>
#include <vector>

#include "chip_test_support.h"

namespace nerk {
namespace {

constexpr uint32_t PCONA = 0x00, PCONB = 0x08, PDATB = 0x0c, PCONC = 0x10, PDATC = 0x14,
                   PCONE = 0x28, PDATE = 0x2c, PCONF = 0x34, PDATF = 0x38, PCONG = 0x40,
                   PDATG = 0x44, EXTINT = 0x50, EXTINTPND = 0x54;

class PortsTest : public testing::ChipTest {
  protected:
    PortsTest() {
        wr(intc, 0x00, 1);  // vectored, IRQ on
        wr(intc, 0x0c, 0);  // everything unmasked
    }
    // EINT `line` on PG`line` with trigger `mode`.
    void eint(int line, uint32_t mode) {
        uint32_t extint = rd(ports, EXTINT) & ~(7u << (4 * line));
        wr(ports, EXTINT, extint | mode << (4 * line));
        wr(ports, PCONG, rd(ports, PCONG) | 3u << (2 * line));
    }
    Ports ports{clock, diag, intc};
};

TEST_F(PortsTest, ResetConfiguration) {
    EXPECT_EQ(rd(ports, PCONA), 0x3ffu);
    EXPECT_EQ(rd(ports, PCONB), 0x7ffu);
    for (uint32_t offset : {PCONC, 0x1cu, PCONE, PCONF, PCONG, EXTINT, EXTINTPND})
        EXPECT_EQ(rd(ports, offset), 0u) << "offset " << offset;
    // Every pin an input or a function, nothing driven: all read high.
    EXPECT_EQ(rd(ports, PDATB), 0x7ffu);
    EXPECT_EQ(rd(ports, PDATG), 0xffu);
}

TEST_F(PortsTest, DataReadsLatchOnOutputsAndPinLevelElsewhere) {
    wr(ports, PCONC, 0x5555);  // PC0..PC7 outputs, PC8..PC15 inputs
    wr(ports, PDATC, 0x00f0);  // latch: PC4..PC7 high, the inputs' latch bits 0
    ports.set_input(Port::C, 9, false);
    ports.set_input(Port::C, 2, false);  // driven against an output: the latch wins
    // The upper byte is 0xfd because PC9 is driven low. The lower byte is the latch, 0xf0, and
    // takes no notice of the level on PC2.
    EXPECT_EQ(rd(ports, PDATC), 0xfdf0u);
    EXPECT_FALSE(ports.pin_level(Port::C, 9));
    EXPECT_TRUE(ports.pin_level(Port::C, 8)) << "undriven pins read high";
    wr(ports, PCONC, 0);  // all inputs now: PC2 shows what the board drives
    // As inputs PC2 and PC9 show the low levels set earlier, so set_input() is remembered even
    // while the pin is an output.
    EXPECT_EQ(rd(ports, PDATC), 0xfdfbu);
}

TEST_F(PortsTest, PortFHasThreeBitFieldsFromPF5) {
    // Pins 0 to 4 use two bits each, then PF5 starts at bit 10 and PF6 at bit 13. Read as two-bit
    // fields, bits 12 and 13 would give PF6 the value 2 and not 1, output.
    wr(ports, PCONF, 0x251a);  // PF2, PF4, PF5, PF6 outputs; PF3, PF7, PF8 inputs
    wr(ports, PDATF, 0);
    for (int pin : {2, 4, 5, 6}) EXPECT_TRUE(ports.is_output(Port::F, pin)) << pin;
    for (int pin : {0, 1, 3, 7, 8}) EXPECT_FALSE(ports.is_output(Port::F, pin)) << pin;
    // The outputs drive their zero latch; the remaining pins 0, 1, 3, 7 and 8 are undriven and
    // read high, which makes 0x18b.
    EXPECT_EQ(rd(ports, PDATF), 0x18bu);
}

TEST_F(PortsTest, OutputChangesReachTheBoard) {
    std::vector<std::tuple<Port, int, bool>> heard;
    ports.on_output_change([&](Port p, int pin, bool level) { heard.emplace_back(p, pin, level); });
    // The latch is filled before the pins become outputs. In the other order a zero in the latch
    // would show on the pins for a moment and be told as a change. Port B has one bit per pin, and
    // 0 means output.
    wr(ports, PDATB, 0x7ff);
    wr(ports, PCONB, 0x14f);  // PB9, PB10 outputs, latch high: no level change
    EXPECT_TRUE(heard.empty());
    wr(ports, PDATB, 0x5ff);  // left LED on
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::make_tuple(Port::B, 9, false));
    ports.reset();  // PB9 back to its function: released
    ASSERT_EQ(heard.size(), 2u);
    // A released pin reads high, so ending the output counts as a rise.
    EXPECT_EQ(heard[1], std::make_tuple(Port::B, 9, true));
    // Fields 6 and 7 of PCONE are both 1, output, and 0xb0 has bit 6 clear and bit 7 set.
    wr(ports, PCONE, 0x255a9);
    wr(ports, PDATE, 0xb0);
    EXPECT_FALSE(ports.pin_level(Port::E, 6));
    EXPECT_TRUE(ports.pin_level(Port::E, 7));
}

// Edge modes: a sequence of pin levels (starting high) and the requests it gives.
TEST_F(PortsTest, ExternalInterruptEdgeModes) {
    struct Case {
        const char* name;
        uint32_t mode;
        std::vector<bool> levels;
        int requests;
    };
    const Case cases[] = {
        {"falling", 2, {false, true, false, true}, 2}, {"falling (3)", 3, {false, true}, 1},
        {"rising", 4, {false, true, false, true}, 2},  {"rising (5)", 5, {false, true}, 1},
        {"both", 6, {false, true, false}, 3},          {"both (7)", 7, {false, true}, 2},
    };
    for (const auto& c : cases) {
        // The pin starts high, so the first `false` in each list is a real falling edge.
        ports.set_input(Port::G, 1, true);
        eint(1, c.mode);
        int requests = 0;
        for (bool level : c.levels) {
            ports.set_input(Port::G, 1, level);
            if (pending(Intc::kEint1)) ++requests;
            // Acknowledging after each level frees the single pending bit, so that the next edge
            // can be seen as a request of its own.
            acknowledge(Intc::kEint1);
        }
        EXPECT_EQ(requests, c.requests) << c.name;
    }
}

TEST_F(PortsTest, LevelModesRequestAgainWhileTheLevelHolds) {
    for (bool active : {false, true}) {
        SCOPED_TRACE(active ? "high level" : "low level");
        // With the EINT function removed, the pin can move to its inactive level without a request
        // under the mode left from the previous round.
        wr(ports, PCONG, 0);
        ports.set_input(Port::G, 2, !active);
        eint(2, active ? 1 : 0);
        EXPECT_FALSE(pending(Intc::kEint2));
        ports.set_input(Port::G, 2, active);
        EXPECT_TRUE(pending(Intc::kEint2));
        acknowledge(Intc::kEint2);
        EXPECT_TRUE(pending(Intc::kEint2)) << "the level holds: it requests again";
        ports.set_input(Port::G, 2, !active);
        // The end of the level does not withdraw the request already made; it still has to be
        // acknowledged, and this time it stays away.
        acknowledge(Intc::kEint2);
        EXPECT_FALSE(pending(Intc::kEint2));
    }
}

TEST_F(PortsTest, PinsOnlyRequestWithTheirEintFunction) {
    wr(ports, EXTINT, 0x22222222);
    for (uint32_t field : {0u, 1u, 2u}) {  // input, output, other function
        // Shifting by 2 puts the value in PG1's field. Each round makes a falling edge, which
        // EXTINT mode 2 would turn into a request if the field were 3.
        wr(ports, PCONG, field << 2);
        ports.set_input(Port::G, 1, false);
        ports.set_input(Port::G, 1, true);
        EXPECT_FALSE(pending(Intc::kEint1)) << "PCONG field " << field;
    }
}

TEST_F(PortsTest, EintsZeroToThreeHaveTheirOwnBits) {
    wr(ports, EXTINT, 0x2222);
    wr(ports, PCONG, 0xff);
    const int bits[] = {25, 24, 23, 22};
    for (int line = 0; line < 4; ++line) {
        ports.set_input(Port::G, line, false);
        // Comparing the whole pending word shows that no second source was raised. Earlier lines
        // are still low here, but in a falling-edge mode a steady low does not request again.
        EXPECT_EQ(intc.pending(), 1u << bits[line]) << "EINT" << line;
        acknowledge(bits[line]);
    }
}

TEST_F(PortsTest, EintsFourToSevenShareBit21AndTellWhichInExtintpnd) {
    wr(ports, EXTINT, 0x22220000);
    wr(ports, PCONG, 0xff00);
    ports.set_input(Port::G, 6, false);
    ports.set_input(Port::G, 7, false);
    EXPECT_TRUE(pending(Intc::kEint4567));
    // The bit is the line number minus 4, so EINT6 and EINT7 give 0x4 and 0x8.
    EXPECT_EQ(rd(ports, EXTINTPND), 0xcu);
    struct Case {
        uint32_t write, after;
    };
    // Writing a one clears that bit, and writing it again does not bring it back.
    for (auto c : {Case{0, 0xc}, Case{0x4, 0x8}, Case{0x4, 0x8}, Case{0xf, 0}}) {
        wr(ports, EXTINTPND, c.write);
        EXPECT_EQ(rd(ports, EXTINTPND), c.after) << "after writing " << c.write;
    }
    EXPECT_TRUE(pending(Intc::kEint4567)) << "INTPND is cleared through I_ISPC only";
}

// A button handler writes EXTINTPND, then I_ISPC: the other order leaves the
// shared request standing.
TEST_F(PortsTest, SharedLineIsAcknowledgedExtintpndFirst) {
    struct Case {
        const char* name;
        bool extintpnd_first;
        bool masked;
        bool pending_after;
        bool logged;
    };
    // With I_ISPC first, EXTINTPND still holds EINT6 and sets the shared bit again at once;
    // clearing EXTINTPND afterwards does not take that request back. Masking the source changes
    // nothing in this but keeps the report away.
    const Case cases[] = {
        {"EXTINTPND, then I_ISPC", true, false, false, false},
        {"I_ISPC, then EXTINTPND", false, false, true, true},
        {"I_ISPC first while masked", false, true, true, false},
    };
    eint(6, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diag.clear();
        wr(intc, 0x0c, c.masked ? 1u << Intc::kEint4567 : 0);
        // Going high and then low makes a fresh falling edge for each case, whatever level the
        // last one left.
        ports.set_input(Port::G, 6, true);
        ports.set_input(Port::G, 6, false);
        ASSERT_TRUE(pending(Intc::kEint4567));
        if (c.extintpnd_first) wr(ports, EXTINTPND, 0x4);
        acknowledge(Intc::kEint4567);
        if (!c.extintpnd_first) wr(ports, EXTINTPND, 0x4);
        EXPECT_EQ(pending(Intc::kEint4567), c.pending_after);
        EXPECT_EQ(diag.contains("while EXTINTPND still holds"), c.logged);
        EXPECT_EQ(rd(ports, EXTINTPND), 0u);
        // EXTINTPND is empty by now in each case, so this second acknowledge ends the request for
        // good and the next case starts clean.
        acknowledge(Intc::kEint4567);
        EXPECT_FALSE(pending(Intc::kEint4567));
    }
}

TEST_F(PortsTest, LevelModeOnSharedLineSetsItsExtintpndBitAgain) {
    eint(5, 0);  // low level on EINT5
    ports.set_input(Port::G, 5, false);
    // The pin is still low, so the bit cleared by this write is set again straight away.
    wr(ports, EXTINTPND, 0x2);
    EXPECT_EQ(rd(ports, EXTINTPND), 0x2u);
    ports.set_input(Port::G, 5, true);
    wr(ports, EXTINTPND, 0x2);
    acknowledge(Intc::kEint4567);
    EXPECT_EQ(rd(ports, EXTINTPND), 0u);
    EXPECT_FALSE(pending(Intc::kEint4567));
}

TEST_F(PortsTest, SwitchingToLevelModeWithTheLevelPresentRequests) {
    // The pin is low before it becomes an EINT, so there is no edge afterwards. The request has to
    // come from the PCONG write itself, which must look at the present level.
    ports.set_input(Port::G, 0, false);
    wr(ports, PCONG, 0x3);  // EXTINT 0: low level on EINT0
    EXPECT_TRUE(pending(Intc::kEint0));
}

}  // namespace
}  // namespace nerk
