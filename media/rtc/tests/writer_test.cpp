// The media writer on a session of exactly the media it needs: the queue's
// bound and order, the refusals, and the telephone-event series.
#include <gtest/gtest.h>

#include "media/rtc/offer.hpp"
#include "media/rtc/writer.hpp"

namespace pelago {
namespace {

using namespace std::chrono_literals;

// The format is left at its default, so a telephone-event entry has no max_event and write_event
// uses its own bound of 16.
PayloadParams entry(Pt pt, Codec codec, std::uint32_t rate) {
    PayloadParams p;
    p.pt = pt;
    p.spec = {codec, rate, std::nullopt, {}};
    return p;
}

// Calls the writer on a bare Session, with no ICE, DTLS or network. There is one telephone-event
// entry for each audio clock rate, 126 at 8000 and 110 at 48000, and the one stream has no rid.
struct Fixture {
    Fixture() {
        session.codec_config = {entry(108, Codec::H264, 90000), entry(111, Codec::Opus, 48000),
                                entry(9, Codec::G722, 8000), entry(126, Codec::TelephoneEvent, 8000),
                                entry(110, Codec::TelephoneEvent, 48000)};
        Media m;
        m.mid = Mid::from_str("0");
        m.direction = Direction::SendOnly;
        session.medias.push_back(m);
        StreamTx s;
        s.mid = m.mid;
        s.ssrc = 1234;
        session.streams_tx.insert_or_assign(s.ssrc, s);
    }
    Media& media() { return session.medias[0]; }
    // Builds a new Writer for each call, so a rid, marker or event set for one write never carries
    // over to the next.
    Writer writer() { return Writer(session, Mid::from_str("0")); }
    // All frames share one RTP time; the wallclock alone decides the place in the queue, and the
    // tag byte tells frames apart.
    std::expected<void, RtcError> frame(Instant at, std::uint8_t tag = 0) {
        const std::uint8_t data[] = {tag};
        return write_media(writer(), 108, at, MediaTime(90, 90000), data);
    }
    // Passes no audio, so only the event's own packets are queued. The default payload type, 9, is
    // G.722, which picks event entry 126.
    std::expected<void, RtcError> event(Instant at, Duration d, Pt pt = 9, std::uint8_t code = 5) {
        return write_media(writer().telephone_event({code, 10, d, true}), pt, at, MediaTime(8000, 8000), {});
    }
    Session session;
    Instant t0 = Instant{} + 100s;
};

TEST(MediaWriter, QueueBoundAndOrder) {
    Fixture f;
    // The tag wraps at 256, so frame 300 carries 44; the order check below applies the same cast.
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(f.frame(f.t0, static_cast<std::uint8_t>(i)));
    const auto refused = f.frame(f.t0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), RtcError::Kind::WriteWithoutPoll);
    // The refused write must leave the queue as it was.
    EXPECT_EQ(f.media().payload_queue.size(), 512u);
    // Equal instants keep their write order.
    for (int i = 0; i < 512; ++i) EXPECT_EQ((*f.media().payload_queue[i].data)[0], static_cast<std::uint8_t>(i));
    // Taking one frame out makes room for exactly one more; the refusal is not remembered.
    f.media().payload_queue.pop_front();
    EXPECT_TRUE(f.frame(f.t0));

