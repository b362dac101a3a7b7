#include "media/rtc/send/rtcp_io.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/common/bytes.hpp"
#include "media/rtc/send/tests/session_fixture.hpp"
#include "media/rtcp/compound.hpp"
#include "media/rtcp/rtcp.hpp"

namespace pelago::rtc {
namespace {

using namespace std::chrono_literals;
using namespace fixture;

rtcp::ReceptionReport report(Ssrc ssrc, std::uint8_t fraction = 0) {
    rtcp::ReceptionReport r;
    r.ssrc = ssrc;
    r.fraction_lost = fraction;
    r.max_seq = 1000;
    return r;
}

rtcp::ReceiverReport rr(std::size_t reports, Ssrc first = 100) {
    rtcp::ReceiverReport p;
    p.sender_ssrc = 9;
    for (std::size_t i = 0; i < reports; ++i) p.reports.push(report(first + static_cast<Ssrc>(i)));
    return p;
}

rtcp::SenderReport sr(std::size_t reports, Ssrc ssrc = 7) {
    rtcp::SenderReport p;
    p.sender_info.ssrc = ssrc;
    for (std::size_t i = 0; i < reports; ++i) p.reports.push(report(200 + static_cast<Ssrc>(i)));
    return p;
}

rtcp::Nack nack(Ssrc media, std::size_t entries, std::uint16_t first = 1) {
    rtcp::Nack n;
    n.ssrc = media;
    for (std::size_t i = 0; i < entries; ++i) n.reports.push({static_cast<std::uint16_t>(first + 20 * i), 0});
    return n;
}

rtcp::Descriptions sdes(Ssrc ssrc, std::vector<rtcp::SdesItem> items) {
    rtcp::Sdes chunk;
    chunk.ssrc = ssrc;
    for (auto& i : items) chunk.values.push(std::move(i));
    rtcp::Descriptions d;
    d.reports->push(std::move(chunk));
    return d;
}

// What a compound datagram holds once the receiving side has opened it.
std::deque<rtcp::Rtcp> open_compound(SessionState& peer, const std::vector<std::uint8_t>& datagram) {
    auto plain = srtp::unprotect_rtcp(T0, &*peer.srtp_rx, datagram);
    EXPECT_TRUE(plain);
    std::deque<rtcp::Rtcp> out;
    if (plain) rtcp::read_rtcp_compound(*plain, out);
    return out;
}

std::vector<std::size_t> kinds(const std::deque<rtcp::Rtcp>& q) {
    std::vector<std::size_t> k;
    for (const auto& p : q) k.push_back(p.index());
    return k;
}

SessionState viewer_of(srtp::SrtpProfile profile = srtp::SrtpProfile::Aes128CmSha1_80) {
    return SessionState(true, profile, srtp::KeyingHalf::Server);
}

TEST(BuildRtcp, SortsAndMergesUnderTheWordBudget) {
    struct Row {
        const char* name;
        std::vector<rtcp::Rtcp> queued;
        std::vector<std::size_t> written;  // variant indices
        std::function<void(const std::deque<rtcp::Rtcp>&)> check;
    };
    using K = std::size_t;
    const K kSr = 0, kRr = 1, kXr = 2, kSdes = 3, kBye = 4, kNack = 5, kPli = 6, kTwcc = 8;
    std::vector<Row> rows;
    rows.push_back({"one empty RR is written as it is", {rr(0)}, {kRr}, nullptr});
    rows.push_back({"an empty RR queued with an SR is removed", {rr(0), sr(0)}, {kSr}, nullptr});
    rows.push_back({"SR fills to 31 reports", {sr(3), rr(10), rr(25)}, {kSr, kRr}, [](const auto& out) {
                        EXPECT_EQ(std::get<rtcp::SenderReport>(out[0]).reports.size(), 31u);
                        EXPECT_EQ(std::get<rtcp::ReceiverReport>(out[1]).reports.size(), 7u);
                    }});
    rows.push_back({"NACKs merge per media SSRC", {nack(5, 2), nack(6, 1), nack(5, 3, 300)}, {kNack, kNack},
                    [](const auto& out) {
                        EXPECT_EQ(std::get<rtcp::Nack>(out[0]).ssrc, 5u);
                        EXPECT_EQ(std::get<rtcp::Nack>(out[0]).reports.size(), 5u);
                        EXPECT_EQ(std::get<rtcp::Nack>(out[1]).ssrc, 6u);
                    }});
    {
        rtcp::Goodbye bye;
        bye.reports.push(42);
        rtcp::ExtendedReport xr;
        xr.ssrc = 1;
        xr.blocks.push_back(rtcp::Rrtr{});
        rtcp::Twcc twcc;
        rows.push_back({"compound order",
                        {bye, sdes(1, {{rtcp::SdesType::CNAME, "x"}}), rr(2), xr, twcc, rtcp::Pli{1, 2}, sr(0)},
                        {kSr, kSdes, kPli, kTwcc, kXr, kBye},
                        [](const auto& out) { EXPECT_EQ(std::get<rtcp::SenderReport>(out[0]).reports.size(), 2u); }});
    }
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionState a;
        a.settings.mtu = 2000;
        auto viewer = viewer_of();
        for (auto& p : row.queued) a.outgoing_rtcp.push_back(p);
        auto v = a.view();
        auto d = build_rtcp(v);
        ASSERT_TRUE(d);
        auto out = open_compound(viewer, *d);
        EXPECT_EQ(kinds(out), row.written);
        if (row.check) row.check(out);
        EXPECT_TRUE(a.outgoing_rtcp.empty());
    }
}

TEST(BuildRtcp, BudgetSrtcpIndexAndOverheadByProfile) {
    EXPECT_EQ(rtcp_compound_budget(1200), 1180u);
    EXPECT_EQ(rtcp_compound_budget(1203), 1180u);
    struct Row {
        srtp::SrtpProfile profile;
        std::size_t overhead;
    };
    for (Row row : {Row{srtp::SrtpProfile::Aes128CmSha1_80, 14}, Row{srtp::SrtpProfile::AeadAes128Gcm, 20},
                    Row{srtp::SrtpProfile::AeadAes256Gcm, 20}}) {
        SessionState a(true, row.profile);
        auto v = a.view();
        for (std::uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(a.srtp_tx->next_srtcp_index(), i);
            a.outgoing_rtcp.push_back(rtcp::Pli{kMain, 5});
            auto d = build_rtcp(v);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->size(), 12 + row.overhead);
        }
    }
}

