#include "devices/bounce.h"

#include <gtest/gtest.h>

namespace nerk {
namespace {

BounceModel model(int pulses, Picos length, uint64_t seed = 1, bool enabled = true) {
    return BounceModel({.enabled = enabled, .pulses = pulses, .length = length, .seed = seed});
}

TEST(BounceModel, SameSeedGivesSamePulsesAndOtherSeedsOthers) {
    BounceModel a = model(3, ms(2), 7), b = model(3, ms(2), 7), c = model(3, ms(2), 8);
    for (int i = 0; i < 4; ++i) {
        auto pa = a.press(), pb = b.press(), pc = c.press();
        ASSERT_EQ(pa.size(), pb.size());
        for (size_t k = 0; k < pa.size(); ++k) EXPECT_EQ(pa[k].offset, pb[k].offset);
        EXPECT_NE(pa[1].offset, pc[1].offset);
        auto ra = a.release(), rb = b.release();
        for (size_t k = 0; k < ra.size(); ++k) EXPECT_EQ(ra[k].offset, rb[k].offset);
    }
}

TEST(BounceModel, PulsesAlternateWithinTheLengthAndSettleOnTheFinalState) {
    struct Case {
        int pulses;
        Picos length;
    };
    for (Case c : {Case{1, us(500)}, Case{3, ms(2)}, Case{5, ms(5)}, Case{2, Picos(4)}}) {
        BounceModel m = model(c.pulses, c.length);
        for (bool closing : {true, false}) {
            auto edge = closing ? m.press() : m.release();
            SCOPED_TRACE(testing::Message() << c.pulses << " pulses, closing " << closing);
            ASSERT_EQ(edge.size(), static_cast<size_t>(2 * c.pulses + 1));
            EXPECT_EQ(edge.front().offset, 0u);
            for (size_t k = 0; k < edge.size(); ++k) {
                EXPECT_EQ(edge[k].closed, k % 2 == 0 ? closing : !closing);
                if (k > 0) {
                    EXPECT_GT(edge[k].offset, edge[k - 1].offset);
                }
            }
            EXPECT_LE(edge.back().offset, c.length);
        }
    }
}

TEST(BounceModel, OffGivesOneCleanEdge) {
    for (BounceModel m : {model(3, ms(2), 1, false), model(0, ms(2)), model(3, 0)}) {
        auto press = m.press(), release = m.release();
        ASSERT_EQ(press.size(), 1u);
        ASSERT_EQ(release.size(), 1u);
        EXPECT_TRUE(press[0].closed);
        EXPECT_FALSE(release[0].closed);
        EXPECT_EQ(press[0].offset, 0u);
    }
}

TEST(BouncingContact, FollowsTheTransitionsOnTheClock) {
    Clock clock;
    BounceModel m = model(2, ms(4));
    std::vector<std::pair<Picos, bool>> seen;
    BouncingContact contact(clock, m, [&](bool closed) { seen.push_back({clock.now(), closed}); });
    BounceModel twin = model(2, ms(4));
    auto expected = twin.press();

    contact.press();
    EXPECT_TRUE(contact.closed()) << "the first make is immediate";
    EXPECT_TRUE(contact.held());
    clock.advance_to(ms(10));
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].first, expected[k].offset);
        EXPECT_EQ(seen[k].second, expected[k].closed);
    }
    EXPECT_TRUE(contact.closed());
    EXPECT_FALSE(contact.bouncing());

    seen.clear();
    contact.press();  // already held: nothing
    EXPECT_TRUE(seen.empty());
}

TEST(BouncingContact, AReleaseDuringThePressBounceCancelsIt) {
    Clock clock;
    BounceModel m = model(3, ms(3));
    int changes = 0;
    BouncingContact contact(clock, m, [&](bool) { ++changes; });
    contact.press();
    contact.release();
    EXPECT_FALSE(contact.closed());
    EXPECT_FALSE(contact.held());
    clock.advance_to(ms(10));
    EXPECT_FALSE(contact.closed()) << "the rest of the press bounce must not close it again";
    EXPECT_EQ(changes, 2 + 6) << "make, break, then the release's own 3 pulses";
}

}  // namespace
}  // namespace nerk