    // A telephone-event packet due before a queued frame goes ahead of it.
    Fixture g;
    ASSERT_TRUE(g.frame(g.t0 + 30ms, 1));
    // The event's packets are due at 20, 40, 60 and 80 ms and the frame at 30 ms, so the frame,
    // though written first, ends up second.
    ASSERT_TRUE(g.event(g.t0, 40ms));
    const auto& q = g.media().payload_queue;
    ASSERT_EQ(q.size(), 5u);  // the event at 20 and 40 ms with two end repeats, and the frame
    EXPECT_EQ(q[0].pt, 126);
    EXPECT_EQ(q[1].pt, 108);
}

TEST(MediaWriter, Refusals) {
    Fixture f;
    // Payload type 100 is not in the codec list.
    EXPECT_EQ(write_media(f.writer(), 100, f.t0, MediaTime(0, 90000), {}).error().kind(), RtcError::Kind::UnknownPt);
    EXPECT_EQ(f.event(f.t0, 100ms, 108).error().kind(), RtcError::Kind::UnknownPt);  // event on video
    const std::uint8_t data[] = {1};
    // The media names no rids to send, so any rid is refused, even though a write without one
    // would pass.
    EXPECT_EQ(write_media(f.writer().rid(Rid::from_str("h")), 108, f.t0, MediaTime(0, 90000), data).error().kind(),
              RtcError::Kind::UnknownRid);
    f.media().send_rids = std::vector<Rid>{Rid::from_str("h")};
    // Accepted although the stream has no rid: a plain frame is checked against send_rids only,
    // and no stream is looked up for it.
    EXPECT_TRUE(write_media(f.writer().rid(Rid::from_str("h")), 108, f.t0, MediaTime(0, 90000), data));

    // A plain frame is queued whatever the direction; only an event is refused.
    set_media_direction(f.media(), Direction::RecvOnly);
    // Changing the direction dropped the frame queued just before.
    EXPECT_TRUE(f.media().payload_queue.empty());
    ASSERT_TRUE(f.frame(f.t0));
    const auto not_sending = f.event(f.t0, 100ms);
    EXPECT_EQ(not_sending.error().kind(), RtcError::Kind::NotSendingDirection);
    // The one entry is the plain frame; the refused event added nothing.
    EXPECT_EQ(f.media().payload_queue.size(), 1u);

    Fixture g;
    // With the direction still SendOnly, the event passes the earlier checks and fails only at the
    // search for a stream.
    g.session.streams_tx.clear();
    EXPECT_EQ(g.event(g.t0, 100ms).error().kind(), RtcError::Kind::NoSenderSource);
}

// A frame handed over is queued in its own buffer, one written from a span
// in a copy that leaves the caller's bytes alone; otherwise the two queue the
// same frame, so the same packets leave.
TEST(MediaWriter, HandedOverFrameKeepsItsBuffer) {
    Fixture f;
    f.media().send_rids = std::vector<Rid>{Rid::from_str("h")};
    ExtensionValues ext;
    ext.play_delay_min = MediaTime(10, 1000);
    ext.play_delay_max = MediaTime(40, 1000);
    // Forwarding keeps the kind of argument: a named vector is read as a span and copied, a moved
    // one goes to the overload that takes over its buffer.
    const auto write = [&](auto&& bytes) {
        return write_media(f.writer().rid(Rid::from_str("h")).marker(true).extensions(ext), 108, f.t0 + 5ms,
                           MediaTime(3000, 90000), std::forward<decltype(bytes)>(bytes));
    };
    const std::vector<std::uint8_t> frame{0, 0, 0, 1, 0x65, 7, 8, 9};
    std::vector<std::uint8_t> kept = frame;
    ASSERT_TRUE(write(kept));
    std::vector<std::uint8_t> given = frame;
    // Taken before the move. Moving a vector keeps its allocation, so finding the same address in
    // the queue proves that no copy was made.
    const std::uint8_t* given_bytes = given.data();
    ASSERT_TRUE(write(std::move(given)));

    const auto& q = f.media().payload_queue;
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(kept, frame);
    EXPECT_NE(q[0].data->data(), kept.data());
    EXPECT_EQ(q[1].data->data(), given_bytes);
    for (const auto& queued : q) {
        EXPECT_EQ(*queued.data, frame);
        EXPECT_EQ(queued.pt, 108);
        EXPECT_EQ(queued.rid, Rid::from_str("h"));
        EXPECT_EQ(queued.rtp_time.ticks(), 3000u);
        EXPECT_EQ(queued.wallclock, f.t0 + 5ms);
        EXPECT_EQ(queued.extensions, ext);
        EXPECT_TRUE(queued.marker);
    }
}

TEST(MediaWriter, TelephoneEventChecks) {
    struct Case {
        const char* what;
        Duration duration;
        std::uint8_t code;
        Pt pt;
        bool accepted;
    };
    // Both ends of the allowed duration are included. The upper limit is compared exactly, so one
    // nanosecond over 6 s is too long.
    const Case cases[] = {
        {"40 ms", 40ms, 5, 9, true},
        {"6 s", 6s, 5, 9, true},
        {"just under 40 ms", 39999us, 5, 9, false},
        {"just over 6 s", 6s + 1ns, 5, 9, false},
        {"event 16 with no bound", 100ms, 16, 9, true},
        {"event 17 with no bound", 100ms, 17, 9, false},
        {"opus at 48 kHz", 100ms, 5, 111, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh session for each case, or the 50 ms spacing after the previous accepted event
        // would refuse the next one.
        Fixture f;
        auto r = f.event(f.t0, c.duration, c.pt, c.code);
        EXPECT_EQ(r.has_value(), c.accepted);
        if (!r) {
            EXPECT_EQ(r.error().kind(), RtcError::Kind::Packet);
        }
    }
    // Events at least 50 ms apart; a media that stopped sending forgets.
    Fixture f;
    ASSERT_TRUE(f.event(f.t0, 100ms));
    // The first event ends at 100 ms, so the next may start at 150 ms and not at 149.
    EXPECT_FALSE(f.event(f.t0 + 149ms, 100ms));
    EXPECT_TRUE(f.event(f.t0 + 150ms, 100ms));
    set_media_direction(f.media(), Direction::Inactive);
    set_media_direction(f.media(), Direction::SendOnly);
    // The second event ended at 250 ms, which would hold the next one back until 300. It passes at
    // 260 only because leaving the sending direction cleared that memory.
    EXPECT_TRUE(f.event(f.t0 + 260ms, 100ms));
    // G.722 is 8000 Hz: without a telephone-event entry at that rate, none.
    Fixture g;
    // The 48 kHz entry, 110, remains, but it does not match the rate and is not used in its place.
    std::erase_if(g.session.codec_config, [](const PayloadParams& p) { return p.pt == 126; });
    EXPECT_EQ(g.event(g.t0, 100ms).error().kind(), RtcError::Kind::Packet);
}

TEST(MediaWriter, TelephoneEventSeries) {
    Fixture f;
    ASSERT_TRUE(f.event(f.t0, 100ms));
    const auto& q = f.media().payload_queue;
    ASSERT_EQ(q.size(), 7u);
    // 100 ms gives five packets 20 ms apart, then two repeats of the last. At 8000 Hz each step
    // adds 160 units; the repeats keep 800 and the end bit, while the RTP time stays at the
    // event's start.
    const int at_ms[] = {20, 40, 60, 80, 100, 120, 140};
    const std::uint16_t dur[] = {160, 320, 480, 640, 800, 800, 800};
    for (std::size_t i = 0; i < q.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(q[i].earliest, f.t0 + std::chrono::milliseconds(at_ms[i]));
        const auto& d = *q[i].data;
        EXPECT_EQ(d[0], 5);
        EXPECT_EQ((d[1] & 0x80) != 0, i >= 4);
        EXPECT_EQ(d[1] & 0x3f, 10);
        EXPECT_EQ((d[2] << 8) | d[3], dur[i]);
        EXPECT_EQ(q[i].marker, i == 0);
        EXPECT_EQ(q[i].rtp_time.ticks(), 8000u);
        EXPECT_EQ(q[i].wallclock, f.t0);
    }

    // 6 s at 48 kHz is 288 000 units: segments of 65 535 with their own
    // RTP time and start.
    Fixture g;
    ASSERT_TRUE(write_media(g.writer().telephone_event({1, 0, 6s, true}), 111, g.t0, MediaTime(48000, 48000), {}));
    std::vector<std::uint64_t> segment_times;
    for (const auto& p : g.media().payload_queue) {
        // A new segment shows as a change of RTP time between neighbours in the queue.
        if (segment_times.empty() || segment_times.back() != p.rtp_time.ticks()) {
            segment_times.push_back(p.rtp_time.ticks());
        }
        // The start of a segment follows from its RTP time: the second lies 65 535 units on, which
        // is 1 365 312 microseconds after cutting the half.
        EXPECT_EQ(p.wallclock, g.t0 + std::chrono::microseconds((p.rtp_time.ticks() - 48000) * 1'000'000 / 48000));
    }
    ASSERT_EQ(segment_times.size(), 5u);
    for (std::size_t i = 0; i < segment_times.size(); ++i) EXPECT_EQ(segment_times[i], 48000 + i * 65535);
    const auto& last = *g.media().payload_queue.back().data;
    // Four full segments take 262 140 units, so the last one reports the remaining 25 860.
    EXPECT_EQ((last[2] << 8) | last[3], 288000 - 4 * 65535);
}

}  // namespace
}  // namespace pelago
