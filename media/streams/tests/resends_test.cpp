/*
 * Checks how a resend queue turns NACK pairs into entries, with an RtxCache deciding which numbers
 * can be sent again. The tests fill a cache through packet(), ask with nack() and read the result
 * back in queue order with numbers(), which leaves the queue as it is. The last test also pushes
 * entries directly, to reach the size cap and the duplicate rule without a cache.
 */
#include "media/streams/resends.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "media/streams/rtx_cache.hpp"

#include "media/streams/tests/packets.hpp"

namespace pelago::streams {
namespace {

using namespace std::chrono_literals;

using fixture::packet;
using fixture::T0;

rtcp::Nack nack(std::initializer_list<rtcp::NackEntry> entries) {
    rtcp::Nack n;
    for (const auto& e : entries) n.reports.push(e);
    return n;
}

std::vector<SeqNo> numbers(const ResendQueue& q) {
    std::vector<SeqNo> out;
    for (const auto& r : q) out.push_back(r.seq_no);
    return out;
}

TEST(ResendQueue, NackPairsBecomeResendsOfCachedNumbers) {
    RtxCache cache(RtxCache::kDefaultMaxAge, RtxCache::kMaxSlots);
    // The payload length equals the number, so the payload_size check below shows that the size
    // came from the cached packet.
    for (SeqNo n = 95; n <= 110; ++n) cache.insert(packet(n, n), T0);
    struct Row {
        const char* name;
        rtcp::Nack nack;
        std::vector<SeqNo> want;
    };
    // A pair asks for its first number and, for mask bit k, the number k + 1 above it: {100,
    // 0x0005} gives 100, 101 and 103. {108, 0xffff} asks for 108 to 124, of which the cache holds
    // three.
    const Row rows[] = {
        {"pid and mask bits 0 and 2", nack({{100, 0x0005}}), {100, 101, 103}},
        {"uncached numbers ignored", nack({{108, 0xffff}}), {108, 109, 110}},
        {"two pairs, overlap queued once", nack({{96, 0x0001}, {97, 0x0001}}), {96, 97, 98}},
        {"nothing cached near", nack({{5000, 0x0003}}), {}},
    };
    for (const auto& r : rows) {
        ResendQueue q;
        q.add_nack(r.nack, cache, T0 + 5ms);
        EXPECT_EQ(numbers(q), r.want) << r.name;
        for (const auto& res : q) {
            EXPECT_EQ(res.payload_size, res.seq_no) << r.name;
            EXPECT_EQ(res.queued_at, T0 + 5ms) << r.name;
        }
    }
}

TEST(ResendQueue, NumbersExtendAcrossTheWrap) {
    RtxCache cache(RtxCache::kDefaultMaxAge, RtxCache::kMaxSlots);
    for (SeqNo n = 65'530; n <= 65'540; ++n) cache.insert(packet(n), T0);
    ResendQueue q;
    // 65535 and then 0 and 1 on the wire: 65535, 65536 and 65537 extended.
    q.add_nack(nack({{65'535, 0x0003}}), cache, T0);
    EXPECT_EQ(numbers(q), (std::vector<SeqNo>{65'535, 65'536, 65'537}));
}

TEST(ResendQueue, NothingQueuedFromAnEvictedOrDisabledCache) {
    RtxCache cache;
    cache.insert(packet(100), T0);
    cache.insert(packet(101), T0 + 3500ms);  // 100 is now too old
    ResendQueue q;
    q.add_nack(nack({{100, 0x0001}}), cache, T0 + 3500ms);
    EXPECT_EQ(numbers(q), (std::vector<SeqNo>{101}));

    RtxCache disabled(0s);
    disabled.insert(packet(100), T0);
    ResendQueue q2;
    q2.add_nack(nack({{100, 0}}), disabled, T0);
    EXPECT_TRUE(q2.empty());
}

TEST(ResendQueue, CappedWithTheOldestPushedOut) {
    RtxCache cache(RtxCache::kDefaultMaxAge, RtxCache::kMaxSlots);
    for (SeqNo n = 0; n < 2000; ++n) cache.insert(packet(n), T0);
    ResendQueue q;
    // The same numbers asked for again and again are queued once.
    for (int round = 0; round < 3; ++round) {
        // Pid 99 with a full mask reaches 99 + 16 = 115, so one round covers 0 to 115, the 116
        // numbers expected below.
        for (std::uint16_t pid = 0; pid < 100; ++pid) q.add_nack(nack({{pid, 0xffff}}), cache, T0);
    }
    EXPECT_EQ(q.size(), 116u);
    // A flood over the whole cache stays at the cap.
    for (std::uint16_t pid = 0; pid < 2000; pid += 17) q.add_nack(nack({{pid, 0xffff}}), cache, T0);
    // A full pair covers 17 numbers and the pid steps by 17, so the flood left no cached number
    // out.
    EXPECT_EQ(q.size(), ResendQueue::kMaxResends);

    ResendQueue small;
    for (SeqNo n = 0; n < ResendQueue::kMaxResends + 5; ++n) small.push(Resend{n, 1, T0});
    EXPECT_EQ(small.size(), ResendQueue::kMaxResends);
    EXPECT_EQ(small.front()->seq_no, 5u);
    // A number pushed out may be queued again; a queued one may not.
    EXPECT_TRUE(small.push(Resend{0, 1, T0}));
    EXPECT_FALSE(small.push(Resend{100, 1, T0}));
    // The refused push of 100 displaced nothing; the front moved from 5 to 6 because 0 went in.
    EXPECT_EQ(small.front()->seq_no, 6u);

    auto r = small.pop_front();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seq_no, 6u);
    EXPECT_TRUE(small.push(Resend{6, 1, T0}));
    small.clear();
    EXPECT_TRUE(small.empty());
    EXPECT_FALSE(small.pop_front());
    // 7 was queued before clear(), so its acceptance shows that clear() forgets the queued numbers
    // too.
    EXPECT_TRUE(small.push(Resend{7, 1, T0}));
}

}  // namespace
}  // namespace pelago::streams
