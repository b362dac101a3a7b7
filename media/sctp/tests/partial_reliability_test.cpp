/*
 * Tests streams that may give up on messages. A SimPair carries messages over a lossy link or into
 * a receive window that fills, and the tests check that the sender's buffer still empties, that
 * some messages go missing and, on the lossy link, that those delivered are intact. The policy is
 * set on an opened stream before the first write, so it covers all of that stream's messages.
 */
#include <gtest/gtest.h>

#include "media/sctp/tests/sctp_pair.hpp"

namespace pelago::sctp {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::pattern;
using testing::SimPair;

struct PolicyRow {
    const char* name;
    bool unordered;
    Reliability reliability;
};

class PartialReliability : public ::testing::TestWithParam<PolicyRow> {};

// Under 10 % loss with reordering and duplication, a partially reliable
// stream never stalls: the sender abandons what its policy gives up, skips
// it with FORWARD TSN, and every message that arrives is whole and, on an
// ordered stream, in order.
TEST_P(PartialReliability, AbandonsInsteadOfStallingUnderLoss) {
    testing::LinkConfig link;
    link.loss = 0.10;
    link.duplicate = 0.05;
    link.jitter = 20ms;
    SimPair p({}, {}, link, 7);
    ASSERT_TRUE(p.established());
    auto& a = p.client().a();
    ASSERT_TRUE(a.open_stream(1));
    ASSERT_TRUE(a.set_reliability(1, GetParam().unordered, GetParam().reliability));
    constexpr int kMessages = 400;
    std::vector<Message> got;
    for (int i = 0; i < kMessages; ++i) {
        std::vector<std::uint8_t> m = pattern(1500, static_cast<std::uint8_t>(i));
        // The first two bytes carry the full index, since the pattern seed keeps only its low
        // byte: message 300 starts with 1 and 44 and has seed 44.
        m[0] = static_cast<std::uint8_t>(i >> 8);
        m[1] = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(a.write(p.now(), 1, 53, m));
        p.run_for(5ms);
        for (auto& x : drain(p.server().a(), 1)) got.push_back(std::move(x));
    }
    // The buffer reaches zero once each message is acknowledged or abandoned. The two seconds
    // after it let late packets and skips reach the receiver before the last drain.
    ASSERT_TRUE(p.run_until([&] { return a.buffered_amount(1).value() == 0; }, 120s));
    p.run_for(2s);
    for (auto& x : drain(p.server().a(), 1)) got.push_back(std::move(x));

    EXPECT_GT(a.stats().abandoned_messages, 0u);
    EXPECT_LT(got.size(), static_cast<std::size_t>(kMessages));
    // More than 133 of the 400 must arrive, so a sender that gave up on nearly everything would
    // fail.
    EXPECT_GT(got.size(), static_cast<std::size_t>(kMessages) / 3);
    int previous = -1;
    for (const auto& m : got) {
        int i = (m.data[0] << 8) | m.data[1];
        auto expected = pattern(1500, static_cast<std::uint8_t>(i));
        expected[0] = m.data[0];
        expected[1] = m.data[1];
        ASSERT_EQ(m.data, expected) << i;
        if (!GetParam().unordered) {
            // Gaps are allowed, but strictly rising indexes rule out both reordering and repeats.
            // Starting previous at -1 lets message 0 pass.
            ASSERT_GT(i, previous);
        }
        previous = i;
    }
    // Nothing is left half-reassembled on the receiver.
    EXPECT_EQ(p.server().a().stats().receive_held_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, PartialReliability,
    ::testing::Values(PolicyRow{"retransmits0_ordered", false, {ReliabilityKind::MaxRetransmits, 0}},
                      PolicyRow{"retransmits1_unordered", true, {ReliabilityKind::MaxRetransmits, 1}},
                      PolicyRow{"lifetime50_ordered", false, {ReliabilityKind::MaxLifetime, 50}},
                      PolicyRow{"lifetime50_unordered", true, {ReliabilityKind::MaxLifetime, 50}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PartialReliability, ExpiredMessageIsDroppedBeforeItIsSent) {
    TransportConfig server;
    // Ten messages of 1000 bytes cannot fit in 4000, so some must wait at the sender beyond their
    // 100 ms lifetime.
    server.receive_window = 4000;
    SimPair p({}, server);
    ASSERT_TRUE(p.established());
    auto& a = p.client().a();
    ASSERT_TRUE(a.open_stream(1));
    ASSERT_TRUE(a.set_reliability(1, false, {ReliabilityKind::MaxLifetime, 100}));
    // The reader takes nothing, so after the window fills the rest waits
    // unsent and runs out of time.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.write(p.now(), 1, 53, pattern(1000)));
    p.run_for(3s);
    // Zero here cannot come from delivery alone, as the reader has taken nothing yet.
    EXPECT_EQ(a.buffered_amount(1).value(), 0u);
    EXPECT_LT(drain(p.server().a(), 1).size(), 10u);
}

TEST(PartialReliability, ReliabilityIsReportedAsSet) {
    SimPair p;
    ASSERT_TRUE(p.established());
    ASSERT_TRUE(p.client().a().open_stream(4));
    EXPECT_EQ(p.client().a().reliability(4).value(), (std::pair{false, Reliability{}}));
    ASSERT_TRUE(p.client().a().set_reliability(4, true, {ReliabilityKind::MaxRetransmits, 3}));
    EXPECT_EQ(p.client().a().reliability(4).value(), (std::pair{true, Reliability{ReliabilityKind::MaxRetransmits, 3}}));
    // Stream 9 was never opened, and setting a policy does not open it.
    EXPECT_EQ(p.client().a().set_reliability(9, true, {}).error(), SctpError::StreamNotFound);
}

}  // namespace
}  // namespace pelago::sctp
