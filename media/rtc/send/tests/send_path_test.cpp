#include "media/rtc/send/send_path.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/rtc/send/rtcp_io.hpp"
#include "media/rtc/send/tests/session_fixture.hpp"
#include "media/rtp/header.hpp"

namespace pelago::rtc {
namespace {

using namespace std::chrono_literals;
using namespace fixture;

// The timer duties the send path relies on: stamping, then the pacer step.
void timer_step(SessionState& st, Instant now) {
    for (auto& [ssrc, s] : st.streams_tx) streams::stamp_queue(s, now);
    auto v = st.view();
    pacer_timer_step(v, now);
}

struct Received {
    RtpHeader header;
    std::vector<std::uint8_t> payload;
};

// What the viewer reads of a datagram: the header and the decrypted payload.
Received open(SessionState& peer, const std::vector<std::uint8_t>& datagram, const ExtensionMap& map) {
    auto header = parse_rtp_header(datagram, map);
    EXPECT_TRUE(header);
    if (!header) return {};
    auto plain = srtp::unprotect_rtp(T0, &*peer.srtp_rx, datagram, header->header_len, header->sequence_number);
    EXPECT_TRUE(plain);
    if (!plain) return {};
    return {*header, std::vector<std::uint8_t>(plain->begin(), plain->end())};
}

TEST(PollPacket, MediaGoesOutWrittenNumberedAndProtected) {
    SessionState a;
    SessionState viewer(true, srtp::SrtpProfile::Aes128CmSha1_80, srtp::KeyingHalf::Server);
    auto& s = a.add_stream();
    for (SeqNo n = 10; n < 13; ++n) streams::write_rtp(s, media_packet(n, 300, n == 12), T0);
    timer_step(a, T0);

    auto v = a.view();
    std::vector<Received> got;
    for (int step = 0; step < 3; ++step) {
        const Instant now = T0 + step * 1us;
        if (step > 0) timer_step(a, now);
        auto d = poll_packet(v, now);
        ASSERT_TRUE(d) << step;
        // One packet per pacer step.
        EXPECT_FALSE(poll_packet(v, now));
        got.push_back(open(viewer, *d, a.medias.list[0].exts));
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& h = got[i].header;
        EXPECT_EQ(h.ssrc, kMain);
        EXPECT_EQ(h.sequence_number, 10 + i);
        EXPECT_EQ(h.payload_type, kVideoPt);
        EXPECT_EQ(h.marker, i == 2);
        EXPECT_EQ(h.ext_vals.mid, Mid::from_str("v"));
        EXPECT_EQ(h.ext_vals.transport_cc, i);
        EXPECT_TRUE(h.ext_vals.abs_send_time);
        EXPECT_EQ(got[i].payload, std::vector<std::uint8_t>(300, static_cast<std::uint8_t>(10 + i)));
    }
    EXPECT_EQ(a.twcc_next_seq, 3u);
    ASSERT_EQ(a.twcc_tx.records().size(), 3u);
    EXPECT_EQ(a.twcc_tx.records()[2].size, 300u);
    EXPECT_EQ(a.media_bytes_sent, 900u);
    EXPECT_TRUE(s.rtx_cache.get(12));
}

TEST(PollPacket, WithoutAnEstimatorEveryStampedPacketGoesAtOnce) {
    SessionState a(false);
    EXPECT_TRUE(a.pacer.is_null());
    auto& s = a.add_stream();
    for (SeqNo n = 1; n <= 3; ++n) streams::write_rtp(s, media_packet(n), T0);
    timer_step(a, T0);
    auto v = a.view();
    int sent = 0;
    while (poll_packet(v, T0)) ++sent;
    EXPECT_EQ(sent, 3);
    // The pass-through pacer asks for a step at once after it served.
    EXPECT_EQ(a.pacer.poll_timeout(), T0);
    update_pacer_rates(v);
    EXPECT_TRUE(a.pacer.is_null());
}

TEST(PollPacket, RtcpGoesFirstAndAloneWhenTheMediaPathIsOff) {
    for (bool off : {false, true}) {
        SCOPED_TRACE(off);
        SessionState a;
        a.settings.media_path_off = off;
        auto& s = a.add_stream();
        streams::write_rtp(s, media_packet(1), T0);
        timer_step(a, T0);
        a.outgoing_rtcp.push_back(rtcp::Pli{kMain, 5});
        auto v = a.view();
        auto first = poll_packet(v, T0);
        ASSERT_TRUE(first);
        // RTCP version 2, type 206.
        EXPECT_EQ((*first)[1], 206);
        EXPECT_EQ(poll_packet(v, T0).has_value(), !off);
    }
}

TEST(PollPacket, NothingWithoutTimeContextStreamOrMedia) {
    halvern::log::ScopedCapture logs;
    SessionState a;
    auto& s = a.add_stream();
    streams::write_rtp(s, media_packet(1), T0);
    timer_step(a, T0);
    auto v = a.view();
    EXPECT_FALSE(poll_packet(v, already_happened()));

    auto tx = std::move(a.srtp_tx);
    a.srtp_tx.reset();
    EXPECT_FALSE(poll_packet(v, T0));
    a.srtp_tx = std::move(tx);

    // A stream whose media is gone.
    a.medias.list.clear();
    EXPECT_FALSE(poll_packet(v, T0));
    EXPECT_EQ(logs->count("Pacer pointed to mid v which has no media"), 1u);
}

TEST(PollPacket, OversizedPacketIsDroppedAndTheNextGoes) {
    halvern::log::ScopedCapture logs;
    SessionState a;
    auto& s = a.add_stream();
    streams::write_rtp(s, media_packet(1, 1990), T0);
    streams::write_rtp(s, media_packet(2, 500), T0);
    timer_step(a, T0);
    auto v = a.view();
    EXPECT_FALSE(poll_packet(v, T0));
    EXPECT_EQ(s.send_queue.size(), 1u);
    EXPECT_FALSE(s.rtx_cache.get(1));
    EXPECT_EQ(s.packets_sent, 0u);
    EXPECT_EQ(logs->containing("does not fit the send buffer").size(), 1u);
    // No transport-wide number was spent on it.
    EXPECT_EQ(a.twcc_next_seq, 0u);
    timer_step(a, T0 + 1us);
    auto d = poll_packet(v, T0 + 1us);
    ASSERT_TRUE(d);
    EXPECT_EQ(a.twcc_next_seq, 1u);
}

TEST(PollPacket, DatagramAboveTheMtuIsSentWithAWarning) {
    halvern::log::ScopedCapture logs;
    SessionState a;
    auto& s = a.add_stream();
    streams::write_rtp(s, media_packet(1, 1250), T0);
    timer_step(a, T0);
    auto v = a.view();
    auto d = poll_packet(v, T0);
    ASSERT_TRUE(d);
    ASSERT_GT(d->size(), 1200u);
    EXPECT_EQ(logs->count("RTP above MTU 1200: " + std::to_string(d->size())), 1u);
    a.settings.warn_above_mtu = false;
    streams::write_rtp(s, media_packet(2, 1250), T0);
    timer_step(a, T0 + 1us);
    ASSERT_TRUE(poll_packet(v, T0 + 1us));
    EXPECT_EQ(logs->containing("RTP above MTU").size(), 1u);
}

TEST(SendSettings, MtuTheBufferCannotCarryIsRefused) {
    struct Row {
        std::size_t mtu;
        bool ok;
    };
    for (Row row : {Row{1200, true}, Row{2000, true}, Row{2001, false}, Row{40, false}}) {
        SendSettings s;
        s.mtu = row.mtu;
        EXPECT_EQ(check_send_settings(s).has_value(), row.ok) << row.mtu;
    }
}

TEST(PollPacket, ProbePaddingGoesOnSsrcZeroOnlyWithTransportWideNumbers) {
    SessionState a;
    a.probe.active = true;
    a.probe.bound = std::pair{Mid::from_str("v"), kVideoPt};
    a.probe.stream.pt_for_padding = kVideoPt;
    a.pacer.leaky()->set_padding_rate(50'000);
    a.pacer.leaky()->set_pacing_rate(1'000'000);
    auto v = a.view();
    // The pacer names the probe queue and owes it 5 ms of padding.
    timer_step(a, T0);
    EXPECT_EQ(a.probe.stream.padding, 31u);
    auto d = poll_packet(v, T0);
    ASSERT_TRUE(d);
    auto h = parse_rtp_header(*d, a.medias.list[0].exts);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ssrc, 0u);
    EXPECT_TRUE(h->has_padding);
    EXPECT_EQ(a.media_bytes_sent, 0u);
    ASSERT_EQ(a.twcc_tx.records().size(), 1u);

    a.medias.list[0].exts = ExtensionMap::empty();
    a.probe.stream.padding = 100;
    timer_step(a, T0 + 40ms);
    EXPECT_FALSE(poll_packet(v, T0 + 40ms));
}

TEST(CollectQueueStates, ProbeStreamPadsOnlyWhenNoMediaStreamCan) {
    SessionState a;
    auto& s = a.add_stream();
    a.probe.active = true;
    a.probe.bound = std::pair{Mid::from_str("v"), kVideoPt};
    auto v = a.view();
    // Without a padding payload type the media stream cannot pad.
    auto states = collect_queue_states(v, T0);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_FALSE(states[0].use_for_padding);
    EXPECT_EQ(states[1].id, pacer::probe_queue_id());
    EXPECT_TRUE(states[1].use_for_padding);

    s.pt_for_padding = kVideoPt;
    states = collect_queue_states(v, T0);
    EXPECT_TRUE(states[0].use_for_padding);
    EXPECT_FALSE(states[1].use_for_padding);

    // Off the bound (mid, PT), the media must qualify by itself.
    a.probe.bound = std::pair{Mid::from_str("v"), Pt{100}};
    a.medias.list[0].dir = sdp::Direction::RecvOnly;
    states = collect_queue_states(v, T0);
    EXPECT_FALSE(states[0].use_for_padding);
    EXPECT_TRUE(states[1].use_for_padding);
}

TEST(UpdatePacerRates, PaddingWhileAMediaSendsAndPacingAboveTheEstimate) {
    struct Row {
        const char* name;
        sdp::Direction dir;
        bool stream;
        double padding;
    };
    const Row rows[] = {
        {"sending media with a stream", sdp::Direction::SendRecv, true, 50'000},
        {"receive-only media", sdp::Direction::RecvOnly, true, 0},
        {"no send stream", sdp::Direction::SendOnly, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionState a;
        a.medias.list[0].dir = row.dir;
        if (row.stream) a.add_stream();
        auto v = a.view();
        update_pacer_rates(v);
        const double estimate = *a.bwe->current_estimate();
        EXPECT_EQ(a.pacer.leaky()->padding_rate(), row.padding);
        EXPECT_DOUBLE_EQ(a.pacer.leaky()->configured_rate(), std::max(1.1 * estimate, row.padding));
    }
    // The pass-through pacer and a session without an estimator are left alone.
    SessionState plain(false);
    auto v = plain.view();
    update_pacer_rates(v);
    EXPECT_TRUE(plain.pacer.is_null());
}

TEST(NextStreamTimeout, EarliestOfReportsUnstampedPacketsAndPacer) {
    SessionState a;
    // A fresh estimator wants its first step at once: left out here.
    a.bwe.reset();
    auto& s = a.add_stream();
    s.last_sr = T0;
    auto v = a.view();
    auto t = next_stream_timeout(v, T0, std::nullopt);
    ASSERT_TRUE(t);
    EXPECT_LE(t->at, T0 + 1s);

    streams::write_rtp(s, media_packet(1), T0);
    t = next_stream_timeout(v, T0 + 5ms, std::nullopt);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->at, T0 + 5ms);
    EXPECT_EQ(t->reason, TimeoutReason::Unstamped);

    // A receive-side deadline earlier than all of them wins.
    streams::stamp_queue(s, T0 + 5ms);
    t = next_stream_timeout(v, T0 + 5ms, StreamTimeout{T0 + 6ms, TimeoutReason::ReceiveSide});
    EXPECT_EQ(t->reason, TimeoutReason::ReceiveSide);

    a.settings.media_path_off = true;
    EXPECT_FALSE(next_stream_timeout(v, T0, std::nullopt));
    a.outgoing_rtcp.push_back(rtcp::Pli{});
    EXPECT_EQ(next_stream_timeout(v, T0, std::nullopt)->at, T0);
}

TEST(PollHelpers, StatsAndChannelTimeouts) {
    EXPECT_FALSE(stats_due(std::nullopt, 1s));
    EXPECT_EQ(stats_due(T0, 1s), T0 + 1s);
    EXPECT_FALSE(channel_next_timeout(true, T0, true, T0));
    EXPECT_EQ(channel_next_timeout(false, T0 + 1s, true, T0), T0 + 500ms);
    EXPECT_EQ(channel_next_timeout(false, T0 + 100ms, true, T0), T0 + 100ms);
    EXPECT_FALSE(channel_next_timeout(false, std::nullopt, false, T0));

    SessionState a;
    a.outgoing_rtcp.push_back(rtcp::Pli{});
    a.incoming_rtcp.push_back(rtcp::Pli{});
    auto v = a.view();
    clear_feedback_queues(v);
    EXPECT_TRUE(a.outgoing_rtcp.empty());
    EXPECT_TRUE(a.incoming_rtcp.empty());
}

}  // namespace
}  // namespace pelago::rtc