// A compound that fills the budget exactly comes out at exactly the MTU
// under GCM, and goes out.
TEST(BuildRtcp, FullGcmCompoundIsExactlyTheMtu) {
    SessionState a(true, srtp::SrtpProfile::AeadAes128Gcm);
    auto viewer = viewer_of(srtp::SrtpProfile::AeadAes128Gcm);
    // 95 PLIs of 3 words and one NACK of 3 + 7 words: 295 words, 1180 bytes.
    for (int i = 0; i < 95; ++i) a.outgoing_rtcp.push_back(rtcp::Pli{kMain, static_cast<Ssrc>(i + 1)});
    a.outgoing_rtcp.push_back(nack(5, 7));
    a.outgoing_rtcp.push_back(rtcp::Pli{kMain, 999});
    auto v = a.view();
    auto d = build_rtcp(v);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), 1200u);
    EXPECT_EQ(open_compound(viewer, *d).size(), 96u);
    // The PLI that did not fit waits for the next datagram.
    ASSERT_EQ(a.outgoing_rtcp.size(), 1u);
    EXPECT_TRUE(build_rtcp(v));
}

TEST(BuildRtcp, PacketLargerThanTheBudgetIsDroppedNotHeld) {
    halvern::log::ScopedCapture logs;
    SessionState a;
    auto viewer = viewer_of();
    rtcp::ExtendedReport xr;
    xr.ssrc = 1;
    rtcp::Dlrr dlrr;
    for (Ssrc i = 0; i < 400; ++i) dlrr.items.push_back({i, 1, 1});
    xr.blocks.push_back(dlrr);
    a.outgoing_rtcp.push_back(xr);
    a.outgoing_rtcp.push_back(rtcp::Pli{kMain, 5});
    auto v = a.view();
    auto d = build_rtcp(v);
    ASSERT_TRUE(d);
    EXPECT_EQ(kinds(open_compound(viewer, *d)), (std::vector<std::size_t>{6}));
    EXPECT_TRUE(a.outgoing_rtcp.empty());
    EXPECT_EQ(logs->containing("larger than the compound budget").size(), 1u);
}

