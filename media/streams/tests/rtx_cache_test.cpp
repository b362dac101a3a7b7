/*
 * Checks a ring cache of packets by inserting numbered packets at chosen times and looking them up
 * by number or by size. A packet's slot is its number modulo the slot count, so which packets
 * survive depends on how far the ring has grown. Insertion also drops old packets, so the tests
 * age the cache by giving insert() later instants. Neither numbers nor times may go backwards
 * between insertions until clear() starts the cache over.
 */
#include "media/streams/rtx_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "media/streams/tests/packets.hpp"

namespace pelago::streams {
namespace {

using namespace std::chrono_literals;

using fixture::packet;
using fixture::T0;

TEST(RtxCache, CollisionGrowsTheRingAndReplacesInTheNewSlot) {
    RtxCache c;
    for (SeqNo n = 1; n <= 10; ++n) c.insert(packet(n), T0);
    EXPECT_EQ(c.slot_count(), 10u);
    EXPECT_EQ(c.cached(), 10u);
    // 21 lands in slot 1, held by 1: the ring grows to 13 and 21 takes slot 8.
    c.insert(packet(21), T0);
    EXPECT_EQ(c.slot_count(), 13u);
    // With 13 slots, 1 to 10 sit in the slots of their own numbers and 21 % 13 = 8, so 8 is the
    // one replaced and the count stays at 10.
    for (SeqNo n = 1; n <= 10; ++n) EXPECT_EQ(c.get(n) != nullptr, n != 8) << n;
    ASSERT_NE(c.get(21), nullptr);
    EXPECT_EQ(c.get(21)->payload->front(), 21);
    EXPECT_EQ(c.cached(), 10u);
    EXPECT_EQ(c.last_inserted(), 21u);
}

TEST(RtxCache, RingStopsGrowingAt2000AndThenOverwrites) {
    RtxCache c;
    for (SeqNo n = 0; n < 5000; ++n) c.insert(packet(n), T0);
    EXPECT_EQ(c.slot_count(), RtxCache::kMaxSlots);
    EXPECT_EQ(c.cached(), RtxCache::kMaxSlots);
    // 2999 and 4999 share slot 999 of 2000, so the later one has replaced it.
    EXPECT_EQ(c.get(2999), nullptr);
    EXPECT_NE(c.get(3000), nullptr);
    EXPECT_NE(c.get(4999), nullptr);
}

TEST(RtxCache, RefusedInsertions) {
    struct Row {
        const char* name;
        Duration max_age;
        std::size_t slots;
        SeqNo second;
        Duration second_at;
    };
    const Row rows[] = {
        {"zero max age disables", 0s, 10, 6, 0ms},
        {"empty ring keeps nothing", 3s, 0, 6, 0ms},
        {"number below the cursor", 3s, 10, 4, 0ms},
        {"earlier than the last insertion", 3s, 10, 6, -1ms},
    };
    for (const auto& r : rows) {
        RtxCache c(r.max_age, r.slots);
        c.insert(packet(5), T0);
        c.insert(packet(r.second), T0 + r.second_at);
        EXPECT_EQ(c.get(r.second), nullptr) << r.name;
        // A refused second packet leaves 5 in place; with a zero max age or no slots, not even 5
        // was kept.
        EXPECT_EQ(c.get_by_size(2000), r.max_age == 0s || r.slots == 0 ? nullptr : c.get(5)) << r.name;
    }
}

TEST(RtxCache, EvictsPacketsOlderThanMaxAge) {
    RtxCache c;
    for (SeqNo n = 100; n < 105; ++n) c.insert(packet(n), T0 + std::chrono::milliseconds(n - 100));
    // Exactly the max age old still stays.
    c.insert(packet(105), T0 + 3s);
    EXPECT_NE(c.get(100), nullptr);
    // Now 100 is 3.002 s old and 101 is 3.001 s old, while 102 is exactly 3 s old and stays as the
    // oldest.
    c.insert(packet(106), T0 + 3s + 2ms);
    EXPECT_EQ(c.get(100), nullptr);
    EXPECT_EQ(c.get(101), nullptr);
    EXPECT_NE(c.get(102), nullptr);
    EXPECT_EQ(c.evict_cursor(), 102u);

    // After a long silence everything old goes, and the cursor lands on the
    // fresh packet.
    c.insert(packet(107), T0 + 60s);
    for (SeqNo n = 100; n < 107; ++n) EXPECT_EQ(c.get(n), nullptr) << n;
    EXPECT_NE(c.get(107), nullptr);
    EXPECT_EQ(c.cached(), 1u);
    EXPECT_EQ(c.evict_cursor(), 107u);
    c.insert(packet(108), T0 + 60s);
    EXPECT_NE(c.get(108), nullptr);
}

TEST(RtxCache, SizeIndexFindsAPacketShorterThanTheMaximum) {
    RtxCache c(RtxCache::kDefaultMaxAge, RtxCache::kMaxSlots);
    // Lengths 10, 49, 50, 990, 1999: buckets 0, 1, 2, 39, 79.
    SeqNo n = 1;
    for (std::size_t len : {10u, 49u, 50u, 990u, 1999u}) c.insert(packet(n++, len), T0);
    struct Row {
        std::size_t max_size;
        std::optional<std::size_t> found_len;
    };
    // Buckets are 25 bytes wide and the search starts one below max_size / 25, so what it finds is
    // shorter than max_size. For 74 that is bucket 1, which gives 49 although 50 would fit; for
    // 1999 it is bucket 78, which leads down to 990.
    const Row rows[] = {
        {24, std::nullopt},  // below one bucket
        {25, 10},
        {50, 49},
        {74, 49},
        {75, 50},
        {1000, 990},
        {1999, 990},
        {2000, 1999},
        {2024, 1999},
        {2025, 1999},  // first max size past the last bucket
        {10'000, 1999},
    };
    for (const auto& r : rows) {
        const auto* p = c.get_by_size(r.max_size);
        ASSERT_EQ(p != nullptr, r.found_len.has_value()) << r.max_size;
        if (p) {
            EXPECT_EQ(p->payload_len(), *r.found_len) << r.max_size;
            EXPECT_LT(p->payload_len(), r.max_size);
        }
    }
}

TEST(RtxCache, SizeIndexSkipsOverwrittenEntries) {
    RtxCache c(RtxCache::kDefaultMaxAge, 2);
    c.insert(packet(1, 500), T0);
    c.insert(packet(2, 30), T0);
    // 3 collides with 1 in a ring of 2: the ring grows to 3 and 3 takes
    // slot 0; then 5 collides with 2 and the ring of 4 puts it over 1.
    c.insert(packet(3, 30), T0);
    c.insert(packet(5, 30), T0);
    ASSERT_EQ(c.get(1), nullptr);
    // Bucket 20 still names packet 1, now gone.
    const auto* p = c.get_by_size(1000);
    // The search comes down from bucket 39 and meets the stale bucket 20 first; it must go on to
    // bucket 1, where the 30-byte packets are.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->payload_len(), 30u);
}

TEST(RtxCache, ClearEmptiesAndRestartsTheCursor) {
    RtxCache c;
    c.insert(packet(50), T0);
    c.clear();
    EXPECT_FALSE(c.usable());
    EXPECT_EQ(c.get(50), nullptr);
    EXPECT_EQ(c.get_by_size(2000), nullptr);
    c.insert(packet(3), T0);
    // 3 is below 50 and would have been refused had the cursor not restarted.
    EXPECT_NE(c.get(3), nullptr);
}

}  // namespace
}  // namespace pelago::streams
