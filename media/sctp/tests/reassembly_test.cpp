#include "media/sctp/reassembly.hpp"

#include <gtest/gtest.h>

#include "media/sctp/data_tracker.hpp"

namespace pelago::sctp {
namespace {

class ReassemblyTest : public ::testing::Test {
protected:
    std::deque<Event> events;
    Reassembly r{1000, events};
    std::vector<std::uint8_t> bytes{1, 2, 3};

    Reassembly::AddResult add(Tsn tsn, std::uint16_t ssn, bool b, bool e, bool unordered = false, StreamId id = 1) {
        DataChunk c;
        c.stream_id = id;
        c.ssn = ssn;
        c.beginning = b;
        c.ending = e;
        c.unordered = unordered;
        c.payload = bytes;
        return r.add(c, tsn);
    }
};

TEST_F(ReassemblyTest, OrderedMessagesWaitForTheirTurnAndFragmentsJoin) {
    add(12, 1, true, true);  // ssn 1 before ssn 0
    EXPECT_FALSE(r.read(1));
    add(10, 0, true, false);
    add(11, 0, false, true);
    auto m0 = r.read(1);
    ASSERT_TRUE(m0);
    EXPECT_EQ(m0->data.size(), 6u);
    ASSERT_TRUE(r.read(1));
    EXPECT_EQ(r.held_bytes(), 0u);
    EXPECT_EQ(events.size(), 1u);  // one StreamReadable while the queue was empty
}

TEST_F(ReassemblyTest, ForwardTsnKeepsAnUnorderedMessageThatRunsPastIt) {
    add(20, 0, true, false, true);  // whole once 22 arrives: runs past the new cumulative TSN 21
    add(21, 0, false, false, true);
    add(30, 0, false, true, true);  // its beginning at 29 was abandoned
    add(16, 0, true, false, true);  // its end at 17 was abandoned
    EXPECT_EQ(r.forward(21, {}), Reassembly::AddResult::Taken);
    EXPECT_EQ(r.held_fragments(), 3u);  // 20, 21 and 30 stay (30 lies past the new cumulative TSN)
    add(22, 0, false, true, true);
    auto m = r.read(1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data.size(), 9u);
}

TEST_F(ReassemblyTest, ForwardTsnSkipsAnOrderedStreamPastTheAbandonedMessage) {
    add(5, 0, true, false);   // ssn 0 lost its end
    add(8, 2, true, true);    // ssn 2 waits behind ssn 0 and 1
    ForwardTsnChunk::Skipped skip{1, 1};
    EXPECT_EQ(r.forward(7, std::span(&skip, 1)), Reassembly::AddResult::Taken);
    auto m = r.read(1);
    ASSERT_TRUE(m);
    EXPECT_EQ(r.held_bytes(), 0u);
}

TEST_F(ReassemblyTest, MessagesPastTheLimitAreRefused) {
    std::vector<std::uint8_t> big(600);
    DataChunk c;
    c.stream_id = 2;
    c.beginning = true;
    c.payload = big;
    EXPECT_EQ(r.add(c, 1), Reassembly::AddResult::Taken);
    c.beginning = false;
    c.ending = true;
    EXPECT_EQ(r.add(c, 2), Reassembly::AddResult::TooLarge);
}

TEST_F(ReassemblyTest, ForwardTsnOntoAWholeMessagePastTheLimitRefusesIt) {
    // Ordered ssn 1 waits whole behind the missing ssn 0, larger than the
    // limit; a skip of ssn 1 must refuse it rather than loop on it.
    bytes.assign(600, 0);
    ASSERT_EQ(add(2, 1, true, false), Reassembly::AddResult::Taken);
    ASSERT_EQ(add(3, 1, false, true), Reassembly::AddResult::Taken);
    ForwardTsnChunk::Skipped skip{1, 1};
    EXPECT_EQ(r.forward(1, std::span(&skip, 1)), Reassembly::AddResult::TooLarge);
}

TEST_F(ReassemblyTest, DeferredResetParksTheNewStreamsChunks) {
    StreamId id = 1;
    add(1, 0, true, true);
    r.defer_reset(std::span(&id, 1), 3);
    add(4, 0, true, true);  // the new stream's first message
    add(3, 2, true, true);  // the old stream's last, after a missing ssn 1
    ASSERT_TRUE(r.read(1));
    EXPECT_FALSE(r.read(1));
    EXPECT_EQ(r.reset(std::span(&id, 1)), Reassembly::AddResult::Taken);
    ASSERT_TRUE(r.read(1));  // the parked message of the new stream
}

TEST(DataTracker, GapBlocksDuplicatesAndTheWindow) {
    DataTracker t(100);
    Tsn base = t.unwrap(100);
    for (Tsn tsn : {base, base + 2, base + 3, base + 6}) {
        ASSERT_EQ(t.classify(tsn), DataTracker::Verdict::New);
        t.record(tsn);
    }
    EXPECT_EQ(t.classify(base + 2), DataTracker::Verdict::Duplicate);
    t.duplicate(base + 2);
    EXPECT_EQ(t.classify(base + 70'000), DataTracker::Verdict::OutOfWindow);
    auto sack = t.make_sack(5000);
    EXPECT_EQ(sack.cumulative_tsn_ack, 100u);
    EXPECT_EQ(sack.gap_blocks, (std::vector<GapBlock>{{2, 3}, {6, 6}}));
    EXPECT_EQ(sack.duplicate_tsns, std::vector<std::uint32_t>{102});
    EXPECT_TRUE(t.make_sack(5000).duplicate_tsns.empty());  // reported once
    t.forward_to(base + 4);
    EXPECT_EQ(t.make_sack(0).cumulative_tsn_ack, 104u);
    t.record(base + 5);
    EXPECT_EQ(t.make_sack(0).cumulative_tsn_ack, 106u);
    EXPECT_FALSE(t.has_gaps());
}

TEST(DataTracker, TsnsWrapAround) {
    DataTracker t(0xFFFFFFFE);
    for (std::uint32_t w : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}) t.record(t.unwrap(w));
    EXPECT_EQ(t.make_sack(0).cumulative_tsn_ack, 1u);
}

}  // namespace
}  // namespace pelago::sctp
