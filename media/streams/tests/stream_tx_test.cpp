#include "media/streams/stream_tx.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "base/log/capture_sink.hpp"
#include "base/random.hpp"
#include "media/streams/tests/packets.hpp"

namespace pelago::streams {
namespace {

using namespace std::chrono_literals;

using fixture::T0;

constexpr Pt kVp = 96;
constexpr Pt kRtxPt = 97;
constexpr Ssrc kMain = 1111;
constexpr Ssrc kRtx = 2222;

std::vector<PayloadParams> h264_params() {
    PayloadParams p;
    p.pt = kVp;
    p.resend = kRtxPt;
    p.spec.codec = Codec::H264;
    p.spec.clock_rate = 90000;
    return {p};
}

RtpPacket media(SeqNo n, std::size_t len = 100, Pt pt = kVp) {
    RtpPacket p = fixture::packet(n, len);
    p.header.payload_type = pt;
    p.header.timestamp = static_cast<std::uint32_t>(n * 3000);
    return p;
}

StreamTx stream(std::optional<Ssrc> rtx = kRtx, Ssrc ssrc = kMain) {
    halvern::base::SeededRandom random(7);
    return new_stream_tx(ssrc, rtx, Mid::from_str("v"), std::nullopt, StreamTxSettings{}, random);
}

// Sends every stamped packet of `s` at `now`, as the send path does.
void send_all(StreamTx& s, Instant now, const std::vector<PayloadParams>& params) {
    while (auto p = poll_packet(s, now, params)) {
        if (p->kind != TxPacket::Kind::Regular) break;
        on_sent(s, *p, now);
    }
}

// Writes and sends media packets 1 to `count` of `len` bytes at T0.
void send_media(StreamTx& s, SeqNo count, std::size_t len, const std::vector<PayloadParams>& params) {
    for (SeqNo n = 1; n <= count; ++n) write_rtp(s, media(n, len), T0);
    stamp_queue(s, T0);
    send_all(s, T0, params);
}

TEST(StreamTx, CreationDrawsSequenceNumbersInRange) {
    halvern::log::ScopedCapture logs;
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        halvern::base::SeededRandom random(seed);
        auto s = new_stream_tx(kMain, kRtx, Mid::from_str("v"), std::nullopt, {}, random);
        EXPECT_GE(s.seq_no_rtx, 1u);
        EXPECT_LE(s.seq_no_rtx, 32767u);
        EXPECT_GE(s.seq_no_probe, 1u);
        EXPECT_LE(s.seq_no_probe, 32767u);
        EXPECT_EQ(s.rtx_ratio_cap, 0.15f);
    }
    EXPECT_EQ(logs->find("pelago::streams::send", "Create StreamTx for SSRC: 1111").size(), 50u);
}

TEST(StreamTx, FirstPacketWithRolloverWarnsOnce) {
    struct Row {
        SeqNo first;
        std::size_t warnings;
    };
    for (Row row : {Row{70000, 1}, Row{65535, 0}}) {
        halvern::log::ScopedCapture logs;
        auto s = stream();
        write_rtp(s, media(row.first), T0);
        write_rtp(s, media(row.first + 70000), T0);
        EXPECT_EQ(logs->count("First SeqNo has non-zero ROC (1), which needs out-of-band signalling to remote peer"),
                  row.warnings)
            << row.first;
        EXPECT_EQ(logs->containing("First SeqNo").size(), row.warnings);
    }
}

TEST(StreamTx, UnstampedHeadIsNotReleasedButPaddingMayGo) {
    auto s = stream();
    s.pt_for_padding = kVp;
    write_rtp(s, media(1), T0);
    add_padding(s, 50);
    auto p = poll_packet(s, T0, h264_params());
    ASSERT_TRUE(p);
    // Blank padding of 50 bytes on the RTX SSRC; the writer rounds it.
    EXPECT_EQ(p->kind, TxPacket::Kind::Blank);
    EXPECT_EQ(p->padding, 50u);
    EXPECT_EQ(p->header.ssrc, kRtx);
    EXPECT_EQ(p->header.payload_type, kRtxPt);
    EXPECT_EQ(s.padding, 0u);
    stamp_queue(s, T0);
    p = poll_packet(s, T0, h264_params());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, TxPacket::Kind::Regular);
    EXPECT_EQ(p->header.ssrc, kMain);
}

