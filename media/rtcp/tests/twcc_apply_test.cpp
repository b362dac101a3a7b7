// Applying transport-wide feedback to the send register.

#include <gtest/gtest.h>

#include <chrono>

#include "media/rtcp/twcc/send_register.hpp"

namespace pelago::rtcp {
namespace {

using namespace std::chrono_literals;
using S = TwccSymbol;

// Checks how transport-wide feedback is matched to the packets recorded as sent. send() fills the
// register, feedback() builds a report from a plain list of symbols, and apply_twcc_report() marks
// the records and returns the range it touched. The register also carries state from one report to
// the next: a counter, and the time zero taken from the first report, against which later
// reference times are measured.
class SendRegister : public ::testing::Test {
protected:
    // Both ends are included. Send times repeat after 1000 numbers, so 0 and 1000 share one.
    void send(TwccSeq from, TwccSeq to) {
        for (TwccSeq s = from; s <= to; ++s) register_twcc_seq(reg, {s, std::nullopt}, t0 + std::chrono::milliseconds(s % 1000), 1200);
    }
    // A feedback of received statuses (small deltas of 1 ms) and lost ones.
    static Twcc feedback(std::uint16_t base, std::vector<S> symbols, std::uint32_t reference_time = 0) {
        Twcc t{.sender_ssrc = 1, .ssrc = 2, .base_seq = base, .status_count = static_cast<std::uint16_t>(symbols.size()),
               .reference_time = reference_time, .feedback_count = 0, .chunks = {}, .delta = {}};
        // A two-bit vector holds seven symbols, so nine symbols give chunks of seven and two.
        // status_count tells where the real statuses of the last chunk end.
        for (std::size_t i = 0; i < symbols.size(); i += 7) {
            const std::size_t n = std::min<std::size_t>(7, symbols.size() - i);
            t.chunks.push_back(PacketChunk::vector_double(std::span(symbols).subspan(i, n)));
        }
        // Deltas follow the order of the received symbols, and a lost packet has none. They count
        // 250 us ticks, so 4 is +1 ms and -4 is -1 ms.
        for (S s : symbols) {
            if (s == S::ReceivedSmallDelta) t.delta.push_back({DeltaSize::Small, 4});
            if (s == S::ReceivedLargeOrNegativeDelta) t.delta.push_back({DeltaSize::Large, -4});
        }
        return t;
    }

    Instant t0 = Instant{} + std::chrono::hours(5);
    TwccSendRegister reg;
};

constexpr S R = S::ReceivedSmallDelta;
constexpr S L = S::NotReceived;

TEST_F(SendRegister, MarksReceivedAndLostAndGivesTheRange) {
    send(100, 110);
    const Instant now = t0 + 2s;
    const auto range = apply_twcc_report(reg, feedback(102, {R, L, R, S::ReceivedLargeOrNegativeDelta}), now);
    ASSERT_TRUE(range);
    EXPECT_EQ(*range, (TwccRange{102, 105, 1}));
    EXPECT_EQ(reg.time_zero(), now);
    std::vector<std::optional<Instant>> remote;
    for (const auto& r : reg.records(*range)) {
        // A lost packet gets a report too, with no remote time; a missing report means that no
        // feedback has covered the number.
        ASSERT_TRUE(r.recv_report);
        EXPECT_EQ(r.recv_report->local_recv_time, now);
        EXPECT_EQ(r.recv_report->apply_report_counter, 1u);
        remote.push_back(r.recv_report->remote_recv_time);
    }
    EXPECT_EQ(remote, (std::vector<std::optional<Instant>>{now + 1ms, std::nullopt, now + 2ms, now + 1ms}))
        << "reference = time_zero; deltas of +1 ms, +1 ms, -1 ms";
    EXPECT_FALSE(reg.find(101)->recv_report) << "not reported";
    EXPECT_FALSE(reg.find(106)->recv_report);
}

TEST_F(SendRegister, AnEarlierArrivalTimeIsKept) {
    send(0, 5);
    ASSERT_TRUE(apply_twcc_report(reg, feedback(0, {R, L}, 1), t0 + 1s));
    // Reference times count in steps of 64 ms from the first report's time zero, t0 + 1s, even
    // though this report is applied a second later.
    const auto second = apply_twcc_report(reg, feedback(0, {R, R}, 2), t0 + 2s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->apply_report_counter, 2u);
    const auto& first = *reg.find(0)->recv_report;
    // A repeated receipt renews the local time, while the remote time and the counter stay those
    // of the first report.
    EXPECT_EQ(first.local_recv_time, t0 + 2s);
    EXPECT_EQ(first.remote_recv_time, t0 + 1s + 64ms + 1ms) << "the first report's time";
    EXPECT_EQ(first.apply_report_counter, 1u);
    const auto& was_lost = *reg.find(1)->recv_report;
    EXPECT_EQ(was_lost.remote_recv_time, t0 + 1s + 128ms + 2ms) << "reported lost first, received now";
    EXPECT_EQ(was_lost.apply_report_counter, 2u);
}

TEST_F(SendRegister, ExtendsBaseSeqAgainstTheHighestNumber) {
    send(0x1FF80, 0x20010);
    // The highest number sent is 0x20010. In its own cycle 0xFFF5 would be 0x2FFF5, far ahead of
    // it, while 0x1FFF5 lies just 27 behind.
    const auto range = apply_twcc_report(reg, feedback(0xFFF5, {R, R, R}), t0);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, 0x1FFF5u) << "the cycle before the highest's";

