#include "media/rtc/send/tests/send_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace pelago::rtc {
namespace {

using namespace std::chrono_literals;
using namespace fixture;

TEST(SendHarness, FeedbackComesBackAsResendKeyframeRequestAndPacerRates) {
    SendHarness h;
    // Rates that only the feedback's rate update can replace.
    const double initial_rate = 123'456;
    h.agent.pacer.leaky()->set_pacing_rate(initial_rate);
    h.agent.pacer.leaky()->set_padding_rate(0);
    const auto frame = keyframe(6000, 3);
    h.write_frame(frame, 90000);
    const SeqNo first = 1000;
    const SeqNo last = h.next_seq - 1;
    ASSERT_GE(last - first, 4u);
    // The link loses the third packet; the viewer asks for it once it sees
    // a later one, and asks for a keyframe.
    const auto missing = static_cast<std::uint16_t>(first + 2);
    h.lose.insert(missing);
    bool asked = false;
    h.on_arrival = [&](const RtpHeader& header) {
        if (!asked && header.ssrc == kMain && header.sequence_number > missing) {
            rtcp::Nack nack;
            nack.sender_ssrc = SendHarness::kViewerSsrc;
            nack.ssrc = kMain;
            nack.reports.push({missing, 0});
            h.viewer.outgoing_rtcp.push_back(nack);
            h.viewer.outgoing_rtcp.push_back(rtcp::Pli{SendHarness::kViewerSsrc, kMain});
            asked = true;
        }
    };
    h.run_until(T0 + 300ms);

    EXPECT_EQ(h.unreadable, 0u);
    ASSERT_EQ(h.lost, (std::vector<std::uint16_t>{missing}));
    // Every other packet arrived as written, in order.
    std::vector<std::uint16_t> media;
    const Arrival* resend = nullptr;
    for (const auto& a : h.arrivals) {
        if (a.header.ssrc == kMain) media.push_back(a.header.sequence_number);
        if (a.header.ssrc == kRtx && !a.header.has_padding) resend = &a;
    }
    EXPECT_EQ(media.size(), last - first);
    EXPECT_TRUE(std::is_sorted(media.begin(), media.end()));

    // The NACK came back as a resend on the RTX SSRC: the lost number, then
    // the lost payload.
    ASSERT_NE(resend, nullptr);
    EXPECT_EQ(resend->header.payload_type, kRtxPt);
    ASSERT_GE(resend->payload.size(), 2u);
    EXPECT_EQ(resend->payload[0] << 8 | resend->payload[1], missing);
    const auto* cached = h.stream().rtx_cache.get(missing);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(resend->payload.begin() + 2, resend->payload.end()), *cached->payload);
    EXPECT_EQ(h.stream().packets_resent, 1u);

    // The PLI became the stream's pending keyframe request.
    EXPECT_EQ(h.stream().plis_received, 1u);
    EXPECT_EQ(h.stream().pending_keyframe, streams::KeyframeRequestKind::Pli);

    // Transport-wide feedback reached the register and reset the pacer's
    // rates from the estimate.
    const auto& records = h.agent.twcc_tx.records();
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) { return r.recv_report.has_value(); }));
    EXPECT_NE(h.agent.pacer.leaky()->configured_rate(), initial_rate);
    EXPECT_DOUBLE_EQ(h.agent.pacer.leaky()->configured_rate(), 1.1 * *h.agent.bwe->current_estimate());
    EXPECT_EQ(h.agent.pacer.leaky()->padding_rate(), 50'000);

    // The sender report reached the viewer's receive side.
    ASSERT_FALSE(h.viewer.rx.sender_infos.empty());
    EXPECT_EQ(h.viewer.rx.sender_infos.front().ssrc, kMain);
    // The mirror holds every RTP packet sent and the RTCP both ways.
    EXPECT_TRUE(std::any_of(h.agent.raw_packets->begin(), h.agent.raw_packets->end(),
                            [](const RawPacket& p) { return std::holds_alternative<RtcpRx>(p); }));
}

TEST(SendHarness, UnpacedMediaLeavesOnePacketPerPacerStep) {
    SendHarness h;
    h.write_frame(keyframe(20'000, 9), 90000);
    const SeqNo count = h.next_seq - 1000;
    h.run_until(T0 + 100ms);
    std::vector<Instant> sent;
    for (const auto& a : h.arrivals) {
        if (a.header.ssrc == kMain) sent.push_back(a.at);
    }
    ASSERT_EQ(sent.size(), count);
    // One a step, a microsecond apart: the whole frame within a millisecond.
    EXPECT_LT(sent.back() - sent.front(), 1ms);
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GT(sent[i], sent[i - 1]);
}

// The sender writes twice what the link carries: the queue on the link grows,
// the delay detector calls it overuse, and from the feedback that says so
// the pacer pads no more; the padding comes back once the detector does.
TEST(SendHarness, NoPaddingWhileTheDelayDetectorReportsOveruse) {
    SendHarness h;
    h.link_bps = 600'000;
    std::uint32_t overuse_steps = 0;
    std::uint32_t padded_steps = 0;
    std::uint32_t rtp_time = 90000;
    for (int frame = 0; frame < 90; ++frame) {
        h.write_frame(keyframe(5000, static_cast<std::uint8_t>(frame)), rtp_time);
        rtp_time += 3000;
        const Instant frame_end = h.now + 33ms;
        while (h.now < frame_end) {
            h.run_until(std::min(frame_end, h.now + 5ms));
            const bool overuse = h.agent.bwe->verdict() == bwe::BandwidthUsage::Overuse;
            const double padding = h.agent.pacer.leaky()->padding_rate();
            if (overuse) {
                ++overuse_steps;
                EXPECT_EQ(padding, 0) << "padding while the detector reports overuse";
            } else if (padding > 0) {
                ++padded_steps;
            }
        }
    }
    EXPECT_GT(overuse_steps, 0u) << "the link's queue was never called overuse";
    EXPECT_GT(padded_steps, 0u);
}

}  // namespace
}  // namespace pelago::rtc
