// Building transport-wide feedback: chunk choice, the receive register and
// the report rules.

#include <gtest/gtest.h>

#include <chrono>

#include "base/log/capture_sink.hpp"
#include "media/rtcp/twcc/chunks.hpp"
#include "media/rtcp/twcc/recv_register.hpp"

namespace pelago::rtcp {
namespace {

using namespace std::chrono_literals;
using S = TwccSymbol;

// Checks the making of transport-wide feedback in two layers. The chunk tests feed lists of
// pending statuses to the packer and look at which chunk kind it picks and how it keeps to a byte
// budget. The register tests record arrivals by 16-bit number and time, then ask for reports and
// check their contents and when none is given. Building changes the register: what a report covers
// becomes reported, and the time of the report delays the next one, so the order of calls matters
// in each test.
constexpr PendingStatus kLost{S::NotReceived, 0};
// Deltas count 250 us ticks: 4 is 1 ms and takes one byte.
constexpr PendingStatus kSmall{S::ReceivedSmallDelta, 4};
// A small delta is an unsigned byte, so a negative one such as -8, or -2 ms, needs the two-byte
// form.
constexpr PendingStatus kLarge{S::ReceivedLargeOrNegativeDelta, -8};

std::vector<PendingStatus> repeat(PendingStatus s, std::size_t n) { return std::vector<PendingStatus>(n, s); }
std::vector<PendingStatus> alternating(std::size_t n) {
    std::vector<PendingStatus> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(i % 2 == 0 ? kSmall : kLost);
    return v;
}

// Each count is how many statuses from the front one chunk of that kind can carry, and 0 means the
// kind cannot be used.
TEST(TwccChunks, NextChunkCounts) {
    struct Row {
        const char* name;
        std::vector<PendingStatus> pending;
        std::size_t run, single, dbl;
    };
    auto with_large = alternating(14);
    // Index 9 falls within the first 14 statuses, and one bit per status cannot express a large
    // delta. The one-bit count is therefore 0, not 9: a vector may be short just where the list
    // ends.
    with_large[9] = kLarge;
    const Row rows[] = {
        {"nothing", {}, 0, 0, 0},
        {"fourteen small", repeat(kSmall, 14), 14, 14, 7},
        {"alternating", alternating(14), 1, 14, 7},
        {"a large one among them", with_large, 1, 0, 7},
        {"three at the end", {kSmall, kLost, kSmall}, 1, 3, 3},
        {"runs stop at 8191", repeat(kLost, 9000), 8191, 14, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(twcc_next_chunk(ChunkKind::Run, row.pending), row.run);
        EXPECT_EQ(twcc_next_chunk(ChunkKind::VectorSingle, row.pending), row.single);
        EXPECT_EQ(twcc_next_chunk(ChunkKind::VectorDouble, row.pending), row.dbl);
    }
}

TEST(TwccChunks, Choice) {
    struct Row {
        const char* name;
        std::vector<PendingStatus> statuses;
        std::size_t budget;
        std::vector<PacketChunk> chunks;
        std::size_t deltas;
        std::size_t status_count;
    };
    auto one_large = alternating(14);
    one_large[3] = kLarge;
    // The budget is in bytes: two per chunk and one or two per delta. With 18, four runs of one
    // status use 8 + 2 bytes and packing stops with 8 left. With 30, a run of 22 uses 24 and
    // leaves 6. In the row with a large delta, 0xD191 carries the first seven statuses in two bits
    // each, and 0x9500 the other seven in one bit each.
    const Row rows[] = {
        {"fourteen small: the run wins the tie", repeat(kSmall, 14), 1000, {PacketChunk::run(S::ReceivedSmallDelta, 14)}, 14,
         14},
        {"alternating: a one-bit vector",
         alternating(14),
         1000,
         {PacketChunk{0xAAAA}},
         7,
         14},
        {"a large one: a two-bit vector then a run or vector",
         one_large,
         1000,
         {PacketChunk{0xD191}, PacketChunk{0x9500}},
         8,
         14},
        {"9000 lost: two runs", repeat(kLost, 9000), 1000,
         {PacketChunk::run(S::NotReceived, 8191), PacketChunk::run(S::NotReceived, 809)}, 0, 9000},
        {"a short vector is filled with not-received", {kSmall, kLost, kLarge}, 1000,
         {PacketChunk::vector_double(std::array{S::ReceivedSmallDelta, S::NotReceived, S::ReceivedLargeOrNegativeDelta})},
         2, 3},
        {"no room for a vector: a run", alternating(14), 18, {PacketChunk::run(S::ReceivedSmallDelta, 1),
                                                                 PacketChunk::run(S::NotReceived, 1),
                                                                 PacketChunk::run(S::ReceivedSmallDelta, 1),
                                                                 PacketChunk::run(S::NotReceived, 1)},
         2, 4},
        {"the budget cuts a run short", repeat(kSmall, 100), 30, {PacketChunk::run(S::ReceivedSmallDelta, 22)}, 22, 22},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const PackedStatuses p = pack_twcc_statuses(row.statuses, row.budget);
        EXPECT_EQ(p.chunks, row.chunks);
        EXPECT_EQ(p.delta.size(), row.deltas);
        EXPECT_EQ(p.status_count, row.status_count);
        // Counts the bytes again from the result, so a row whose expected chunks overran its
        // budget would fail as well.
        std::size_t bytes = 2 * p.chunks.size();
        for (const auto& d : p.delta) bytes += d.wire_size();
        EXPECT_LE(bytes, row.budget);
    }
}

class RecvRegister : public ::testing::Test {
protected:
    Instant t0 = Instant{} + std::chrono::hours(10);
    // The argument limits how many reported arrivals are kept; 100 is more than any test here
    // records in this register.
    TwccRecvRegister reg{100};
};

TEST_F(RecvRegister, BuildsTheSpecifiedExample) {
    record_twcc_arrival(reg, 10, t0);
    record_twcc_arrival(reg, 11, t0 + 5ms);
    record_twcc_arrival(reg, 13, t0 + 300ms);
    // The capture has to exist before the build, which writes the log line checked at the end.
    halvern::log::ScopedCapture cap;
    // The first arrival sets the start, so its delta is 0 and the next, 5 ms later, is 20 ticks.
    // Number 12 is missing and takes a status but no delta. Number 13 comes 295 ms after 11, which
    // is 1180 ticks; that exceeds 255 and needs the large form although it is positive.
    const auto t = build_twcc_report(reg, 1200, t0 + 300ms);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->base_seq, 10);
    EXPECT_EQ(t->reference_time, 0u);
    EXPECT_EQ(t->status_count, 4);
    EXPECT_EQ(t->feedback_count, 0);
    EXPECT_EQ(t->chunks, (std::vector{PacketChunk::vector_double(
                             std::array{S::ReceivedSmallDelta, S::ReceivedSmallDelta, S::NotReceived,
                                        S::ReceivedLargeOrNegativeDelta, S::NotReceived, S::NotReceived,
                                        S::NotReceived})}));
    EXPECT_EQ(t->delta, (std::vector<TwccDelta>{{DeltaSize::Small, 0}, {DeltaSize::Small, 20}, {DeltaSize::Large, 1180}}));
    EXPECT_FALSE(reg.has_unreported());
    EXPECT_EQ(cap->containing("Created feedback TWCC: Twcc { ").size(), 1u);
}

TEST_F(RecvRegister, NoFeedbackSoonerThan50ms) {
    record_twcc_arrival(reg, 1, t0);
    // The first report has nothing to wait for; the 50 ms are counted from here.
    ASSERT_TRUE(build_twcc_report(reg, 1200, t0));
    for (int i = 0; i < 49; ++i) {
        record_twcc_arrival(reg, static_cast<std::uint16_t>(2 + i), t0 + std::chrono::milliseconds(i));
        // The last try is at 49 ms. Refused tries must lose nothing: the report at 50 ms covers
        // all 49 arrivals, 2 to 50.
        EXPECT_FALSE(build_twcc_report(reg, 1200, t0 + std::chrono::milliseconds(i + 1)));
    }
    const auto second = build_twcc_report(reg, 1200, t0 + 50ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->base_seq, 2);
    EXPECT_EQ(second->status_count, 49);
    EXPECT_EQ(second->feedback_count, 1);
    EXPECT_FALSE(build_twcc_report(reg, 1200, t0 + 200ms)) << "nothing unreported";
}

TEST_F(RecvRegister, RefusesBudgetsOutsideItsRange) {
    record_twcc_arrival(reg, 1, t0);
    halvern::log::ScopedCapture cap;
    EXPECT_FALSE(build_twcc_report(reg, 99, t0));
    EXPECT_FALSE(build_twcc_report(reg, 10101, t0));
    EXPECT_EQ(cap->find("pelago::rtp_::rtcp::twcc", "Refuse to build too large Twcc report").size(), 2u);
    // 120 bytes are reserved: 100 leaves no room for a chunk (nor an
    // unlimited one), and the arrival waits for a larger budget.
    EXPECT_FALSE(build_twcc_report(reg, 100, t0));
    EXPECT_TRUE(reg.has_unreported());
    // With 120 bytes reserved, 128 leaves 8 and 129 leaves 9: two for the chunk and seven more.
    EXPECT_FALSE(build_twcc_report(reg, 128, t0)) << "a chunk and then more than 6 bytes are needed";
    // Succeeding at t0 itself shows that the refused calls neither used up the arrival nor started
    // the 50 ms wait.
    const auto t = build_twcc_report(reg, 129, t0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status_count, 1);
}

TEST_F(RecvRegister, ReferenceTimeAndReportedHistory) {
    record_twcc_arrival(reg, 1, t0);
    ASSERT_TRUE(build_twcc_report(reg, 1200, t0));
    // 200 ms after the start: reference 3 (192 ms), delta 8 ms.
    record_twcc_arrival(reg, 2, t0 + 200ms);
    // The reference counts whole 64 ms steps from the first arrival, not from the previous report.
    // 200 ms holds three of them, and the remaining 8 ms are 32 ticks.
    const auto t = build_twcc_report(reg, 1200, t0 + 200ms);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->reference_time, 3u);
    EXPECT_EQ(t->delta, (std::vector<TwccDelta>{{DeltaSize::Small, 32}}));