    TwccSendRegister other;
    for (TwccSeq s = 0x1FF00; s <= 0x1FFF0; ++s) register_twcc_seq(other, {s, std::nullopt}, t0, 100);
    // Here the highest is 0x1FFF0, so 2 is taken as 0x20002, 18 ahead, and not as 0x10002. The
    // report then matches nothing and must leave the records untouched.
    EXPECT_FALSE(apply_twcc_report(other, feedback(0x0002, {R, R}), t0)) << "0x20002 and on were never sent";
    for (const auto& r : other.records()) EXPECT_FALSE(r.recv_report);
}

TEST_F(SendRegister, SkipsOlderNumbersAndStopsAtUnknownOnes) {
    send(10, 12);
    const auto range = apply_twcc_report(reg, feedback(8, {R, R, R, R, R, R, R}), t0);
    ASSERT_TRUE(range);
    EXPECT_EQ(*range, (TwccRange{10, 12, 1})) << "8 and 9 are older than the register, 13 was never sent";
    TwccSendRegister copy = reg;
    EXPECT_FALSE(apply_twcc_report(copy, feedback(500, {R}), t0)) << "a number never sent";
    TwccSendRegister empty;
    // A report that matches no record still advances the counter and sets time zero.
    EXPECT_FALSE(apply_twcc_report(empty, feedback(0, {R}), t0));
    EXPECT_EQ(empty.apply_report_counter(), 1u);
    EXPECT_EQ(empty.time_zero(), t0);
}

TEST_F(SendRegister, HoldsAtMost1000Records) {
    send(0, 1499);
    EXPECT_EQ(reg.records().size(), TwccSendRegister::kCapacity);
    // Of 1500 numbers the oldest 500 are dropped, which leaves 500 to 1499.
    EXPECT_EQ(reg.records().front().seq(), 500u);
    EXPECT_EQ(reg.highest(), 1499u);
    EXPECT_EQ(reg.find(499), nullptr);
}

TEST_F(SendRegister, KeepsClusterAndSize) {
    register_twcc_seq(reg, {7, TwccClusterId{3}}, t0, 70000);
    EXPECT_EQ(reg.find(7)->packet_id.cluster, TwccClusterId{3});
    // 70000 is clamped to the largest value; plain truncation would give 4464.
    EXPECT_EQ(reg.find(7)->size, 65535) << "sizes are held in 16 bits";
}

}  // namespace
}  // namespace pelago::rtcp
