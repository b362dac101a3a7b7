/*
 * Drives the receive side of a media session through free functions that take a ReceiveStreams and
 * a clock value the test supplies. Packets go in through the fixture's receive, or straight into
 * the register functions, and stream_rx_timeout appends the due RTCP to a deque. State is carried
 * between calls: a pending request, a report interval or a cache entry left by one step decides
 * what the next produces. The order of calls and the size of each time step are therefore part of
 * what is tested. Most tests start from Rx, while those on binding, lookup and caps build
 * ReceiveStreams themselves.
 */
#include "media/streams/stream_rx.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "media/pacer/queue.hpp"
#include "media/rtcp/ntp.hpp"
#include "media/streams/tests/rx_fixture.hpp"

namespace pelago::streams {
namespace {

using namespace fixture;

const MidRid kVideo{Mid::from_str("v"), std::nullopt};

// One receive session with a single video stream, main SSRC 1111 and RTX SSRC 2222, and a clock
// that moves when a test moves it. The pointer s refers to a stream held by rx, so a copy of this
// struct would still point into the first one.
struct Rx {
    ReceiveStreams rx;
    StreamRx* s = nullptr;
    std::deque<rtcp::Rtcp> out;
    Instant now = R0;

    explicit Rx(bool suppress = false) {
        s = new_stream_rx(rx, now, 1111, std::optional<Ssrc>(2222), kVideo, suppress);
    }
    void got(std::uint16_t seq, std::uint32_t ts = 0) { receive(rx, *s, now, seq, ts); }
    // Steps the clock by one whole interval first, so a pass is due on each call, and then keeps
    // just the NACKs of what that step produced. Callers that read now afterwards see the advanced
    // time.
    std::vector<rtcp::Nack> nack_pass() {
        out.clear();
        now += kNackInterval;
        stream_rx_timeout(rx, now, 42, time_base(), out);
        return of_kind<rtcp::Nack>(out);
    }
};

TEST(StreamRxNack, AsksForEachGapAtMostFiveTimes) {
    Rx t;
    // Numbers 3 and 4 are missing. One entry carries both: 3 is the base, and bit 0 of the mask
    // stands for base + 1, which is 4.
    for (std::uint16_t n : {1, 2, 5}) t.got(n);
    for (int pass = 0; pass < 5; ++pass) {
        auto nacks = t.nack_pass();
        ASSERT_EQ(nacks.size(), 1u) << pass;
        EXPECT_EQ(nacks[0].sender_ssrc, 42u);
        EXPECT_EQ(nacks[0].ssrc, 1111u);
        ASSERT_EQ(nacks[0].reports.size(), 1u);
        EXPECT_EQ(nacks[0].reports[0], (rtcp::NackEntry{3, 0x0001}));
    }
    // Both gaps are still open in the sixth pass, but each has used up its five requests.
    EXPECT_TRUE(t.nack_pass().empty());
    // The counter goes up once per NACK sent, not once per missing number: five passes with two
    // numbers each give 5.
    EXPECT_EQ(t.s->stats.nacks, 5u);
}

TEST(StreamRxNack, EntriesAndPackets) {
    struct Row {
        const char* name;
        std::vector<std::uint16_t> missing;  // below a max of 60, from 0
        std::vector<rtcp::NackEntry> entries;
    };
    // Bit i of a mask stands for base + i + 1, so 12 after 10 is bit 1, 0x0002. A full mask on 20
    // reaches 36, which leaves 37 to an entry of its own. Gaps more than 16 apart cannot share an
    // entry.
    const Row rows[] = {
        {"three far gaps", {10, 30, 50}, {{10, 0}, {30, 0}, {50, 0}}},
        {"two close gaps", {10, 12}, {{10, 0x0002}}},
        {"a run of 17 takes two entries", {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37},
         {{20, 0xffff}, {37, 0}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Rx t;
        // Number 60 arrives in each row, so all the gaps lie below the highest number received and
        // can be noticed.
        for (std::uint16_t n = 0; n <= 60; ++n) {
            if (std::find(r.missing.begin(), r.missing.end(), n) == r.missing.end()) t.got(n);
        }
        auto nacks = t.nack_pass();
        ASSERT_EQ(nacks.size(), 1u);
        EXPECT_EQ(std::vector<rtcp::NackEntry>(nacks[0].reports.begin(), nacks[0].reports.end()), r.entries);
    }

    // Every other number lost: each entry covers eight more gaps.
    Rx t;
    // The 40 odd numbers from 1 to 79 are lost. An entry takes its base and eight set bits, nine
    // gaps over a span of 18, so the bases are 1, 19, 37, 55 and 73, the last with four gaps.
    for (std::uint16_t n = 0; n <= 80; n += 2) t.got(n);
    auto nacks = t.nack_pass();
    ASSERT_EQ(nacks.size(), 1u);
    ASSERT_EQ(nacks[0].reports.size(), 5u);
    EXPECT_EQ(nacks[0].reports[0], (rtcp::NackEntry{1, 0xaaaa}));
    EXPECT_EQ(nacks[0].reports[4], (rtcp::NackEntry{73, 0x002a}));  // 75, 77, 79
}

// A 16-bit number that steps back across 0 extends to the top of the 64-bit
// range; the window and the pass must end there too.
TEST(StreamRxNack, WindowAtTheTopOfTheRange) {
    Rx t;
    t.got(10);
    t.got(65'000);  // extends to 2^64 - 536
    // Guards the premise: had 65,000 been extended upwards from 10, the max would be small and the
    // checks below would not touch the end of the range.
    ASSERT_GT(t.s->main_register->nack.max(), ~SeqNo{0} - 1000);
    t.got(65'533);
    t.got(65'535);  // the last number of the range
    EXPECT_EQ(t.s->main_register->nack.max(), ~SeqNo{0});
    auto nacks = t.nack_pass();
    ASSERT_EQ(nacks.size(), 1u);
    // The pass starts 100 below the max: 65,535 - 100 = 65,435. A loop that ran until a number
    // exceeded the max would not end here, since no larger SeqNo exists.
    EXPECT_EQ(nacks[0].reports[0], (rtcp::NackEntry{65'435, 0xffff}));
    // Entries begin every 17 numbers, at 65,435, 65,452, 65,469, 65,486, 65,503 and 65,520. The
    // sixth reaches the end of the range.
    EXPECT_EQ(nacks[0].reports.size(), 6u);
}

TEST(StreamRxNack, PassRunsEvery33msAndOnlyForStreamsThatWantIt) {
    Rx t(true);  // suppressed
    for (std::uint16_t n : {1, 3}) t.got(n);
    EXPECT_TRUE(t.nack_pass().empty());
    // The step has worked out that no stream wants NACKs and stored the answer; value() would
    // throw had it been left unset.
    EXPECT_FALSE(t.rx.wants_nack.value());
    // With no NACK pass to wait for, the next wake-up is the receiver report's.
    EXPECT_EQ(stream_rx_next_timeout(t.rx), t.s->last_rr + t.rx.settings.rr_interval_video);

    // A new stream can change the stored answer, so adding one clears it, and the next step
    // computes it again.
    auto* other = new_stream_rx(t.rx, t.now, 3333, std::nullopt, MidRid{Mid::from_str("a"), std::nullopt}, false);
    EXPECT_FALSE(t.rx.wants_nack.has_value());  // unknown until the next step
    receive(t.rx, *other, t.now, 7, 0);
    receive(t.rx, *other, t.now, 9, 0);
    auto nacks = t.nack_pass();
    ASSERT_EQ(nacks.size(), 1u);
    EXPECT_EQ(nacks[0].ssrc, 3333u);
    // Now that one stream wants NACKs, the pass competes with that stream's pause deadline, and
    // the earlier of the two wins.
    EXPECT_EQ(stream_rx_next_timeout(t.rx).value(), std::min(t.now + kNackInterval, *other->pause_deadline));

    // One tick early: no pass.
    t.out.clear();
    stream_rx_timeout(t.rx, t.now + kNackInterval - 1us, 42, time_base(), t.out);
    EXPECT_TRUE(of_kind<rtcp::Nack>(t.out).empty());
}

// The RTP step from 1000 to 10,000 at 90 kHz is 100 ms. Arrival 100 ms apart gives a difference D
// of 0, and 116 ms apart gives 16,000 us. Each update moves the jitter a sixteenth of the way
// towards D.
TEST(StreamRxRegister, JitterFollowsTheInterarrivalRule) {
    struct Row {
        Duration apart;
        float jitter;
    };
    for (const Row r : {Row{100'000us, 0.0f}, Row{116'000us, 1000.0f}}) {
        Rx t;
        // The register is made by hand so that a jitter can be set before the first packet. That
        // packet just sets the reference, leaving 160 in place.
        t.s->main_register.emplace();
        t.s->main_register->jitter = 160;
        register_received(*t.s, t.now, 1000, 90'000, false, 1);
        // The row's jitter of 0 picks the decay case here, 160 - 160 / 16 = 150, and is not the
        // expected result. The other row starts from 0 and gains 16,000 / 16 = 1000.
        if (r.jitter == 0) {
            register_received(*t.s, t.now + r.apart, 10'000, 90'000, false, 2);
            EXPECT_FLOAT_EQ(t.s->main_register->jitter, 150.0f);  // a sixteenth towards 0
        } else {
            t.s->main_register->jitter = 0;
            register_received(*t.s, t.now + r.apart, 10'000, 90'000, false, 2);
            EXPECT_FLOAT_EQ(t.s->main_register->jitter, r.jitter);  // D = 16,000 us
        }
        // The same RTP time again changes nothing.
        const float j = t.s->main_register->jitter;
        // Packets of one frame share an RTP time; counting the second that passed here as jitter
        // would inflate the figure.
        register_received(*t.s, t.now + 1s, 10'000, 90'000, false, 3);
        EXPECT_FLOAT_EQ(t.s->main_register->jitter, j);
    }
}

TEST(StreamRxRegister, RtpTimeExtensionAndRecentPackets) {
    Rx t;
    // This time lies 296 ticks below 2^32, so the following 200 is read as a short step forward
    // over the wrap, not as a long step back.
    EXPECT_EQ(receive(t.rx, *t.s, t.now, 1, 4'294'967'000u).rtp_time, 4'294'967'000u);
    auto r = receive(t.rx, *t.s, t.now, 2, 200);
    EXPECT_EQ(r.rtp_time, (std::uint64_t{1} << 32) + 200);
    EXPECT_TRUE(r.is_new);
    EXPECT_EQ(receive(t.rx, *t.s, t.now, 3, 4'294'967'100u).rtp_time, 4'294'967'100u);  // back across the wrap

    // A repeated number is reported as not new, and neither the received count nor the list of
    // recent packets grows.
    auto dup = receive(t.rx, *t.s, t.now, 3, 4'294'967'100u);
    EXPECT_FALSE(dup.is_new);
    EXPECT_EQ(t.s->main_register->received, 3u);
    EXPECT_EQ(t.s->recent.size(), 3u);
    for (std::uint16_t n = 4; n < 50; ++n) receive(t.rx, *t.s, t.now, n, 1000u * n);
    EXPECT_EQ(t.s->recent.size(), kRecentPackets);
    // The list drops its oldest entries. Numbers 1 to 49 arrived without a gap, so the front is
    // the last kRecentPackets numbers' first one.
    EXPECT_EQ(t.s->recent.front().first, 49u - kRecentPackets + 1);
    EXPECT_EQ(t.s->recent.back(), (std::pair<SeqNo, std::uint64_t>{49, (std::uint64_t{1} << 32) + 49'000}));
}

TEST(StreamRxRegister, PauseAndUnpause) {
    Rx t;
    EXPECT_TRUE(t.s->paused);
    t.got(1);
    EXPECT_FALSE(t.s->paused);
    // Taking the change also consumes it, so the second call below finds nothing.
    auto change = take_pause_change(t.rx);
    ASSERT_TRUE(change);
    EXPECT_FALSE(change->paused);
    EXPECT_EQ(change->ssrc, 1111u);
    EXPECT_FALSE(take_pause_change(t.rx));

    const Instant deadline = t.now + t.rx.settings.pause_timeout;
    EXPECT_EQ(t.s->pause_deadline, deadline);
    // The deadline itself counts as expired: 1 ms before it the stream still runs, and exactly on
    // it the stream pauses and the deadline is cleared.
    stream_rx_timeout(t.rx, deadline - 1ms, 42, time_base(), t.out);
    EXPECT_FALSE(t.s->paused);
    stream_rx_timeout(t.rx, deadline, 42, time_base(), t.out);
    EXPECT_TRUE(t.s->paused);
    EXPECT_FALSE(t.s->pause_deadline);
    EXPECT_TRUE(take_pause_change(t.rx).value().paused);
}

TEST(StreamRxRegister, PureFormChangesNothingAndAgreesWithTheRecordingForm) {
    Rx t;
    t.got(65'530);
    record_max_seq(t.rx, 2222, 70'000);  // an RTX SSRC seen before
    // A copy, so that the comparison below would show an entry that the pure form had added or
    // changed.
    const auto highest = t.rx.highest;

    // Wrapping on the main register, from the table on a register not yet made.
    EXPECT_EQ(extended_seq_for_packet(t.rx, *t.s, 1111, 3, false), 65'539u);
    // The table holds 70,000 = 65,536 + 4,464 for this SSRC, so 4,500 extends within the same
    // cycle to 65,536 + 4,500 = 70,036.
    const SeqNo rtx = extended_seq_for_packet(t.rx, *t.s, 2222, 4'500, true);
    EXPECT_EQ(rtx, 70'036u);
    EXPECT_FALSE(t.s->rtx_register);
    EXPECT_EQ(t.rx.highest, highest);

    EXPECT_EQ(register_for_packet(t.rx, *t.s, 2222, 4'500, true), rtx);
    ASSERT_TRUE(t.s->rtx_register);
    EXPECT_FALSE(nack_register_missing(t.s->rtx_register->nack, 70'000));  // starts from the table

    // The preset high part fixes the next main packet's upper bits, once.
    t.s->preset_high = 7;
    // 7 * 65,536 + 5 = 458,757. The pure form leaves the preset where it is, so the recording form
    // gets the same number next and then uses the preset up.
    EXPECT_EQ(extended_seq_for_packet(t.rx, *t.s, 1111, 5, false), 7u * 65'536 + 5);
    EXPECT_EQ(register_for_packet(t.rx, *t.s, 1111, 5, false), 7u * 65'536 + 5);
    EXPECT_FALSE(t.s->preset_high);
}

TEST(StreamRxReport, BlockCountsJitterAndSenderReport) {
    // Suppressing NACKs matters here: numbers 4 and 7 are missing, and a NACK would upset the
    // exact count of two packets in out.
    Rx t(true);
    // 10 expected (1..10), 8 received, one duplicate.
    for (std::uint16_t n : {1, 2, 3, 5, 6, 8, 9, 10, 10}) receive(t.rx, *t.s, t.now, n, 3000u * n);
    // Set after the packets, because their identical arrival times with rising RTP times have
    // already moved the jitter. 1000 us at 90 kHz is 90 ticks, the unit the report block uses.
    t.s->main_register->jitter = 1000;  // microseconds
    const SystemTime sr_wall(std::chrono::seconds(1'700'000'100));
    t.s->sender_info = RxSenderInfo{{1111, std::chrono::time_point_cast<rtcp::WallTime::duration>(sr_wall), {}, 0, 0},
                                    t.now};
    t.now += 500ms;
    stream_rx_timeout(t.rx, t.now, 42, time_base(), t.out);
    auto rrs = of_kind<rtcp::ReceiverReport>(t.out);
    ASSERT_EQ(rrs.size(), 1u);
    ASSERT_EQ(rrs[0].reports.size(), 1u);
    const auto& b = rrs[0].reports[0];
    EXPECT_EQ(rrs[0].sender_ssrc, 42u);
    EXPECT_EQ(b.ssrc, 1111u);
    EXPECT_EQ(b.fraction_lost, 2 * 256 / 10);
    EXPECT_EQ(b.packets_lost, 2u);
    EXPECT_EQ(b.max_seq, 10u);
    EXPECT_EQ(b.jitter, 90u);
    EXPECT_EQ(b.last_sr_time, rtcp::ntp_middle32(rtcp::system_time_to_ntp(
                                  std::chrono::time_point_cast<rtcp::WallTime::duration>(sr_wall))));
    // The delay since the sender report is in units of 1/65,536 s, so the 500 ms step gives
    // 32,768.
    EXPECT_EQ(b.last_sr_delay, 32'768u);
    EXPECT_NEAR(t.s->stats.fraction_lost.value(), 51.0f / 255.0f, 1e-6);
    EXPECT_EQ(t.s->stats.jitter, 90u);

    // The XR with the RRTR follows its RR.
    ASSERT_EQ(t.out.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<rtcp::ExtendedReport>(t.out[1]));
    const auto& xr = std::get<rtcp::ExtendedReport>(t.out[1]);
    ASSERT_EQ(xr.blocks.size(), 1u);
    EXPECT_EQ(std::get<rtcp::Rrtr>(xr.blocks[0]).ntp_time,
              std::chrono::time_point_cast<rtcp::WallTime::duration>(to_system_time(time_base(), t.now)));

    // Not due again before the interval; the next interval counts afresh.
    t.out.clear();
    stream_rx_timeout(t.rx, t.now + t.rx.settings.rr_interval_video - 1ms, 42, time_base(), t.out);
    EXPECT_TRUE(of_kind<rtcp::ReceiverReport>(t.out).empty());
    for (std::uint16_t n = 11; n <= 20; ++n) receive(t.rx, *t.s, t.now, n, 3000u * n);
    t.now += t.rx.settings.rr_interval_video;
    stream_rx_timeout(t.rx, t.now, 42, time_base(), t.out);
    rrs = of_kind<rtcp::ReceiverReport>(t.out);
    ASSERT_EQ(rrs.size(), 1u);
    // The fraction covers just the interval since the last report, where 11 to 20 all arrived,
    // while the lost count is cumulative and keeps the earlier 2.
    EXPECT_EQ(rrs[0].reports[0].fraction_lost, 0u);
    EXPECT_EQ(rrs[0].reports[0].packets_lost, 2u);
}

TEST(StreamRxReport, MoreReceivedThanExpectedGivesNoLossAndANegativeCount) {
    Rx t;
    record_max_seq(t.rx, 1111, 50);  // a register made again starts from 50
    receive(t.rx, *t.s, t.now, 60, 0);
    receive(t.rx, *t.s, t.now, 55, 0);  // inside the window, before the first
    stream_rx_timeout(t.rx, t.now, 42, time_base(), t.out);
    // Expected counts from 60, the first packet received, to the max of 60, which is 1. Two
    // packets came in, so the loss is 1 - 2 = -1, and the fraction is held at 0.
    const auto b = of_kind<rtcp::ReceiverReport>(t.out).at(0).reports[0];
    EXPECT_EQ(b.fraction_lost, 0u);
    EXPECT_EQ(b.packets_lost, 0xff'ffffu);  // -1 in 24 bits
}

TEST(StreamRxReport, NoPacketsNoBlock) {
    Rx t;
    stream_rx_timeout(t.rx, t.now, 42, time_base(), t.out);
    auto rrs = of_kind<rtcp::ReceiverReport>(t.out);
    ASSERT_EQ(rrs.size(), 1u);
    // The report goes out even with nothing to say about the stream, and the extended report still
    // accompanies it.
    EXPECT_TRUE(rrs[0].reports.empty());
    EXPECT_EQ(of_kind<rtcp::ExtendedReport>(t.out).size(), 1u);
}

TEST(StreamRxReport, KeyframeAndRembRequests) {
    Rx t;
    // The FIR entry's sequence number has 8 bits: 257 requests run 0 to 255 and then 0 again,
    // while the statistic keeps counting. Each step uses up the pending request, so it is set
    // again every turn.
    for (int i = 0; i < 257; ++i) {
        t.s->pending_keyframe = KeyframeRequestKind::Fir;
        t.out.clear();
        stream_rx_timeout(t.rx, t.now, 42, time_base(), t.out);
    }
    auto firs = of_kind<rtcp::Fir>(t.out);
    ASSERT_EQ(firs.size(), 1u);
    EXPECT_EQ(firs[0].reports[0], (rtcp::FirEntry{1111, 0}));  // the 257th wraps to 0
    EXPECT_EQ(t.s->stats.firs, 257u);

    t.s->pending_keyframe = KeyframeRequestKind::Pli;
    t.s->pending_remb = 1.5e6f;
    t.out.clear();
    stream_rx_timeout(t.rx, t.now, 42, time_base(), t.out);
    EXPECT_EQ(of_kind<rtcp::Pli>(t.out).at(0), (rtcp::Pli{42, 1111}));
    EXPECT_EQ(of_kind<rtcp::Remb>(t.out).at(0), (rtcp::Remb{42, 0, 1.5e6f, {1111}}));
    EXPECT_EQ(t.s->stats.plis, 1u);
    EXPECT_FALSE(t.s->pending_keyframe);
    EXPECT_FALSE(t.s->pending_remb);
}

TEST(StreamRxBinding, NewSsrcOnAKnownMidRidReplacesTheMainOnce) {
    halvern::log::ScopedCapture cap;
    ReceiveStreams rx;
    FakeRxMedia media(Mid::from_str("v"));
    const MidRid hi{Mid::from_str("v"), Rid::from_str("hi")};
    const MidRid lo{Mid::from_str("v"), Rid::from_str("lo")};
    auto* s_lo = new_stream_rx(rx, R0, 10, std::nullopt, lo, true);
    auto* s = new_stream_rx(rx, R0, 20, std::nullopt, hi, true);
    receive(rx, *s_lo, R0, 1, 0);
    receive(rx, *s, R0, 1, 0);
    // Filled in so that the check after the switch can tell cleared from never set. The lookup
    // below likewise puts SSRC 20 in the cache, to show that its entry is removed.
    s->sender_info = RxSenderInfo{};
    EXPECT_EQ(find_stream_rx(rx, R0, 20), (StreamLookup{hi, 20}));
    for (Pt pt : {96, 98}) {
        for (const auto& rid : {std::optional<Rid>(Rid::from_str("hi")), std::optional<Rid>(Rid::from_str("lo"))}) {
            media.buffers.emplace(DepackKey{pt, rid}, DepackBuffer(Codec::Null, make_depacketizer(Codec::Null), 0));
        }
    }

    s = stream_rx_for_packet(rx, R0, hi, 30, std::optional<Ssrc>(31), media, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ssrc, 30u);
    EXPECT_EQ(s->previous_main, 20u);
    EXPECT_FALSE(s->main_register);
    EXPECT_FALSE(s->sender_info);
    EXPECT_TRUE(s->recent.empty());
    EXPECT_EQ(s->rtx, 31u);
    EXPECT_EQ(rx.streams.count(20), 0u);
    // The stream moved to the new SSRC instead of being added beside the old one, so the count
    // stays at 2.
    EXPECT_EQ(rx.streams.size(), 2u);
    // The buffers of that rid start afresh; the other rid's stay.
    ASSERT_EQ(media.buffers.size(), 2u);
    for (const auto& [key, b] : media.buffers) EXPECT_EQ(key.second, Rid::from_str("lo"));
    EXPECT_EQ(cap->count("Change main SSRC: 20 -> 30 MidRid(Mid(v), Rid(hi))"), 1u);
    EXPECT_FALSE(find_stream_rx(rx, R0, 20));  // its cache entry went
    EXPECT_EQ(find_stream_rx(rx, R0, 31), (StreamLookup{hi, 30}));

    // A late packet of the old SSRC makes a stream of its own but never
    // switches this one back.
    stream_rx_for_packet(rx, R0, hi, 20, std::nullopt, media, true);
    EXPECT_EQ(rx.get(30)->ssrc, 30u);
    EXPECT_EQ(media.buffers.size(), 2u);
    // The other rid's stream was never touched.
    EXPECT_EQ(rx.get(10)->main_register->received, 1u);
}

TEST(StreamRxBinding, RtxChangesDropTheRtxRegister) {
    halvern::log::ScopedCapture cap;
    ReceiveSettings settings;
    settings.log_session = "s7";
    ReceiveStreams rx(settings);
    auto* s = new_stream_rx(rx, R0, 1, std::optional<Ssrc>(2), kVideo, false);
    const auto lines = cap->find("pelago::streams::receive", "SSRC 1 associated with RTX: 2");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("session"), "s7");
    register_for_packet(rx, *s, 2, 100, true);
    ASSERT_TRUE(s->rtx_register);
    // The register follows the number sequence of one RTX SSRC. Setting the same SSRC must keep
    // it, whereas a change to 3 drops it, since the numbers of 3 have no relation to those of 2.
    set_stream_rx_rtx(*s, 2);
    EXPECT_TRUE(s->rtx_register);  // same SSRC: nothing changes
    new_stream_rx(rx, R0, 1, std::optional<Ssrc>(3), kVideo, false);
    EXPECT_EQ(s->rtx, 3u);
    EXPECT_FALSE(s->rtx_register);
    EXPECT_EQ(cap->count("Change RTX SSRC 2 -> 3 for main SSRC: 1 MidRid(Mid(v), None)"), 1u);
}

TEST(StreamRxLookup, CacheEntriesLiveWhileUsed) {
    ReceiveStreams rx;
    new_stream_rx(rx, R0, 1, std::optional<Ssrc>(2), kVideo, true);
    EXPECT_FALSE(find_stream_rx(rx, R0, 9));
    EXPECT_EQ(find_stream_rx(rx, R0, 2), (StreamLookup{kVideo, 1}));
    // This use refreshes the entry for 1 at 5 s, while the one for 2 stays at 0 s. That difference
    // decides which survives the sweep at 31 s.
    EXPECT_EQ(find_stream_rx(rx, R0 + 5s, 1), (StreamLookup{kVideo, 1}));
    std::deque<rtcp::Rtcp> out;
    stream_rx_timeout(rx, R0 + 1s, 0, time_base(), out);  // first sweep: all fresh
    // The failed lookup of 9 left no entry behind.
    EXPECT_EQ(rx.cache.size(), 2u);
    stream_rx_timeout(rx, R0 + 31s, 0, time_base(), out);  // 2 idle for 31 s, 1 for 26 s
    EXPECT_EQ(rx.cache.count(2), 0u);
    EXPECT_EQ(rx.cache.count(1), 1u);
    // Entry 1 has now been idle for 35 s but stays, because the last sweep was 9 s ago. At 42 s
    // the gap is 11 s, so a sweep runs and removes it.
    stream_rx_timeout(rx, R0 + 40s, 0, time_base(), out);  // within 10 s of the last sweep
    EXPECT_EQ(rx.cache.count(1), 1u);
    stream_rx_timeout(rx, R0 + 42s, 0, time_base(), out);
    EXPECT_TRUE(rx.cache.empty());
}

TEST(StreamRxCaps, StreamsAndTheTableOfHighestNumbers) {
    halvern::log::ScopedCapture cap;
    ReceiveStreams rx;
    for (Ssrc s = 0; s < kMaxStreamsRx; ++s) ASSERT_NE(new_stream_rx(rx, R0, s, std::nullopt, kVideo, true), nullptr);
    EXPECT_EQ(new_stream_rx(rx, R0, 1000, std::nullopt, kVideo, true), nullptr);
    EXPECT_EQ(new_stream_rx(rx, R0, 1001, std::nullopt, kVideo, true), nullptr);
    EXPECT_EQ(rx.streams.size(), kMaxStreamsRx);
    EXPECT_NE(new_stream_rx(rx, R0, 3, std::nullopt, kVideo, true), nullptr);  // existing ones still found
    EXPECT_EQ(cap->containing("No StreamRx for SSRC").size(), 1u);  // rate limited

    // No stream uses these SSRCs, so their entries may be evicted to keep the table within its
    // cap.
    for (Ssrc s = 0; s < 10 * kMaxHighestEntries; ++s) record_max_seq(rx, 5000 + s, s);
    EXPECT_LE(rx.highest.size(), kMaxHighestEntries);
    record_max_seq(rx, 7, 99);
    for (Ssrc s = 0; s < 10 * kMaxHighestEntries; ++s) record_max_seq(rx, 90'000 + s, s);
    EXPECT_EQ(rx.highest.at(7), 99u);  // a live stream's entry stays
}

TEST(StreamRxPacket, RtxRepairAndTheRecord) {
    ReceiveStreams rx;
    auto* s = new_stream_rx(rx, R0, 1, std::optional<Ssrc>(2), kVideo, false);
    RtpHeader h;
    h.ssrc = 2;
    h.payload_type = 97;
    h.sequence_number = 500;
    h.ext_vals.rid_repair = Rid::from_str("hi");
    const std::vector<std::uint8_t> payload{0x12, 0x34, 0xaa, 0xbb};
    // The first two payload bytes hold the original sequence number, high byte first, and are cut
    // off. The header is rewritten in place to the main SSRC, the given payload type and the
    // repaired rid.
    auto rest = stream_rx_repair_rtx(*s, h, payload, 96);
    EXPECT_EQ(std::vector<std::uint8_t>(rest.begin(), rest.end()), (std::vector<std::uint8_t>{0xaa, 0xbb}));
    EXPECT_EQ(h.sequence_number, 0x1234);
    EXPECT_EQ(h.ssrc, 1u);
    EXPECT_EQ(h.payload_type, 96);
    EXPECT_EQ(h.ext_vals.rid, Rid::from_str("hi"));
    EXPECT_FALSE(h.ext_vals.rid_repair);

    // One byte: number 0, the byte kept.
    const std::vector<std::uint8_t> one{0x07};
    EXPECT_EQ(stream_rx_repair_rtx(*s, h, one, 96).size(), 1u);
    EXPECT_EQ(h.sequence_number, 0);

    // The sender info goes out at the packet's clock rate, ticks unchanged.
    s->sender_info = RxSenderInfo{{1, {}, MediaTime(123'456, 1), 0, 0}, R0};
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(payload);
    auto p = stream_rx_packet_record(*s, h, bytes, R0, 77, 900, 90'000, true);
    EXPECT_EQ(p.seq_no, 77u);
    EXPECT_EQ(p.time, MediaTime(900, 90'000));
    EXPECT_EQ(p.payload.get(), bytes.get());  // shared, not copied
    EXPECT_TRUE(p.nackable);
    EXPECT_EQ(p.timestamp, R0);
    ASSERT_TRUE(p.sender_info);
    EXPECT_EQ(p.sender_info->rtp_time.ticks(), 123'456u);
    EXPECT_EQ(p.sender_info->rtp_time.frequency(), 90'000u);
    // A new payload type with another clock rate must update the remembered pair, or the sender
    // info would keep going out at 90 kHz.
    h.payload_type = 111;
    p = stream_rx_packet_record(*s, h, bytes, R0, 78, 900, 48'000, true);
    EXPECT_EQ(p.sender_info->rtp_time.frequency(), 48'000u);
    EXPECT_EQ(s->sender_info_pt_clock, (std::pair<Pt, std::uint32_t>{111, 48'000}));
}

TEST(StreamRx, ProbeMidIsTheSessionsOne) {
    // "~]probe" and nine zero bytes: the receive side names the stream the
    // pacer and the send streams name.
    EXPECT_EQ(probe_stream_mid(), pacer::probe_mid());
    // Equality alone would still hold if both names changed together, so the prefix is checked as
    // well.
    EXPECT_TRUE(probe_stream_mid().text().starts_with("~]probe"));
}

}  // namespace
}  // namespace pelago::streams
