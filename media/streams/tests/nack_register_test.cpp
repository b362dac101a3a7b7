#include "media/streams/nack_register.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log/capture_sink.hpp"

namespace pelago::streams {
namespace {

std::vector<SeqNo> missing_of(const NackRegister& r, SeqNo from, SeqNo to) {
    std::vector<SeqNo> out;
    auto it = nack_register_missing_iter(r, from, to);
    while (auto n = it.next()) out.push_back(*n);
    return out;
}

TEST(NackRegister, GapsDuplicatesAndOldNumbers) {
    NackRegister r;
    EXPECT_TRUE(nack_register_missing(r, 7));  // inactive: everything missing
    EXPECT_EQ(missing_of(r, 3, 6), (std::vector<SeqNo>{3, 4, 5}));

    EXPECT_TRUE(nack_register_update(r, 1));
    EXPECT_TRUE(nack_register_update(r, 2));
    EXPECT_TRUE(nack_register_update(r, 5));
    EXPECT_EQ(r.start(), 3u);
    EXPECT_EQ(r.max(), 5u);
    EXPECT_EQ(missing_of(r, 0, 8), (std::vector<SeqNo>{3, 4, 6, 7}));
    EXPECT_FALSE(nack_register_missing(r, 2));  // below the start
    EXPECT_TRUE(nack_register_missing(r, 9));   // above the highest

    EXPECT_FALSE(nack_register_update(r, 5));  // duplicate
    EXPECT_FALSE(nack_register_update(r, 1));  // below the start: changes nothing
    EXPECT_EQ(r.start(), 3u);
    EXPECT_TRUE(nack_register_update(r, 4));   // a late packet fills its gap
    EXPECT_EQ(r.start(), 3u);
    EXPECT_TRUE(nack_register_update(r, 3));   // the start moves past what arrived
    EXPECT_EQ(r.start(), 5u);
    EXPECT_EQ(missing_of(r, 0, 6), std::vector<SeqNo>{});
}

TEST(NackRegister, WindowKeepsAtMostTheHundredBelowTheHighest) {
    halvern::log::ScopedCapture cap;
    NackRegister r;
    r.update(10);
    r.update(12);  // 11 missing
    r.slot_mut(11)->nacks = 3;
    r.update(200);  // 11 falls out unreceived
    EXPECT_EQ(r.start(), 100u);
    EXPECT_EQ(r.max(), 200u);
    EXPECT_EQ(cap->count("Seq no 11 missing after 3 attempts"), 1u);
    EXPECT_EQ(cap->count("Seq no 12 missing after 0 attempts"), 0u);  // it arrived
    EXPECT_FALSE(nack_register_missing(r, 99));
    EXPECT_TRUE(nack_register_missing(r, 100));
    EXPECT_TRUE(nack_register_missing(r, 199));
    // Slots that held the old numbers read as empty for the new ones.
    EXPECT_TRUE(nack_register_missing(r, 113));
    EXPECT_TRUE(nack_register_update(r, 113));
    EXPECT_EQ(r.slot(113)->nacks, 0u);
}

// A packet may move the window by half the 16-bit range; the update visits
// only the numbers that held a slot, and leaves a clean ring behind.
TEST(NackRegister, LongJumpClearsTheRingInOnePass) {
    halvern::log::ScopedCapture cap;
    NackRegister r;
    for (SeqNo n = 0; n < 100; n += 2) r.update(n);
    const auto before = cap->containing("missing after").size();
    EXPECT_TRUE(r.update(98 + 32'767));
    const auto lines = cap->containing("missing after").size() - before;
    EXPECT_LE(lines, NackRegister::kSlots);
    EXPECT_EQ(lines, 49u);  // 1, 3, ... 97
    EXPECT_EQ(r.start(), 98u + 32'767 - 100);
    // Every number of the new window but the highest is missing: no slot
    // kept an old number's mark.
    EXPECT_EQ(missing_of(r, r.start(), r.max()).size(), 100u);
    for (SeqNo n = r.start(); n < r.max(); ++n) EXPECT_EQ(r.slot(n)->nacks, 0u);

    // A run of jumps stays bounded the same way.
    cap->clear();
    SeqNo at = r.max();
    for (int i = 0; i < 100; ++i) r.update(at += 32'000);
    EXPECT_LE(cap->containing("missing after").size(), 100u * NackRegister::kSlots);
    EXPECT_EQ(r.max(), at);
}

TEST(NackRegister, StartingFromAHighestNumber) {
    auto r = NackRegister::starting_at(500);
    EXPECT_TRUE(r.active());
    EXPECT_FALSE(nack_register_missing(r, 500));
    EXPECT_FALSE(nack_register_update(r, 500));
    EXPECT_TRUE(nack_register_update(r, 502));
    EXPECT_EQ(missing_of(r, 499, 503), std::vector<SeqNo>{501});
}

}  // namespace
}  // namespace pelago::streams