TEST(BuildRtcp, WithoutAContextThePacketsAreDropped) {
    halvern::log::ScopedCapture logs;
    SessionState a;
    a.raw_packets.emplace();
    a.srtp_tx.reset();
    a.outgoing_rtcp.push_back(rtcp::Pli{0, 5});
    auto v = a.view();
    EXPECT_FALSE(build_rtcp(v));
    EXPECT_TRUE(a.outgoing_rtcp.empty());
    ASSERT_EQ(a.raw_packets->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RtcpTx>(a.raw_packets->front()));
}

TEST(BuildRtcp, SenderSsrcZeroWarnsAndIsSent) {
    halvern::log::ScopedCapture logs;
    SessionState a;
    a.outgoing_rtcp.push_back(rtcp::Pli{0, 5});
    auto v = a.view();
    EXPECT_TRUE(build_rtcp(v));
    EXPECT_EQ(logs->find("pelago::rtp_::srtp", "SSRC 0 does not make a good SRTCP IV").size(), 1u);
}

// --- receiving ------------------------------------------------------------

// Builds `packets` on the viewer's side and hands the datagram to `a`.
void deliver(SessionState& a, SessionState& viewer, std::vector<rtcp::Rtcp> packets, Instant now = T0) {
    for (auto& p : packets) viewer.outgoing_rtcp.push_back(std::move(p));
    auto vv = viewer.view();
    while (auto d = build_rtcp(vv)) {
        auto av = a.view();
        handle_rtcp(av, now, *d);
    }
}

// Protects a compound made by hand (kinds the builder never writes).
void deliver_raw(SessionState& a, SessionState& viewer, const std::vector<std::uint8_t>& compound) {
    auto d = srtp::protect_rtcp(*viewer.srtp_tx, compound);
    auto av = a.view();
    handle_rtcp(av, T0, d);
}

std::vector<std::uint8_t> bytes_of(const rtcp::Rtcp& p) {
    std::vector<std::uint8_t> b(4 * rtcp::rtcp_length_words(p));
    rtcp::write_to(p, b);
    return b;
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& b) { to.insert(to.end(), b.begin(), b.end()); }

TEST(HandleRtcp, ReportsGoToSendStreamsAndSenderInfoToReceiveStreams) {
    SessionState a;
    auto viewer = viewer_of();
    auto& s = a.add_stream();
    s.last_media_seq_no = 70000;
    auto srp = sr(0, 55);
    srp.reports.push(report(kMain, 51));
    auto rrp = rr(0);
    rrp.reports.push(report(kMain, 102));
    rtcp::Goodbye bye;
    bye.reports.push(55);
    deliver(a, viewer, {srp, rrp, bye});
    ASSERT_EQ(a.rx.sender_infos.size(), 1u);
    EXPECT_EQ(a.rx.sender_infos[0].ssrc, 55u);
    ASSERT_EQ(s.loss_samples.size(), 2u);
    EXPECT_FLOAT_EQ(s.loss_samples[0].fraction_lost, 0.2f);
    EXPECT_FLOAT_EQ(s.loss_samples[1].fraction_lost, 0.4f);
    EXPECT_EQ(s.remote_max_seq, 1000u);
    // The stream has a repair SSRC, so a report on its own SSRC sets no flag.
    EXPECT_FALSE(s.reported_main);
    // A report on the repair SSRC, in the resends' numbering, marks the
    // stream reported but leaves what the viewer received of the media.
    auto repair = report(kRtx, 200);
    repair.max_seq = 6'000;
    deliver(a, viewer, {rtcp::ReceiverReport{9, {repair}}});
    EXPECT_TRUE(s.reported_rtx);
    EXPECT_EQ(a.streams_tx.size(), 1u);
    EXPECT_EQ(s.remote_max_seq, 1000u);
    ASSERT_TRUE(s.remote_report);
    EXPECT_EQ(s.remote_report->ssrc, kMain);
    EXPECT_EQ(s.loss_samples.size(), 2u);
}