TEST(StreamTx, RegularPacketIsCachedOnlyWhenResendable) {
    struct Row {
        const char* name;
        bool with_rtx_pt;
        Pt sent_pt;
        bool cache_on;
        bool cached;
        // The payload type spurious padding would go under, from a packet
        // that may be resent.
        bool padding_pt;
    };
    const Row rows[] = {
        {"rtx payload type", true, kVp, true, true, true},
        {"no rtx payload type", false, kVp, true, false, false},
        {"sent under the RED payload type", true, 98, true, false, false},
        {"resends turned off", true, kVp, false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto params = h264_params();
        params[0].red = 98;
        if (!row.with_rtx_pt) params[0].resend.reset();
        auto s = stream();
        if (!row.cache_on) s.rtx_cache = RtxCache(Duration{});
        write_rtp(s, media(5, 100, row.sent_pt), T0);
        stamp_queue(s, T0);
        auto p = poll_packet(s, T0, params);
        ASSERT_TRUE(p);
        on_sent(s, *p, T0);
        EXPECT_EQ(s.rtx_cache.get(5) != nullptr, row.cached);
        EXPECT_EQ(s.pt_for_padding.has_value(), row.padding_pt);
        EXPECT_EQ(s.last_media_seq_no, 5u);
        EXPECT_EQ(s.clock_rate, 90000u);
        EXPECT_EQ(s.packets_sent, 1u);
        EXPECT_EQ(s.bytes_sent, 100u);
        EXPECT_TRUE(s.send_queue.empty());
        // Besides the polled packet only the cache may hold the payload: a
        // packet not kept lets it go once sent, so its frame's payloads can
        // be reused.
        EXPECT_EQ(p->payload.use_count(), row.cached ? 2 : 1);
    }
}

TEST(StreamTx, UnknownPayloadTypeIsDroppedWithAWarning) {
    halvern::log::ScopedCapture logs;
    auto s = stream();
    s.pt_for_padding = kVp;
    add_padding(s, 100);
    write_rtp(s, media(1, 100, 111), T0);
    stamp_queue(s, T0);
    // Nothing goes out in this call, not even the owed padding.
    EXPECT_FALSE(poll_packet(s, T0, h264_params()));
    EXPECT_TRUE(s.send_queue.empty());
    EXPECT_EQ(logs->find("pelago::session", "Media is missing PT (111) used in RTP packet").size(), 1u);
    EXPECT_EQ(s.packets_sent, 0u);
}

TEST(StreamTx, NackQueuesCachedNumbersAndResendsOnRtx) {
    auto s = stream();
    const auto params = h264_params();
    // Enough media before them that three resends stay under the RTX share
    // cap.
    for (SeqNo n = 80; n <= 103; ++n) write_rtp(s, media(n), T0);
    stamp_queue(s, T0);
    send_all(s, T0, params);
    // 100 with mask 0x0005 asks for 100, 101 and 103; 102 is not asked for.
    rtcp::Nack nack;
    nack.ssrc = kMain;
    nack.reports.push({100, 0x0005});
    // 120 was never sent: ignored.
    nack.reports.push({120, 0});
    handle_nack(s, nack, T0 + 10ms);
    EXPECT_EQ(s.nacks_received, 1u);
    ASSERT_EQ(s.resends.size(), 3u);

    const SeqNo first_rtx = s.seq_no_rtx;
    std::vector<std::uint16_t> resent;
    while (auto p = poll_packet(s, T0 + 10ms, params)) {
        ASSERT_EQ(p->kind, TxPacket::Kind::Resend);
        EXPECT_EQ(p->header.ssrc, kRtx);
        EXPECT_EQ(p->header.payload_type, kRtxPt);
        EXPECT_EQ(p->seq_no, first_rtx + resent.size());
        resent.push_back(*p->resent_seq);
        on_sent(s, *p, T0 + 10ms);
    }
    EXPECT_EQ(resent, (std::vector<std::uint16_t>{100, 101, 103}));
    EXPECT_EQ(s.packets_resent, 3u);
    EXPECT_EQ(s.bytes_resent, 300u);
    EXPECT_EQ(s.packets_sent, 27u);
}

TEST(StreamTx, NackForAnEvictedPacketQueuesNothing) {
    auto s = stream();
    const auto params = h264_params();
    write_rtp(s, media(1), T0);
    stamp_queue(s, T0);
    send_all(s, T0, params);
    // A later insertion 3 s on evicts packet 1.
    write_rtp(s, media(2), T0 + 3001ms);
    stamp_queue(s, T0 + 3001ms);
    send_all(s, T0 + 3001ms, params);
    rtcp::Nack nack;
    nack.reports.push({1, 0});
    handle_nack(s, nack, T0 + 3001ms);
    EXPECT_TRUE(s.resends.empty());
    EXPECT_EQ(s.nacks_received, 1u);
}

// A NACK for packets sent but aged out of the cache: nothing to resend, so
// a keyframe is asked for, once for all losses up to the last packet sent
// then; a NACK for a packet kept, or never sent, asks nothing.
TEST(StreamTx, NackForPacketsNoLongerKeptAsksForAKeyframeOncePerLoss) {
    halvern::log::ScopedCapture logs(halvern::log::Level::Debug);
    auto s = stream();
    const auto params = h264_params();
    const auto send = [&](SeqNo n, Instant at) {
        write_rtp(s, media(n), at);
        stamp_queue(s, at);
        send_all(s, at, params);
    };
    const auto nack_for = [&](std::vector<std::uint16_t> ids, Instant at) {
        rtcp::Nack nack;
        nack.ssrc = kMain;
        for (auto id : ids) nack.reports.push({id, 0});
        handle_nack(s, nack, at);
        return std::exchange(s.pending_keyframe, std::nullopt);
    };
    for (SeqNo n = 1; n <= 3; ++n) send(n, T0);
    send(4, T0 + 3001ms);  // evicts 1 to 3
    send(5, T0 + 3002ms);

    EXPECT_EQ(nack_for({4, 9}, T0 + 3003ms), std::nullopt);  // kept (resent), and never sent
    EXPECT_EQ(s.resends.size(), 1u);
    s.resends.clear();
    EXPECT_EQ(nack_for({1, 2}, T0 + 3003ms), KeyframeRequestKind::Pli);
    EXPECT_EQ(s.nacked_gone, 2u);
    EXPECT_EQ(s.gone_asked_upto, SeqNo{5});
    EXPECT_EQ(logs->containing("NACK for packets sent but no longer kept for a resend").size(), 1u);
    // The viewer asks again for what the keyframe asked for will mend.
    EXPECT_EQ(nack_for({3, 2}, T0 + 3050ms), std::nullopt);
    // A later loss that ages out asks again; a FIR pending stays one.
    send(6, T0 + 3100ms);
    send(7, T0 + 6200ms);  // evicts 4 to 6
    EXPECT_EQ(nack_for({5}, T0 + 6201ms), std::nullopt);
    s.pending_keyframe = KeyframeRequestKind::Fir;
    EXPECT_EQ(nack_for({6}, T0 + 6201ms), KeyframeRequestKind::Fir);
    EXPECT_EQ(s.gone_asked_upto, SeqNo{7});
    EXPECT_EQ(s.nacked_gone, 3u);
    EXPECT_EQ(s.nacks_received, 5u);

    // A stream without a retransmission stream never kept anything: its
    // NACKs ask for nothing here.
    auto plain = stream(std::nullopt);
    std::vector<PayloadParams> no_rtx = params;
    no_rtx[0].resend.reset();
    write_rtp(plain, media(1), T0);
    stamp_queue(plain, T0);
    send_all(plain, T0, no_rtx);
    rtcp::Nack nack;
    nack.ssrc = kMain;
    nack.reports.push({1, 0});
    handle_nack(plain, nack, T0 + 4s);
    EXPECT_EQ(plain.pending_keyframe, std::nullopt);
}

TEST(StreamTx, RtxShareAboveCapDiscardsResends) {
    auto s = stream();
    const auto params = h264_params();
    // 840 media bytes and 160 resent bytes: a share of 16% > 15%.
    write_rtp(s, media(1, 680), T0);
    write_rtp(s, media(2, 160), T0);
    stamp_queue(s, T0);
    send_all(s, T0, params);
    rtcp::Nack nack;
    nack.reports.push({2, 0});
    handle_nack(s, nack, T0);
    auto p = poll_packet(s, T0 + 1ms, params);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->kind, TxPacket::Kind::Resend);
    on_sent(s, *p, T0 + 1ms);
    EXPECT_EQ(s.rtx_window.sum(), 160u);

    handle_nack(s, nack, T0 + 60ms);
    write_rtp(s, media(3, 100), T0 + 60ms);
    stamp_queue(s, T0 + 60ms);
    // The share is recomputed (60 ms on): 160 / (160 + 840), so the resend
    // goes and the media packet is sent instead.
    p = poll_packet(s, T0 + 60ms, params);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, TxPacket::Kind::Regular);
    EXPECT_TRUE(s.resends.empty());
    EXPECT_FLOAT_EQ(s.rtx_ratio, 0.16f);
}

