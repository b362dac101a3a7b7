// Video from our `Rtc` to the browser-like peer over DTLS-SRTP on the
// simulated network: real H.264 frames from the encoder, written through the
// media writer, packetized, paced and protected by the session, and taken
// apart again on the peer by a receive side of our own (a second session
// with the peer's half of the keys). The peer answers as a browser does:
// receiver reports, NACKs, transport-wide feedback and keyframe requests.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log/capture_sink.hpp"
#include "encode/h264_encoder.hpp"
#include "media/rtc/tests/moving_picture.hpp"
#include "media/packet/packetizer.hpp"
#include "media/rtc/stats.hpp"
#include "media/rtc/tests/peer_receiver.hpp"
#include "media/rtc/tests/two_ends.hpp"
#include "media/srtp/profile.hpp"

namespace pelago::test {
namespace {

std::vector<Bytes> nal_units(std::span<const std::uint8_t> frame) {
    std::vector<Bytes> out;
    for (auto n : split_annex_b(frame)) out.emplace_back(n.begin(), n.end());
    return out;
}

struct MediaEnds {
    explicit MediaEnds(TwoEndsOptions o = {.bwe_start_bitrate = 1'500'000, .through_offer = true})
        : t(o), receiver(t.peer, t.rtc(), t.now()) {
        t.peer.media = &receiver;
        // Every datagram we send, by size; a test may drop some.
        t.net.path(t.rtc_node, t.peer_node).drop = [this](const simnet::Datagram& d) {
            if (!d.bytes.empty() && d.bytes[0] >= 128 && d.bytes[0] <= 191) sizes.push_back(d.bytes.size());
            return drop && drop(d);
        };
    }
    ~MediaEnds() { EXPECT_EQ(receiver.failures, 0u) << "the peer's receive side failed a step"; }
    MediaEnds(const MediaEnds&) = delete;
    MediaEnds& operator=(const MediaEnds&) = delete;
    [[nodiscard]] bool up() {
        if (!t.bring_up()) return false;
        for (const auto& m : t.rtc().session().medias) {
            if (m.kind == MediaKind::Video) mid = m.mid;
        }
        return mid.has_value();
    }
    // Writes `frame` at 90 kHz time `ts` and runs 33 ms.
    void write(const Bytes& frame, std::uint32_t ts) {
        auto w = t.rtc().media_writer(*mid);
        ASSERT_TRUE(w);
        ASSERT_TRUE(write_media(*w, kH264, t.now(), MediaTime(ts, 90000), frame));
        t.poll();
        t.run_for(std::chrono::milliseconds(33));
    }
    // Encodes and writes `count` frames; gives what was written.
    std::vector<Bytes> encode_and_write(int count) {
        std::vector<Bytes> written;
        auto encoder = halvern::encode::H264Encoder::build();
        EXPECT_TRUE(encoder.has_value());
        if (!encoder) return written;
        (*encoder)->retarget(600, 30);
        for (int i = 0; i < count; ++i) {
            auto out = (*encoder)->encode(moving_picture(static_cast<std::uint32_t>(i)));
            EXPECT_TRUE(out.has_value());
            if (!out || !*out) continue;
            written.push_back((*out)->data);
            write(written.back(), static_cast<std::uint32_t>(90000 + i * 3000));
        }
        t.run_for(std::chrono::milliseconds(300));
        return written;
    }
    const StreamTx& stream() { return t.rtc().session().streams_tx.begin()->second; }