// The viewer's receiver reports carry a block on the media's SSRC and one
// on its repair SSRC, whose numbers run apart from the media's (resends and
// padding), as a capacity drop's overflow left them: the media lost 0 to 93 %
// report by report, the repair stream 0 to 90 %. Only the media's blocks are
// loss samples; the repair stream's numbers among them weighed a single
// media report by the gap between the two numberings.
TEST(HandleRtcp, LossSamplesAreTheMediasOwnReports) {
    SessionState a;
    auto viewer = viewer_of();
    auto& s = a.add_stream();
    s.last_media_seq_no = 35'100;
    struct Row {
        std::uint32_t media_seq;
        std::uint8_t media_fraction;
        std::uint32_t repair_seq;
        std::uint8_t repair_fraction;
    };
    constexpr Row rows[] = {
        {34'890, 212, 5'998, 231}, {34'890, 0, 6'009, 170}, {34'925, 233, 6'011, 0},
        {34'958, 185, 6'011, 0},   {35'026, 235, 6'031, 229}, {35'030, 0, 6'036, 127},
    };
    for (const Row& row : rows) {
        rtcp::ReceptionReport media = report(kMain, row.media_fraction);
        media.max_seq = row.media_seq;
        rtcp::ReceptionReport repair = report(kRtx, row.repair_fraction);
        repair.max_seq = row.repair_seq;
        rtcp::ReceiverReport p;
        p.sender_ssrc = 9;
        p.reports.push(repair);
        p.reports.push(media);
        deliver(a, viewer, {p});
    }
    ASSERT_EQ(s.loss_samples.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.loss_samples[i].max_seq, rows[i].media_seq);
        EXPECT_FLOAT_EQ(s.loss_samples[i].fraction_lost, static_cast<float>(rows[i].media_fraction) / 255.0f);
    }
    EXPECT_TRUE(s.reported_rtx);
}