    TwccRecvRegister small{2};
    for (std::uint16_t s = 0; s < 10; ++s) record_twcc_arrival(small, s, t0 + std::chrono::milliseconds(s));
    // Building marks the ten arrivals as reported, and the register then shrinks to the limit of 2
    // given above.
    ASSERT_TRUE(build_twcc_report(small, 1200, t0 + 10ms));
    EXPECT_EQ(small.size(), 2u) << "only the kept history stays";
}

TEST_F(RecvRegister, LateDuplicateAndStaleArrivals) {
    for (std::uint16_t s : {1, 2, 4}) record_twcc_arrival(reg, s, t0 + std::chrono::milliseconds(s));
    ASSERT_TRUE(build_twcc_report(reg, 1200, t0 + 5ms));

    // Number 3 arrives late, after its loss was reported: the next feedback
    // covers it again with what follows.
    record_twcc_arrival(reg, 3, t0 + 20ms);
    record_twcc_arrival(reg, 3, t0 + 21ms);  // a duplicate
    const auto again = build_twcc_report(reg, 1200, t0 + 60ms);
    ASSERT_TRUE(again);
    // The late arrival moves the start of the next report back to 3, so number 4 is reported a
    // second time.
    EXPECT_EQ(again->base_seq, 3);
    EXPECT_EQ(again->status_count, 2);
    EXPECT_EQ(again->delta.size(), 2u);
    // Number 4 came at least 16 ms before number 3, and the negative delta needs the signed
    // two-byte form.
    EXPECT_EQ(again->delta[1].size, DeltaSize::Large) << "number 4 arrived before number 3";

    // More than 8.192 s before the start is not kept.
    record_twcc_arrival(reg, 0, t0 - 8193ms);
    // A large delta is a signed 16-bit count of 250 us ticks, so it reaches back 32768 ticks, or
    // 8.192 s. The arrival beyond that is dropped and leaves nothing to report.
    EXPECT_FALSE(reg.has_unreported());
}

TEST_F(RecvRegister, ADeltaTooLargeEndsTheReport) {
    record_twcc_arrival(reg, 1, t0);
    record_twcc_arrival(reg, 2, t0 + 9s);
    // 9 s are 36000 ticks, above the 32767 that a large delta can hold. The report stops before
    // number 2, which stays pending.
    const auto first = build_twcc_report(reg, 1200, t0 + 9s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status_count, 1);
    EXPECT_TRUE(reg.has_unreported());
    // The new report has its own reference time near number 2, so the gap no longer has to fit
    // into a delta.
    const auto second = build_twcc_report(reg, 1200, t0 + 10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->base_seq, 2);
}

TEST_F(RecvRegister, NumbersWrapAt16Bits) {
    for (std::uint16_t s : {65534, 65535, 0, 1}) record_twcc_arrival(reg, s, t0);
    // Numbers are extended past 16 bits inside the register: 0 and 1 become 65536 and 65537. The
    // report returns to the 16-bit form, and the four statuses run across the wrap.
    EXPECT_EQ(reg.highest_seq(), 65537u);
    const auto t = build_twcc_report(reg, 1200, t0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->base_seq, 65534);
    EXPECT_EQ(t->status_count, 4);
}

TEST_F(RecvRegister, APacketFromBeforeTheFirstCycleIsNotKept) {
    // 65534 was sent two packets before 1, across the wrap, and arrives late.
    for (std::uint16_t s : {1, 2, 65534, 3}) record_twcc_arrival(reg, s, t0);
    // Taken as part of the current cycle, 65534 would become the highest number and stretch the
    // report from 1 to 65534. Its true place is before 0, which the unsigned extended numbers
    // cannot express.
    EXPECT_EQ(reg.highest_seq(), 3u);
    EXPECT_EQ(reg.size(), 3u);
    const auto t = build_twcc_report(reg, 1200, t0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->base_seq, 1);
    EXPECT_EQ(t->status_count, 3);
    EXPECT_FALSE(reg.has_unreported());
}

}  // namespace
}  // namespace pelago::rtcp