    static constexpr Pt kH264 = 102;
    TwoEnds t;
    PeerReceiver receiver;
    std::optional<Mid> mid;
    std::vector<std::size_t> sizes;
    std::function<bool(const simnet::Datagram&)> drop;
};

TEST(MediaFlow, EncodedFramesArriveWhole) {
    MediaEnds e;
    ASSERT_TRUE(e.up());
    const auto written = e.encode_and_write(30);
    ASSERT_GE(written.size(), 25u);
    ASSERT_EQ(e.receiver.frames.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nal_units(e.receiver.frames[i].data), nal_units(written[i]));
        EXPECT_EQ(e.receiver.frames[i].time.ticks(), 90000 + i * 3000);
        EXPECT_EQ(e.receiver.frames[i].mid, *e.mid);
    }
    EXPECT_TRUE(e.t.side.errors.empty());
    // The send stream counted what it sent; the peer's reports reached it.
    EXPECT_GE(e.stream().packets_sent, written.size());
    EXPECT_TRUE(e.stream().remote_report.has_value());
    EXPECT_GT(e.t.rtc().session().bytes_tx, 0u);
    EXPECT_GT(e.receiver.session.bytes_rx, 0u);
}

// The estimator's first probes start on the leaky pacer once the session can
// pad, each named by its cluster's configuration.
TEST(MediaFlow, ProbesStartOnTheLeakyPacer) {
    halvern::log::ScopedCapture cap(halvern::log::Level::Trace);
    MediaEnds e;
    e.t.rtc().set_desired_bitrate(5'000'000);
    ASSERT_TRUE(e.up());
    (void)e.encode_and_write(3);
    const auto starts = cap->find("pelago::pacer::leaky", "Probe start");
    ASSERT_FALSE(starts.empty());
    for (const auto& r : starts) {
        EXPECT_NE(r.field_text("config").find("ProbeClusterConfig { cluster: "), std::string::npos)
            << r.field_text("config");
    }
}

// Also with the sent datagrams' buffers handed back: a packet built in a
// reused buffer carries none of its stale bytes.
class LargeKeyframe : public ::testing::TestWithParam<bool> {};

TEST_P(LargeKeyframe, EveryDatagramFitsTheMtuAndTheFrameArrivesWhole) {
    MediaEnds e;
    e.t.side.hand_back = GetParam();
    ASSERT_TRUE(e.up());
    const std::size_t mtu = e.t.rtc().session().send_settings.mtu;
    // 300 KB: an SPS, a PPS and one IDR slice.
    Bytes frame = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xd9, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65};
    for (std::size_t i = 0; i < 300'000; ++i) frame.push_back(static_cast<std::uint8_t>(i % 251 + 1));
    // A few packets near the frame's end are lost (the frame leaves in one
    // burst, so only the receiver's window of recent numbers can be asked
    // for): the resends go out too.
    std::size_t n = 0;
    e.drop = [&](const simnet::Datagram& d) {
        const bool rtp = d.bytes.size() > 1 && (d.bytes[1] & 0x7f) == MediaEnds::kH264;
        if (!rtp) return false;
        ++n;
        return n == 220 || n == 240 || n == 260;
    };
    e.write(frame, 90000);
    e.t.run_for(std::chrono::seconds(2));
    ASSERT_GT(e.sizes.size(), 250u);
    EXPECT_LE(*std::max_element(e.sizes.begin(), e.sizes.end()), mtu);
    EXPECT_GT(e.stream().packets_resent, 0u);
    ASSERT_EQ(e.receiver.frames.size(), 1u);
    EXPECT_EQ(nal_units(e.receiver.frames[0].data), nal_units(frame));
}

INSTANTIATE_TEST_SUITE_P(MediaFlow, LargeKeyframe, ::testing::Bool());

TEST(MediaFlow, ALostPacketIsAskedForAndResentOnTheRtxStream) {
    halvern::log::ScopedCapture cap(halvern::log::Level::Trace);
    MediaEnds e;
    ASSERT_TRUE(e.up());
    const Ssrc rtx = e.stream().rtx.value();
    std::optional<std::uint16_t> lost;
    std::size_t rtx_seen = 0;
    e.drop = [&](const simnet::Datagram& d) {
        auto h = parse_rtp_header(d.bytes, ExtensionMap::empty());
        if (!h) return false;
        if (h->ssrc == rtx) ++rtx_seen;
        // The third media packet of the stream never arrives.
        if (!lost && h->ssrc == e.stream().ssrc && h->payload_type == MediaEnds::kH264 && e.sizes.size() >= 3) {
            lost = h->sequence_number;
            return true;
        }
        return false;
    };
    const auto written = e.encode_and_write(10);
    ASSERT_TRUE(lost);
    EXPECT_GE(rtx_seen, 1u);
    EXPECT_GE(e.stream().nacks_received, 1u);
    EXPECT_GE(e.stream().packets_resent, 1u);
    // The peer read the lost packet's number from the first two bytes of the
    // RTX payload (RFC 4588's original sequence number).
    const std::string repaired = fmt::format(" -> {}", *lost);
    const auto repairs = cap->containing("Repaired seq no ");
    EXPECT_TRUE(std::any_of(repairs.begin(), repairs.end(), [&](const auto& r) {
        return r.message.size() > repaired.size() && r.message.ends_with(repaired);
    })) << "no repair of " << *lost;
    ASSERT_EQ(e.receiver.frames.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(nal_units(e.receiver.frames[i].data), nal_units(written[i]));
}

// A blackout both ways longer than the resend store keeps packets: the
// peer asks for what it missed when the path returns, the oldest of it is
// gone, and the session asks for a keyframe on its behalf.
TEST(MediaFlow, NacksAfterABlackoutLongerThanTheResendStoreBecomeAKeyframeRequest) {
    halvern::log::ScopedCapture cap(halvern::log::Level::Debug);
    MediaEnds e;
    ASSERT_TRUE(e.up());
    const Instant down = e.t.now() + std::chrono::seconds(1);
    const Instant up = down + std::chrono::milliseconds(3500);
    std::optional<Instant> first_request_after;
    std::optional<std::uint16_t> first_lost;
    bool asked = false;
    const auto dark = [&](const simnet::Datagram&) { return e.t.now() >= down && e.t.now() < up; };
    e.drop = [&](const simnet::Datagram& d) {
        if (!dark(d)) {
            // Back: the peer asks for the first packet it missed, as a
            // browser asks for the whole gap (ours asks for its last 100).
            if (first_lost && !asked && e.t.now() >= up) {
                asked = true;
                rtcp::Nack nack;
                nack.sender_ssrc = 1;
                nack.ssrc = e.stream().ssrc;
                nack.reports.push({*first_lost, 0});
                e.receiver.session.feedback_tx.push_back(nack);
            }
            return false;
        }
        auto h = parse_rtp_header(d.bytes, ExtensionMap::empty());
        if (h && h->ssrc == e.stream().ssrc && !first_lost) first_lost = h->sequence_number;
        return true;
    };
    e.t.net.path(e.t.peer_node, e.t.rtc_node).drop = dark;
    (void)e.encode_and_write(180);
    ASSERT_TRUE(asked);
    for (const auto& [at, ev] : e.t.side.events) {
        if (std::holds_alternative<event::KeyframeRequest>(ev) && at >= up && !first_request_after) {
            first_request_after = at;
        }
    }
    EXPECT_GT(e.stream().nacked_gone, 0u);
    EXPECT_EQ(cap->containing("NACK for packets sent but no longer kept for a resend").size(), 1u);
    ASSERT_TRUE(first_request_after);
    EXPECT_LT(*first_request_after - up, std::chrono::milliseconds(200));
}

// One fixed delta unit (3,000 bytes: 720 kbit/s at 30 frames a second), so
// the packets and what the path drops of them do not hang on the encoder
// (whose output follows the machine's core count).
Bytes fixed_unit(std::size_t size = 3000) {
    Bytes unit = {0, 0, 0, 1, 0x41};
    unit.resize(size + 5);
    for (std::size_t i = 5; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(i * 7);
    return unit;
}

// A keyframe the stream asks for itself, for packets the viewer can no
// longer get, waits while the path drops packets (a keyframe sent into an
// overflowing queue loses packets of its own), a second at most; on a
// path that drops nothing it goes at once. While it waits, and until the
// keyframe, the stream's frames are not sent (the viewer cannot decode
// them): the path's queue drains, and the keyframe goes into an empty one.
TEST(MediaFlow, TheStreamsOwnKeyframeRequestWaitsWhileThePathDropsPackets) {
    MediaEnds e;
    ASSERT_TRUE(e.up());
    const Bytes unit = fixed_unit();
    Bytes idr = unit;
    idr[4] = 0x65;
    std::uint32_t frame = 0;
    const auto next_ts = [&] { return 90000 + frame++ * 3000; };
    for (int i = 0; i < 30; ++i) e.write(unit, next_ts());
    // The path's capacity falls to 400 kbit/s behind a 300 ms queue.
    auto& path = e.t.net.path(e.t.rtc_node, e.t.peer_node);
    path.capacity = {{e.t.net.elapsed(), 400'000.0}};
    const auto& session = e.t.rtc().session();
    for (int i = 0; i < 90 && !session.bwe->overflowing(); ++i) e.write(unit, next_ts());
    ASSERT_TRUE(session.bwe->overflowing());

    const auto ask = [&] {
        auto& st = e.t.rtc().session().streams_tx.begin()->second;
        st.pending_keyframe = streams::KeyframeRequestKind::Pli;
        st.keyframe_for_loss = e.t.now();
        st.gone_asked_upto = st.last_media_seq_no;
        return e.t.now();
    };
    const auto requested = [&](Instant since) {
        return std::any_of(e.t.side.events.begin(), e.t.side.events.end(), [&](const auto& entry) {
            return std::holds_alternative<event::KeyframeRequest>(entry.second) && entry.first >= since;
        });
    };
    // A millisecond at a time, a frame every 33.
    const auto until_requested = [&](Instant since) -> std::optional<Duration> {
        for (int ms = 0; ms <= 1300; ++ms) {
            if (ms % 33 == 0) {
                auto w = e.t.rtc().media_writer(*e.mid);
                EXPECT_TRUE(w && write_media(*w, MediaEnds::kH264, e.t.now(), MediaTime(next_ts(), 90000), unit));
            }
            e.t.poll();
            if (requested(since)) return e.t.now() - since;
            e.t.run_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    };
    const SeqNo before_hold = e.stream().next_seq_no;
    const auto held = until_requested(ask());
    ASSERT_TRUE(held);
    EXPECT_GE(*held, std::chrono::milliseconds(100)) << "went while the queue still held what we sent";
    // With nothing sent no feedback says the queue drained: the request
    // goes a round trip after the frames were first withheld, not after
    // the whole second.
    EXPECT_LT(*held, std::chrono::milliseconds(600)) << "waited past the queue's drain";
    EXPECT_EQ(e.stream().next_seq_no, before_hold) << "a frame was sent while the keyframe waited";
    EXPECT_GT(e.stream().frames_withheld, 0u);
    const auto stats = e.t.net.stats(e.t.rtc_node, e.t.peer_node);
    EXPECT_LE(stats.sent - stats.delivered - stats.queue_full, 1u) << "the queue still held what we sent";

    // After the request went, a frame still waits for its keyframe; the
    // keyframe and the frames after it are sent.
    const SeqNo after_hold = e.stream().next_seq_no;
    e.write(unit, next_ts());
    EXPECT_EQ(e.stream().next_seq_no, after_hold);
    e.write(idr, next_ts());
    EXPECT_EQ(e.stream().keyframe_from, after_hold);
    const SeqNo after_keyframe = e.stream().next_seq_no;
    EXPECT_GT(after_keyframe, after_hold);
    e.write(unit, next_ts());
    EXPECT_GT(e.stream().next_seq_no, after_keyframe);

    path.capacity.clear();
    for (int i = 0; i < 60 && session.bwe->overflowing(); ++i) e.write(unit, next_ts());
    ASSERT_FALSE(session.bwe->overflowing());
    const auto at_once = until_requested(ask());
    ASSERT_TRUE(at_once);
    EXPECT_LT(*at_once, std::chrono::milliseconds(5));
}

// A queue that overflows drops more of what is sent than the RTX share lets
// us resend: the stream gives the resends up and asks for its own keyframe
// as soon as the estimator reads the overflow, not once the share of the
// last second's bytes is reached (after a capacity drop those bytes still
// hold the rate from before, and the resends fill the queue meanwhile).
// Random loss of a few per cent, on a jittery path, is resent.
TEST(MediaFlow, ResendsIntoAnOverflowingQueueGiveWayToAKeyframe) {
    // 2.9 Mbit/s.
    const Bytes unit = fixed_unit(12'000);
    {
        halvern::log::ScopedCapture cap(halvern::log::Level::Debug);
        MediaEnds e;
        ASSERT_TRUE(e.up());
        std::uint32_t ts = 90000;
        for (int i = 0; i < 30; ++i, ts += 3000) e.write(unit, ts);
        e.t.net.path(e.t.rtc_node, e.t.peer_node).capacity = {{e.t.net.elapsed(), 1'000'000.0}};
        for (int i = 0; i < 60 && !e.stream().keyframe_for_loss; ++i, ts += 3000) e.write(unit, ts);
        ASSERT_TRUE(e.stream().keyframe_for_loss) << "no keyframe asked for in 2 s of overflow";
        EXPECT_EQ(cap->containing("resends into an overflowing queue given up").size(), 1u);
        EXPECT_TRUE(cap->containing("resends over the share cap discarded").empty());
        EXPECT_LT(e.stream().rtx_ratio, 0.15f);
    }
    {
        halvern::log::ScopedCapture cap(halvern::log::Level::Debug);
        MediaEnds e;
        for (auto* path : {&e.t.net.path(e.t.rtc_node, e.t.peer_node), &e.t.net.path(e.t.peer_node, e.t.rtc_node)}) {
            path->loss = 0.02;
            path->jitter = std::chrono::milliseconds(20);
        }
        ASSERT_TRUE(e.up());
        std::uint32_t ts = 90000;
        for (int i = 0; i < 300; ++i, ts += 3000) e.write(unit, ts);
        EXPECT_GT(e.stream().packets_resent, 10u);
        EXPECT_TRUE(cap->containing("resends into an overflowing queue given up").empty());
        EXPECT_FALSE(e.stream().keyframe_for_loss);
    }
}

TEST(MediaFlow, PeerFeedbackBecomesEvents) {
    MediaEnds e;
    ASSERT_TRUE(e.up());
    (void)e.encode_and_write(60);
    // A keyframe request from the peer's receive stream.
    e.receiver.session.rx.streams.begin()->second.pending_keyframe = streams::KeyframeRequestKind::Pli;
    e.t.run_for(std::chrono::milliseconds(200));
    const auto requests = e.t.side.all<event::KeyframeRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->mid, *e.mid);
    EXPECT_EQ(requests[0]->kind, KeyframeRequestKind::Pli);
    EXPECT_EQ(e.stream().plis_received, 1u);
    // Transport-wide feedback reached the estimator and its estimate came out.
    ASSERT_TRUE(e.t.rtc().session().bwe);
    EXPECT_TRUE(e.t.rtc().session().bwe->acknowledged_bitrate().has_value());
    bool twcc = false;
    for (const auto* b : e.t.side.all<event::EgressBitrateEstimate>()) {
        twcc = twcc || std::holds_alternative<event::EgressBitrateEstimate::Twcc>(b->value);
    }
    EXPECT_TRUE(twcc);
}

TEST(MediaFlow, StatisticsDescribeTheFlow) {
    MediaEnds e({.bwe_start_bitrate = 1'500'000, .stats_interval = std::chrono::seconds(1), .through_offer = true});
    ASSERT_TRUE(e.up());
    (void)e.encode_and_write(45);
    e.t.run_for(std::chrono::milliseconds(1200));
    const auto peers = e.t.side.all<PeerStats>();
    ASSERT_GE(peers.size(), 2u);
    // The first production comes an interval after the first timer step.
    const auto& first_at = e.t.side.events.front().first;
    for (const auto& [at, ev] : e.t.side.events) {
        if (std::holds_alternative<PeerStats>(ev)) {
            EXPECT_GE(at, first_at + std::chrono::seconds(1));
            break;
        }
    }
    const PeerStats& last = *peers.back();
    EXPECT_GT(last.bytes_tx, 0u);
    EXPECT_GT(last.peer_bytes_tx, last.bytes_tx);
    EXPECT_TRUE(last.bwe_tx.has_value());
    EXPECT_TRUE(last.rtt.has_value());
    ASSERT_TRUE(last.selected_candidate_pair.has_value());
    EXPECT_EQ(last.selected_candidate_pair->remote.addr, TwoEnds::kPeerAddr);
    EXPECT_FALSE(last.ingress_loss_fraction) << "nothing transport-wide received";
    const auto egress = e.t.side.all<MediaEgressStats>();
    ASSERT_FALSE(egress.empty());
    EXPECT_EQ(egress.back()->mid, *e.mid);
    EXPECT_GT(egress.back()->packets, 0u);
    EXPECT_TRUE(egress.back()->remote.has_value()) << "the peer's receiver reports";
    EXPECT_TRUE(e.t.side.all<MediaIngressStats>().empty()) << "the peer sends no media";
}

TEST(Statistics, LossOfTheSamplesSinceTheLastProduction) {
    using S = std::vector<streams::LossSample>;
    struct Row {
        const char* name;
        S samples;
        // The loss and the packets it was counted over.
        std::optional<CountedLoss> loss;
    };
    const Row rows[] = {
        {"none", {}, std::nullopt},
        {"one: nothing new", {{100, 0.5f}}, std::nullopt},
        {"one report moving on", {{100, 0.9f}, {200, 0.25f}}, CountedLoss{0.25f, 100}},
        {"a report that did not move", {{200, 0.9f}, {200, 0.25f}}, std::nullopt},
        {"weighted by the advance, out of order", {{300, 0.5f}, {100, 0.0f}, {200, 0.1f}}, CountedLoss{0.3f, 200}},
        // A capacity drop's overflow: reported lost first, then in reports
        // a withheld keyframe answers.
        {"an overflow's answered reports beside the first that told of it",
         {{100, 0.0f}, {120, 0.6f}, {200, 0.9f, true}},
         CountedLoss{0.84f, 100}},
        // The overflow's tail in the interval after: the next report counted
        // stands for its packets, and counts them.
        {"answered reports before any that told of loss are left out",
         {{100, 0.9f}, {150, 0.9f, true}, {160, 0.1f}},
         CountedLoss{0.1f, 60}},
        {"nothing but answered reports", {{100, 0.0f}, {200, 0.9f, true}}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        S samples = row.samples;
        const auto loss = take_loss(samples);
        ASSERT_EQ(loss.has_value(), row.loss.has_value());
        if (loss) {
            EXPECT_NEAR(loss->fraction, row.loss->fraction, 1e-6);
            EXPECT_EQ(loss->packets, row.loss->packets);
        }
        if (!row.samples.empty()) {
            ASSERT_EQ(samples.size(), 1u) << "cut to the highest";
            SeqNo highest = 0;
            for (const auto& x : row.samples) highest = std::max(highest, x.max_seq);
            EXPECT_EQ(samples[0].max_seq, highest);
        }
    }
}

}  // namespace
}  // namespace pelago::test