// While the stream withholds its frames for a keyframe that mends the
// viewer's picture, and for intervals that hold packets sent before that
// keyframe, the viewer's reports tell of the overflow the keyframe answers,
// and their samples say so. Those of intervals from the keyframe on do not.
TEST(HandleRtcp, ReportsOfTheOverflowAWithheldKeyframeAnswersAreMarked) {
    SessionState a;
    auto viewer = viewer_of();
    auto& s = a.add_stream();
    s.last_media_seq_no = 35'200;
    const auto answered = [&](std::uint32_t max_seq, std::uint8_t fraction, Instant at = T0) {
        rtcp::ReceptionReport media = report(kMain, fraction);
        media.max_seq = max_seq;
        const std::size_t before = s.loss_samples.size();
        deliver(a, viewer, {rtcp::ReceiverReport{9, {media}}}, at);
        EXPECT_EQ(s.loss_samples.size(), before + 1);
        EXPECT_EQ(s.loss_samples.back().max_seq, max_seq);
        return s.loss_samples.back().answered;
    };
    EXPECT_FALSE(answered(34'800, 60));
    s.withholding_since = T0;
    EXPECT_TRUE(answered(34'900, 230));
    s.withholding_since.reset();
    s.withheld_until = 35'000;
    EXPECT_TRUE(answered(34'990, 200));
    // From before the keyframe to after it.
    EXPECT_TRUE(answered(35'050, 180));
    EXPECT_FALSE(answered(35'120, 10));
    // Every report still tells what the viewer received.
    EXPECT_EQ(s.remote_max_seq, 35'120u);
    // A withholding no frame ended (the stream sent none since) is over at
    // its limit.
    s.withholding_since = T0;
    EXPECT_TRUE(answered(35'150, 20, T0 + streams::kWithholdLimit - std::chrono::milliseconds(1)));
    EXPECT_FALSE(answered(35'180, 20, T0 + streams::kWithholdLimit));
}

TEST(HandleRtcp, RefusedAndUnreadablePacketsInACompound) {
    // RR, APP, SDES: the APP is refused with a line and the rest applied.
    {
        halvern::log::ScopedCapture logs;
        SessionState a;
        auto viewer = viewer_of();
        auto& s = a.add_stream();
        std::vector<std::uint8_t> c = bytes_of(rtcp::ReceiverReport{9, {report(kMain, 255)}});
        append(c, {0x80, 204, 0x00, 0x02, 0, 0, 0, 9, 'n', 'a', 'm', 'e'});
        append(c, bytes_of(sdes(77, {{rtcp::SdesType::CNAME, "cam"}})));
        deliver_raw(a, viewer, c);
        EXPECT_EQ(s.loss_samples.size(), 1u);
        EXPECT_EQ(a.rx.cnames[77], "cam");
        EXPECT_EQ(logs->count("Ignore RTCP type: ApplicationDefined"), 1u);
    }
    // RR, a packet of type 210, SDES: the unknown type ends the compound.
    {
        SessionState a;
        auto viewer = viewer_of();
        a.raw_packets.emplace();
        auto& s = a.add_stream();
        std::vector<std::uint8_t> c = bytes_of(rtcp::ReceiverReport{9, {report(kMain)}});
        append(c, {0x80, 210, 0x00, 0x01, 0, 0, 0, 9});
        append(c, bytes_of(sdes(77, {{rtcp::SdesType::CNAME, "cam"}})));
        deliver_raw(a, viewer, c);
        EXPECT_EQ(s.loss_samples.size(), 1u);
        EXPECT_TRUE(a.rx.cnames.empty());
        EXPECT_EQ(a.raw_packets->size(), 1u);
    }
    // A body that does not read is skipped: the mirror holds the first and
    // third packets only.
    {
        SessionState a;
        auto viewer = viewer_of();
        a.raw_packets.emplace();
        std::vector<std::uint8_t> c = bytes_of(rtcp::Pli{1, 2});
        // A PLI (206/1) two words long: its body is short of the media SSRC.
        append(c, {0x81, 206, 0x00, 0x01, 0, 0, 0, 9});
        append(c, bytes_of(rtcp::Pli{1, 3}));
        deliver_raw(a, viewer, c);
        ASSERT_EQ(a.raw_packets->size(), 2u);
        EXPECT_EQ(std::get<rtcp::Pli>(std::get<RtcpRx>((*a.raw_packets)[1]).packet).ssrc, 3u);
    }
}

TEST(HandleRtcp, KeyframeRequestsRembAndAppFeedback) {
    SessionState a;
    auto viewer = viewer_of();
    auto& s = a.add_stream();
    auto& other = a.add_stream(12, 13);
    rtcp::Fir fir;
    fir.reports.push({kMain, 1});
    fir.reports.push({kMain, 1});
    rtcp::Remb remb;
    remb.bitrate = 500'000;
    remb.ssrcs = {kMain, 12};
    rtcp::AppSpecificFeedback app;
    app.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4});
    deliver(a, viewer, {fir, remb, app});
    EXPECT_EQ(s.firs_received, 2u);
    EXPECT_EQ(s.pending_keyframe, streams::KeyframeRequestKind::Fir);
    EXPECT_EQ(s.remb_estimate, 500'000.0);
    EXPECT_FALSE(other.remb_estimate);
    ASSERT_TRUE(a.app_feedback);
    EXPECT_EQ(*a.app_feedback->payload, (std::vector<std::uint8_t>{1, 2, 3, 4}));

    // The viewer's own request goes out at once, even over one the stream
    // made itself and holds back while the path drops packets.
    s.keyframe_for_loss = Instant{};
    deliver(a, viewer, {rtcp::Pli{9, kMain}});
    EXPECT_EQ(s.plis_received, 1u);
    EXPECT_EQ(s.pending_keyframe, streams::KeyframeRequestKind::Pli);
    EXPECT_FALSE(s.keyframe_for_loss);
}

TEST(HandleRtcp, NackQueuesOnlyCachedNumbers) {
    SessionState a;
    auto viewer = viewer_of();
    auto& s = a.add_stream();
    for (SeqNo n : {100, 101, 102}) {
        streams::write_rtp(s, media_packet(n), T0);
        streams::stamp_queue(s, T0);
        auto tx = streams::poll_packet(s, T0, a.medias.list[0].params);
        streams::on_sent(s, *tx, T0);
    }
    rtcp::Nack n;
    n.ssrc = kMain;
    n.reports.push({100, 0x0005});
    deliver(a, viewer, {n});
    EXPECT_EQ(s.nacks_received, 1u);
    std::vector<SeqNo> queued;
    for (const auto& r : s.resends) queued.push_back(r.seq_no);
    // 103 was never sent.
    EXPECT_EQ(queued, (std::vector<SeqNo>{100, 101}));
}

TEST(HandleRtcp, RoundTripFromLsrAndDlrr) {
    SessionState a;
    auto viewer = viewer_of();
    auto& s = a.add_stream();
    const Instant now = T0 + 10s;
    const std::uint32_t mid_now = rtcp::ntp_middle32(system_time_to_ntp(to_system_time(a.time_base, now)));
    // Sent 300 ms ago, held 100 ms by the viewer: 200 ms.
    auto r = report(kMain);
    r.last_sr_time = mid_now - 65536 * 3 / 10;
    r.last_sr_delay = 65536 / 10;
    deliver(a, viewer, {rtcp::ReceiverReport{9, {r}}}, now);
    ASSERT_TRUE(s.rtt);
    EXPECT_NEAR(std::chrono::duration<double>(*s.rtt).count(), 0.2, 0.001);
    // A delay longer than the time since: negative, so none.
    r.last_sr_delay = 65536;
    deliver(a, viewer, {rtcp::ReceiverReport{9, {r}}}, now);
    EXPECT_FALSE(s.rtt);
    // LSR 0: none.
    EXPECT_FALSE(rtt_from_report(a.time_base, now, 0, 0));

    rtcp::ExtendedReport xr;
    xr.ssrc = 9;
    xr.blocks.push_back(rtcp::Dlrr{{{44, mid_now - 65536, 65536 / 2}}});
    deliver(a, viewer, {xr}, now);
    ASSERT_TRUE(a.rx.rtts[44]);
    EXPECT_NEAR(std::chrono::duration<double>(*a.rx.rtts[44]).count(), 0.5, 0.001);
}

TEST(HandleRtcp, RrtrRegisterKeepsThreeHundredSources) {
    SessionState a;
    auto viewer = viewer_of();
    for (Ssrc i = 1; i <= 301; ++i) {
        rtcp::ExtendedReport xr;
        xr.ssrc = i;
        xr.blocks.push_back(rtcp::Rrtr{rtcp::WallTime(std::chrono::seconds(1'700'000'000))});
        deliver(a, viewer, {xr}, T0 + std::chrono::milliseconds(i));
    }
    ASSERT_EQ(a.rrtr_register.size(), 300u);
    EXPECT_EQ(a.rrtr_register.front().ssrc, 2u);
    // A known source updates its entry in place.
    rtcp::ExtendedReport again;
    again.ssrc = 5;
    again.blocks.push_back(rtcp::Rrtr{rtcp::WallTime(std::chrono::seconds(1'700'000'001))});
    deliver(a, viewer, {again}, T0 + 1s);
    EXPECT_EQ(a.rrtr_register.size(), 300u);
    EXPECT_EQ(a.rrtr_register[3].arrived, T0 + 1s);
}

TEST(HandleRtcp, SdesTakesTheFirstCnameWhenItIsNotEmpty) {
    SessionState a;
    auto viewer = viewer_of();
    deliver(a, viewer,
            {sdes(1, {{rtcp::SdesType::NAME, "n"}, {rtcp::SdesType::CNAME, "first"}, {rtcp::SdesType::CNAME, "second"}}),
             sdes(2, {{rtcp::SdesType::CNAME, ""}, {rtcp::SdesType::CNAME, "later"}})});
    EXPECT_EQ(a.rx.cnames[1], "first");
    EXPECT_FALSE(a.rx.cnames.contains(2));
}

TEST(HandleRtcp, BadDatagramsAreDroppedQuietly) {
    halvern::log::ScopedCapture logs;
    SessionState a;
    auto& s = a.add_stream();
    auto v = a.view();
    // 21 bytes under AES-CM.
    std::vector<std::uint8_t> shorty(21, 0x80);
    handle_rtcp(v, T0, shorty);
    // A wrong tag.
    auto viewer = viewer_of();
    auto d = srtp::protect_rtcp(*viewer.srtp_tx, bytes_of(rtcp::ReceiverReport{9, {report(kMain)}}));
    d.back() ^= 1;
    handle_rtcp(v, T0, d);
    EXPECT_TRUE(s.loss_samples.empty());
    EXPECT_TRUE(logs->find(halvern::log::Level::Warn, "").empty());
    for (const auto& r : logs->records()) EXPECT_NE(r.level, halvern::log::Level::Warn) << r.message;
    // Without a receiving context everything is dropped.
    a.srtp_rx.reset();
    handle_rtcp(v, T0, d);
    EXPECT_TRUE(a.incoming_rtcp.empty());
}

}  // namespace
}  // namespace pelago::rtc
