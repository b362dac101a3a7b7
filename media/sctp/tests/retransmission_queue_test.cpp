// What a SACK does to the chunks in flight: gap blocks take chunks out of
// the flight, and a later SACK that no longer reports them (the receiver
// reneged) puts them back, whether or not it carries blocks of its own.

#include "media/sctp/retransmission_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace pelago::sctp {
namespace {

constexpr Tsn kFirst = 1000;
constexpr std::size_t kChunk = 100;
const Instant T0 = already_happened() + std::chrono::seconds(1);

SackChunk sack(Tsn cum, std::vector<GapBlock> blocks) {
    SackChunk s;
    s.cumulative_tsn_ack = static_cast<std::uint32_t>(cum);
    s.a_rwnd = 1 << 20;
    s.gap_blocks = std::move(blocks);
    return s;
}

TEST(RetransmissionQueue, FlightFollowsGapBlocksAndReneging) {
    struct Row {
        const char* name;
        std::vector<SackChunk> sacks;
        std::size_t flight;
    };
    // Ten chunks, TSN 1000 to 1009, 100 bytes each.
    const Row rows[] = {
        {"nothing acknowledged", {}, 1000},
        {"cumulative ack of three", {sack(kFirst + 2, {})}, 700},
        {"gap block of 1004-1005", {sack(kFirst, {{4, 5}})}, 700},
        {"block, then the same block again", {sack(kFirst, {{4, 5}}), sack(kFirst, {{4, 5}})}, 700},
        {"block, then reneged without blocks", {sack(kFirst, {{4, 5}}), sack(kFirst, {})}, 900},
        {"block, then reneged with another block", {sack(kFirst, {{4, 5}}), sack(kFirst, {{8, 9}})}, 700},
        {"block, reneged, then the cumulative ack passes it",
         {sack(kFirst, {{4, 5}}), sack(kFirst, {}), sack(kFirst + 6, {})},
         300},
        {"block passed by the cumulative ack, then no blocks", {sack(kFirst, {{2, 3}}), sack(kFirst + 4, {})}, 500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::deque<Event> events;
        SendQueue queue(1 << 20, 0, events);
        RetransmissionQueue rtx(kFirst, 1 << 20);
        const std::vector<std::uint8_t> bytes(10 * kChunk, 0x5A);
        ASSERT_TRUE(queue.push(1, 53, bytes, T0));
        for (int i = 0; i < 10; ++i) {
            auto f = queue.next(kChunk, T0);
            ASSERT_TRUE(f);
            rtx.add(*f, T0);
        }
        ASSERT_EQ(rtx.flight_size(), 10 * kChunk);
        for (const auto& s : row.sacks) {
            auto out = rtx.handle_sack(s, T0, queue, false);
            ASSERT_TRUE(out.valid);
        }
        EXPECT_EQ(rtx.flight_size(), row.flight);
    }
}

}  // namespace
}  // namespace pelago::sctp