// A NACK burst, as a congested path makes it, all asked for at once: the
// share holds at the cap within the burst, not only at the next reading.
TEST(StreamTx, ANackBurstStopsAtTheRtxShareCap) {
    auto s = stream();
    const auto params = h264_params();
    send_media(s, 10, 100, params);
    rtcp::Nack nack;
    nack.reports.push({1, 0x01FF});  // 1 to 10
    handle_nack(s, nack, T0 + 5ms);
    ASSERT_EQ(s.resends.size(), 10u);

    std::uint32_t resent = 0;
    while (auto p = poll_packet(s, T0 + 5ms, params)) {
        ASSERT_EQ(p->kind, TxPacket::Kind::Resend);
        on_sent(s, *p, T0 + 5ms);
        ++resent;
    }
    // 100 / 1100 is under the cap, 200 / 1200 over it: two resends go, the
    // other eight are dropped.
    EXPECT_EQ(resent, 2u);
    EXPECT_TRUE(s.resends.empty());
    EXPECT_EQ(s.rtx_window.sum(), 200u);
}

// Resends dropped over the share cap never reach the viewer: like packets
// no longer kept, they ask for a keyframe, marked as the stream's own
// request, once for every loss up to the last packet sent then. Asked for
// again, the same numbers ask nothing more.
TEST(StreamTx, ResendsDiscardedOverTheCapAskForAKeyframeOnce) {
    halvern::log::ScopedCapture logs(halvern::log::Level::Debug);
    auto s = stream();
    const auto params = h264_params();
    send_media(s, 10, 100, params);
    rtcp::Nack nack;
    nack.reports.push({1, 0x01FF});  // 1 to 10
    const auto ask = [&](Instant at) {
        handle_nack(s, nack, at);
        while (auto p = poll_packet(s, at, params)) on_sent(s, *p, at);
    };
    ask(T0 + 5ms);
    EXPECT_EQ(s.pending_keyframe, KeyframeRequestKind::Pli);
    EXPECT_EQ(s.keyframe_for_loss, T0 + 5ms);
    EXPECT_EQ(s.gone_asked_upto, SeqNo{10});
    EXPECT_EQ(logs->containing("resends over the share cap discarded").size(), 1u);
    s.pending_keyframe.reset();
    s.keyframe_for_loss.reset();
    ask(T0 + 10ms);
    EXPECT_EQ(s.pending_keyframe, std::nullopt);
    EXPECT_TRUE(s.resends.empty());
}

