// Both registers end to end over a simulated link with loss, jitter and
// reordering: feedback built by the receiver goes over the wire (written and
// read as RTCP) into the sender's register, which must end up with every
// packet's arrival as the receiver saw it: exactly when arrivals lie on the
// 250 us grid of the deltas, to within one unit otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "base/random.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/rtcp/twcc/recv_register.hpp"
#include "media/rtcp/twcc/send_register.hpp"

namespace pelago::rtcp {
namespace {

using namespace std::chrono_literals;


class TwccSimulation : public ::testing::TestWithParam<bool> {};

TEST_P(TwccSimulation, SenderLearnsEveryArrival) {
    const bool on_grid = GetParam();
    halvern::base::SeededRandom random(on_grid ? 7 : 8);
    const Instant start = Instant{} + std::chrono::hours(1);
    constexpr int kPackets = 3000;
    constexpr TwccSeq kFirst = 65000;  // crosses the 16-bit wrap

    TwccSendRegister send;
    TwccRecvRegister recv(500);
    std::map<TwccSeq, Instant> arrived;     // truth
    std::multimap<Instant, TwccSeq> link;   // in flight
    std::multimap<Instant, std::vector<std::uint8_t>> feedback_path;

    Instant now = start;
    int sent = 0;
    const Instant end = start + std::chrono::milliseconds(2 * kPackets + 500);
    while (now < end) {
        // One packet every 2 ms; 5% lost; 30 ms plus up to 20 ms of jitter,
        // so that packets overtake each other.
        if (sent < kPackets && now >= start + std::chrono::milliseconds(2 * sent)) {
            const TwccSeq seq = kFirst + static_cast<TwccSeq>(sent++);
            register_twcc_seq(send, {seq, std::nullopt}, now, 1200);
            if (random.next_u64() % 100 >= 5) {
                std::chrono::nanoseconds delay = 30ms + std::chrono::microseconds(random.next_u64() % 20'000);
                if (on_grid) delay = delay / 250us * 250us;
                else delay += std::chrono::nanoseconds(random.next_u64() % 250'000);
                link.emplace(now + delay, seq);
            }
        }
        while (!link.empty() && link.begin()->first <= now) {
            const auto [at, seq] = *link.begin();
            link.erase(link.begin());
            arrived[seq] = at;
            record_twcc_arrival(recv, static_cast<std::uint16_t>(seq), at);
        }
        if (auto fb = build_twcc_report(recv, 1200, now)) {
            std::vector<std::uint8_t> wire(4 * rtcp_length_words(*fb));
            write_to(*fb, wire);
            if (wire[0] & 0x20) wire.resize(wire.size() - wire.back());
            feedback_path.emplace(now + 15ms, std::move(wire));
        }
        while (!feedback_path.empty() && feedback_path.begin()->first <= now) {
            const auto read = read_rtcp(feedback_path.begin()->second);
            feedback_path.erase(feedback_path.begin());
            ASSERT_TRUE(read);
            (void)apply_twcc_report(send, std::get<Twcc>(*read), now);
        }
        now += 250us;
    }

    ASSERT_TRUE(send.time_zero());
    ASSERT_TRUE(recv.time_start());
    std::size_t received = 0;
    std::size_t lost = 0;
    for (const auto& rec : send.records()) {
        SCOPED_TRACE(rec.seq());
        ASSERT_TRUE(rec.recv_report) << "every packet was reported";
        const auto truth = arrived.find(rec.seq());
        if (truth == arrived.end()) {
            EXPECT_FALSE(rec.recv_report->remote_recv_time);
            ++lost;
            continue;
        }
        ASSERT_TRUE(rec.recv_report->remote_recv_time);
        const auto seen = *rec.recv_report->remote_recv_time - *send.time_zero();
        const auto actual = truth->second - *recv.time_start();
        if (on_grid) {
            EXPECT_EQ(seen, actual);
        } else {
            // Each delta is cut to 250 us, but counted from the rebuilt time,
            // so the error never grows past one unit.
            EXPECT_LT(std::chrono::abs(actual - seen), 250us);
        }
        ++received;
    }
    EXPECT_EQ(received + lost, TwccSendRegister::kCapacity);
    EXPECT_GT(lost, 20u);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, TwccSimulation, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OnTheDeltaGrid" : "OffTheGrid"; });

}  // namespace
}  // namespace pelago::rtcp
