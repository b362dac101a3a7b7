// The retransmission trace: NACKed numbers, their repair by RTX packets,
// the windows, and the bounds a NACK flood meets.

#include "transport/webrtc/rtx_trace.hpp"

#include <gtest/gtest.h>

namespace halvern::transport::webrtc {
namespace {

using namespace std::chrono_literals;
using Entry = std::pair<std::uint16_t, std::uint16_t>;
const base::Instant t0{};

std::vector<std::uint8_t> rtx_for(std::uint16_t seq) {
    return {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0x65, 0x88};
}

TEST(RtxTrace, NacksAreMatchedByTheRetransmissionsThatRepairThem) {
    RtxTrace t;
    const Entry nack[] = {{100, 0b101}};
    trace_nack(t, nack, t0);
    EXPECT_EQ(t.window.nacked, 3u);
    ASSERT_EQ(t.nack_table.size(), 3u);
    EXPECT_TRUE(t.nack_table.contains(103));
    trace_nack(t, nack, t0 + 100ms);
    EXPECT_EQ(t.window.renacked, 3u);
    EXPECT_EQ(t.nack_table[101].times.size(), 2u);
    // The oldest NACK first, then the other, then nothing pending.
    EXPECT_TRUE(trace_rtx_packet(t, rtx_for(101), false, 9000, t0 + 30ms));
    EXPECT_TRUE(trace_rtx_packet(t, rtx_for(101), false, 9000, t0 + 130ms));
    EXPECT_TRUE(trace_rtx_packet(t, rtx_for(101), false, 9090, t0 + 140ms));
    EXPECT_EQ(t.window.rtx, 2u);
    EXPECT_EQ(t.window.spurious, 1u);
    EXPECT_EQ(t.window.rtx_delays_us, (std::vector<std::uint64_t>{30'000, 30'000}));
    EXPECT_EQ(t.window.rtx_rtp, (std::vector<std::uint32_t>{9000}));
    // Blank padding counts nowhere.
    EXPECT_FALSE(trace_rtx_packet(t, {}, false, 1, t0));
    EXPECT_FALSE(trace_rtx_packet(t, rtx_for(100), true, 1, t0));
    EXPECT_EQ(t.window.rtx + t.window.spurious, 3u);
    EXPECT_EQ(rtx_ms_text(t.window.rtx_delays_us), "30.0/30.0");

    // Expiry two whole seconds after the last repetition; the rest unanswered.
    auto w = harvest_rtx(t, t0 + 2099ms);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->unanswered, 0u);
    EXPECT_FALSE(harvest_rtx(t, t0 + 2100ms));  // only unanswered: no report
    EXPECT_TRUE(t.nack_table.empty());
    EXPECT_EQ(t.window.unanswered, 0u);  // reset all the same
}

TEST(RtxTrace, NumbersWrapAndTheRtpListStopsAt64) {
    RtxTrace t;
    const Entry wrap[] = {{65535, 0b1}};
    trace_nack(t, wrap, t0);
    EXPECT_TRUE(t.nack_table.contains(65535));
    EXPECT_TRUE(t.nack_table.contains(0));
    for (std::uint16_t seq = 1; seq <= 80; ++seq) {
        const Entry one[] = {{seq, 0}};
        trace_nack(t, one, t0);
        (void)trace_rtx_packet(t, rtx_for(seq), false, seq * 3000u, t0 + 1ms);
    }
    EXPECT_EQ(t.window.rtx_rtp.size(), 64u);
    EXPECT_EQ(rtx_ms_text({}), "-");
}

TEST(RtxTrace, ANackFloodStaysWithinItsBounds) {
    RtxTrace t;
    // The same number NACKed for ever, and every number there is.
    for (int i = 0; i < 10'000; ++i) {
        const Entry same[] = {{7, 0xFFFF}};
        trace_nack(t, same, t0 + std::chrono::milliseconds(i % 1000));
    }
    EXPECT_EQ(t.nack_table[7].times.size(), kNackTimesPerNumber);
    for (std::uint32_t pid = 0; pid < 65536; pid += 17) {
        const Entry all[] = {{static_cast<std::uint16_t>(pid), 0xFFFF}};
        trace_nack(t, all, t0 + 1s);
    }
    EXPECT_EQ(t.nack_table.size(), kNackNumbers);
    for (const auto& [seq, e] : t.nack_table) EXPECT_LE(e.times.size(), kNackTimesPerNumber);
    EXPECT_GT(t.window.nacked, kNackNumbers);  // counted past the cap, not stored
}

TEST(RtxTrace, FramesAnchorAtTheSmallestOffset) {
    RtxTrace t;
    trace_frame(t, 90, true, 40);
    trace_frame(t, 180, false, 35);
    trace_frame(t, 270, false, 50);
    auto w = harvest_rtx(t, t0);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->frames, 3u);
    EXPECT_EQ(w->rtp_anchor_ms, 35);
    EXPECT_EQ(w->keyframes_rtp, (std::vector<std::uint32_t>{90}));
}

}  // namespace
}  // namespace halvern::transport::webrtc