// Once a keyframe has been written, the viewer starts again from it:
// numbers before it are not resent, and asked for after they aged out of
// the store they ask for no keyframe. Numbers from the keyframe on are
// resent as before.
TEST(StreamTx, NothingBeforeTheLatestKeyframeIsResent) {
    auto s = stream();
    const auto params = h264_params();
    send_media(s, 10, 1000, params);
    s.keyframe_from = 6;
    rtcp::Nack nack;
    nack.reports.push({2, 0b1010'0000});  // 2, 8 and 10
    handle_nack(s, nack, T0 + 5ms);
    std::vector<std::uint16_t> resent;
    while (auto p = poll_packet(s, T0 + 5ms, params)) {
        ASSERT_EQ(p->kind, TxPacket::Kind::Resend);
        ASSERT_TRUE(p->resent_seq);
        resent.push_back(*p->resent_seq);
        on_sent(s, *p, T0 + 5ms);
    }
    EXPECT_EQ(resent, (std::vector<std::uint16_t>{8, 10}));

    write_rtp(s, media(11, 1000), T0 + 3001ms);  // evicts 1 to 10
    stamp_queue(s, T0 + 3001ms);
    send_all(s, T0 + 3001ms, params);
    rtcp::Nack old;
    old.reports.push({3, 0});
    handle_nack(s, old, T0 + 3002ms);
    EXPECT_EQ(s.pending_keyframe, std::nullopt);
    EXPECT_EQ(s.nacked_gone, 0u);
    rtcp::Nack since;
    since.reports.push({7, 0});
    handle_nack(s, since, T0 + 3002ms);
    EXPECT_EQ(s.pending_keyframe, KeyframeRequestKind::Pli);
    EXPECT_EQ(s.nacked_gone, 1u);
}

TEST(StreamTx, ByteWindowsHoldOnlyTheLastSecond) {
    auto s = stream();
    const auto params = h264_params();
    // Ten seconds at 1000 packets a second and never a resend.
    for (SeqNo n = 1; n <= 10'000; ++n) {
        const Instant now = T0 + std::chrono::milliseconds(n);
        write_rtp(s, media(n, 10), now);
        stamp_queue(s, now);
        send_all(s, now, params);
    }
    EXPECT_LE(s.media_window.size(), 1001u);
    EXPECT_EQ(s.media_window.sum(), 10u * s.media_window.size());
    EXPECT_EQ(s.packets_sent, 10'000u);
}

TEST(StreamTx, PaddingSizes) {
    struct Row {
        const char* name;
        Ssrc ssrc;
        std::optional<Ssrc> rtx;
        std::uint64_t owed;
        std::size_t size;
        std::uint64_t left;
    };
    const Row rows[] = {
        {"probe stream rounds up to 16", 0, std::nullopt, 17, 32, 0},
        {"probe stream caps at 240", 0, std::nullopt, 1000, 240, 760},
        {"rtx stream keeps the wanted size", kMain, kRtx, 50, 50, 0},
        {"rtx stream at least 16", kMain, kRtx, 3, 16, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto s = stream(row.rtx, row.ssrc);
        s.pt_for_padding = kVp;
        const SeqNo probe_seq = s.seq_no_probe;
        const SeqNo rtx_seq = s.seq_no_rtx;
        add_padding(s, row.owed);
        auto p = poll_packet(s, T0, h264_params());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->kind, TxPacket::Kind::Blank);
        EXPECT_EQ(p->padding, row.size);
        EXPECT_EQ(s.padding, row.left);
        if (row.ssrc == 0) {
            EXPECT_EQ(p->header.ssrc, 0u);
            EXPECT_EQ(p->seq_no, probe_seq);
            EXPECT_EQ(p->header.payload_type, kVp);
        } else {
            EXPECT_EQ(p->header.ssrc, kRtx);
            EXPECT_EQ(p->seq_no, rtx_seq);
        }
        on_sent(s, *p, T0);
        EXPECT_EQ(s.packets_sent, 0u);
        EXPECT_EQ(s.bytes_sent, 0u);
    }
}

TEST(StreamTx, PaddingOnAStreamThatCannotCarryItIsDropped) {
    auto no_rtx = stream(std::nullopt);
    no_rtx.pt_for_padding = kVp;
    add_padding(no_rtx, 500);
    EXPECT_EQ(no_rtx.padding, 0u);
    // Owed padding without a padding payload type is cleared at the poll.
    auto s = stream();
    s.padding = 500;
    EXPECT_FALSE(poll_packet(s, T0, h264_params()));
    EXPECT_EQ(s.padding, 0u);
}

TEST(StreamTx, SpuriousPaddingSendsACachedPacketShorterThanTheMaxSize) {
    struct Row {
        const char* name;
        std::size_t size_limit;
        std::uint64_t owed;
        std::vector<std::size_t> cached_sizes;
        std::optional<std::size_t> sent;  // payload length, or blank
    };
    const Row rows[] = {
        // max size = min(1000, 1120) = 1000
        {"largest below max", 1200, 500, {300, 999, 1000, 1100}, 999},
        {"owed 50 is blank", 1200, 50, {30}, std::nullopt},
        {"max size below 25 is blank", 100, 500, {10}, std::nullopt},
        // A limit far beyond the buckets starts at the last one.
        {"huge limit", 10000, 5000, {1990}, 1990},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        halvern::base::SeededRandom random(1);
        StreamTxSettings settings;
        settings.packet_size_limit = row.size_limit;
        auto s = new_stream_tx(kMain, kRtx, Mid::from_str("v"), std::nullopt, settings, random);
        SeqNo n = 1;
        for (auto len : row.cached_sizes) write_rtp(s, media(n++, len), T0);
        stamp_queue(s, T0);
        send_all(s, T0, h264_params());
        add_padding(s, row.owed);
        auto p = poll_packet(s, T0, h264_params());
        ASSERT_TRUE(p);
        if (row.sent) {
            EXPECT_EQ(p->kind, TxPacket::Kind::Spurious);
            EXPECT_EQ(p->payload->size(), *row.sent);
            EXPECT_EQ(p->header.ssrc, kRtx);
            EXPECT_EQ(s.padding, row.owed > *row.sent ? row.owed - *row.sent : 0);
        } else {
            EXPECT_EQ(p->kind, TxPacket::Kind::Blank);
        }
    }
}

TEST(StreamTx, SenderReportCarriesCountsRtpTimeAndCname) {
    auto s = stream();
    s.cname = "me";
    s.kind = StreamKind::Video;
    const auto params = h264_params();
    auto p1 = media(1, 100);
    p1.header.timestamp = 90000;
    write_rtp(s, std::move(p1), T0);
    stamp_queue(s, T0);
    send_all(s, T0, params);

    const BeginningOfTime base{already_happened(), SystemTime{std::chrono::seconds(1'700'000'000)}};
    EXPECT_TRUE(sender_report_due(s, T0, 5s, 1s));
    std::deque<rtcp::Rtcp> out;
    create_sender_report(s, T0 + 500ms, base, out);
    ASSERT_EQ(out.size(), 2u);
    const auto& sr = std::get<rtcp::SenderReport>(out[0]);
    EXPECT_EQ(sr.sender_info.ssrc, kMain);
    EXPECT_EQ(sr.sender_info.sender_packet_count, 1u);
    EXPECT_EQ(sr.sender_info.sender_octet_count, 100u);
    // Half a second after the packet's capture at 90 kHz.
    EXPECT_EQ(sr.sender_info.rtp_time, MediaTime(90000 + 45000, 90000));
    EXPECT_TRUE(sr.reports.empty());
    const auto& sdes = std::get<rtcp::Descriptions>(out[1]);
    ASSERT_EQ(sdes.reports->size(), 1u);
    EXPECT_EQ((*sdes.reports)[0].values[0].value, "me");

    EXPECT_FALSE(sender_report_due(s, T0 + 1499ms, 5s, 1s));
    EXPECT_TRUE(sender_report_due(s, T0 + 1500ms, 5s, 1s));
}

TEST(StreamTx, SenderReportRtpTimeEdges) {
    auto s = stream();
    // No packet yet: 0 at clock rate 1.
    EXPECT_EQ(sender_report_rtp_time(s, T0), MediaTime(0, 1));
    s.rtp_and_wallclock = std::pair{std::uint32_t{1000}, T0 + 1s};
    s.clock_rate = 48000;
    // The wall clock lies ahead of now.
    EXPECT_EQ(sender_report_rtp_time(s, T0), MediaTime(0, 1));
    // A clock rate of a megahertz or more adds the elapsed ticks.
    s.clock_rate = 2'000'000;
    EXPECT_EQ(sender_report_rtp_time(s, T0 + 2s), MediaTime(1000 + 2'000'000, 2'000'000));
}

TEST(StreamTx, QueueStateCountsMediaResendsAndPadding) {
    auto s = stream();
    const auto params = h264_params();
    write_rtp(s, media(1, 300), T0);
    stamp_queue(s, T0);
    send_all(s, T0, params);
    rtcp::Nack nack;
    nack.reports.push({1, 0});
    handle_nack(s, nack, T0 + 10ms);
    for (SeqNo n = 2; n <= 3; ++n) write_rtp(s, media(n, 200), T0 + 10ms);
    stamp_queue(s, T0 + 10ms);
    s.pt_for_padding = kVp;
    add_padding(s, 1000);

    auto q = queue_state(s, T0 + 30ms);
    EXPECT_EQ(q.id, (pacer::QueueId{Mid::from_str("v"), std::nullopt}));
    // Two media packets, one resend, ceil(1000 / 800) = 2 padding packets.
    EXPECT_EQ(q.packet_count, 5u);
    EXPECT_EQ(q.size, 400u + 300u + 1000u);
    EXPECT_EQ(q.total_queue_time, 2 * 20ms + 20ms + 2 * 5ms);
    EXPECT_EQ(q.priority, 0);
    EXPECT_TRUE(q.unpaced);
    EXPECT_EQ(q.oldest_unsent, T0 + 10ms);
    EXPECT_EQ(q.last_emitted, T0);

    reset_stream_tx(s);
    q = queue_state(s, T0 + 40ms);
    EXPECT_EQ(q.packet_count, 0u);
    EXPECT_EQ(q.priority, 2);
    EXPECT_EQ(s.packets_sent, 1u);

    auto probe = stream(std::nullopt, 0);
    probe.pt_for_padding = kVp;
    add_padding(probe, 500);
    q = queue_state(probe, T0);
    EXPECT_EQ(q.packet_count, 3u);  // ceil(500 / 240)
    EXPECT_EQ(q.priority, 1);
    EXPECT_TRUE(q.use_for_padding);
}

}  // namespace
}  // namespace pelago::streams
