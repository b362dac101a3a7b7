/*
 * Drives the depacketizing buffers through the fixture's rig: hand-made packets go in through the
 * intake, frames and errors come out through the poll, and a manual clock decides when a wait has
 * run out. The checks cover reordering, loss, duplicates, sequence wrap, broken payloads, queue
 * limits and the VP8 layer rules. A packet carries its own arrival instant, while polls use the
 * rig's `now`, so a test moves `now` by hand before it expects a time limit to act. Much of the
 * checking rests on `contiguous`, which tells whether a frame follows the previous one without a
 * loss.
 */
#include "media/streams/depack_buffer.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/streams/tests/depack_fixture.hpp"

namespace pelago::streams {
namespace {

using namespace fixture;

using Bytes = std::vector<std::uint8_t>;

// Reduces frames to first sequence number and contiguity, so that one comparison checks which
// frames left, in what order, and where a gap was reported.
std::vector<std::pair<SeqNo, bool>> seqs(const std::vector<MediaData>& frames) {
    std::vector<std::pair<SeqNo, bool>> v;
    for (const auto& f : frames) v.emplace_back(f.seq_first, f.contiguous);
    return v;
}

TEST(DepackBuffer, ReorderedPacketsMakeOneFrameOnceComplete) {
    DepackRig r;
    r.push(rtp(3, 1000, true, fu_end(3), 96, r.now));
    EXPECT_FALSE(r.pop());
    r.push(rtp(1, 1000, false, fu_start(1), 96, r.now + 1ms));
    EXPECT_FALSE(r.pop());
    r.push(rtp(2, 1000, false, fu_mid(2), 96, r.now + 2ms));
    auto f = r.pop();
    ASSERT_TRUE(f && *f);
    const MediaData& m = **f;
    EXPECT_EQ(m.seq_first, 1u);
    EXPECT_EQ(m.seq_last, 3u);
    EXPECT_TRUE(m.contiguous);  // the first frame of a buffer
    // Packet 3 came in first, at `now`, and packet 1 a millisecond later: a frame's arrival is
    // that of its earliest packet, not of its lowest number.
    EXPECT_EQ(m.arrival, r.now);
    // The start code is put in front, and the NAL header is rebuilt from the two FU-A bytes: the
    // upper bits of 0x7C (0x60) with the type of 0x85 (5) give 0x65. The fragments' bytes 1, 2, 3
    // follow in sequence order.
    EXPECT_EQ(*m.data, (Bytes{0, 0, 0, 1, 0x65, 1, 2, 3}));
    EXPECT_EQ(std::get<H264Info>(m.codec_info), H264Info{true});
    EXPECT_EQ(m.mid, Mid::from_str("m"));
    EXPECT_EQ(m.pt, 96);
    EXPECT_EQ(m.params.spec.codec, Codec::H264);
    EXPECT_EQ(m.time, MediaTime(1000, 90'000));
    EXPECT_FALSE(m.talkspurt_start);  // a video codec
    EXPECT_EQ(to_string(m), "MediaData(mid: m, pt: 96, rid: None, time: 1000/90000, len: 8)");
    EXPECT_FALSE(r.pop());
}

// With no time limit only the number of complete frames queued behind a gap can end the wait. The
// clock stands still throughout, so nothing here can be released by time.
TEST(DepackBuffer, WithoutWaitLimitAGapHoldsFramesUntilWaitFramesQueue) {
    DepackRig r;
    r.settings.video_wait_limit.reset();
    r.frame(10, 2, 100);
    ASSERT_EQ(seqs(r.drain()), (std::vector<std::pair<SeqNo, bool>>{{10, true}}));
    r.push(rtp(12, 200, false, fu_start(12), 96, r.now));  // 13 lost
    r.frame(14, 2, 300);
    EXPECT_TRUE(r.drain().empty());
    EXPECT_FALSE(r.timeout());  // no time limit: nothing to wake for
    // The loop runs over 16, 18, ... 70, which is 28 frames; with the one at 14 that makes 29.
    // Frame 72 is the thirtieth and releases them all.
    for (SeqNo s = 16; s < 16 + 2 * 28; s += 2) r.frame(s, 2, static_cast<std::uint32_t>(s * 100));
    EXPECT_TRUE(r.drain().empty());  // 29 complete frames queued
    r.frame(72, 2, 7200);
    auto out = r.drain();
    ASSERT_EQ(out.size(), 30u);
    EXPECT_EQ(out[0].seq_first, 14u);
    EXPECT_FALSE(out[0].contiguous);
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_TRUE(out[i].contiguous) << i;
    EXPECT_EQ(r.buffer(96).size(), 0u);  // packet 12 went with them
}

// Each incomplete or blocked run waits from its own arrival. Packet 12 arrives at t12, frame 14
// half a second later and frame 16 a second after that, so the limits fall at t12 + 2 s, + 2.5 s
// and + 3.5 s.
TEST(DepackBuffer, WithWaitLimitTheStaleFrontRunBlocksUntilTheLimit) {
    DepackRig r;  // video: 2 s
    r.frame(10, 2, 100);
    ASSERT_EQ(r.drain().size(), 1u);
    const Instant t12 = r.now;
    r.push(rtp(12, 200, false, fu_start(12), 96, t12));
    r.now += 500ms;
    r.frame(14, 2, 300);
    const Instant t14 = r.now;
    r.now += 1s;
    r.frame(16, 2, 400);
    EXPECT_EQ(r.timeout(), t12 + 2s);
    // One microsecond early nothing moves; the limit takes effect at exactly t12 + 2 s.
    r.now = t12 + 2s - 1us;
    EXPECT_TRUE(r.drain().empty());
    r.now = t12 + 2s;
    EXPECT_TRUE(r.drain().empty());  // 12 dropped; C waits for its own limit
    EXPECT_EQ(r.buffer(96).last_out()->seq_no, 12u);
    EXPECT_TRUE(r.buffer(96).last_out()->skipped);
    EXPECT_EQ(r.timeout(), t14 + 2s);
    r.now = t14 + 2s;
    // Frame 16 leaves a second before its own limit: once 14 and 15 are out nothing is missing
    // before it. Only 14 carries the mark of the loss.
    EXPECT_EQ(seqs(r.drain()), (std::vector<std::pair<SeqNo, bool>>{{14, false}, {16, true}}));
}

TEST(DepackBuffer, WithWaitLimitARetransmissionInTimeFillsTheGap) {
    DepackRig r;
    r.frame(10, 2, 100);
    r.push(rtp(12, 200, false, fu_start(12), 96, r.now));
    r.frame(14, 2, 300);
    ASSERT_EQ(r.drain().size(), 1u);
    // At 1.9 s the limit of 2 s has not yet passed, so packet 12 is still queued and number 13
    // completes its frame. No loss is then reported on either frame.
    r.now += 1900ms;
    r.push(rtp(13, 200, true, fu_end(13), 96, r.now));
    EXPECT_EQ(seqs(r.drain()), (std::vector<std::pair<SeqNo, bool>>{{12, true}, {14, true}}));
}

// A new RTP time ends the first segment without a marker, which does not prove it whole, so it is
// held like a gap. The second frame has the next number, yet it must wait too, because the segment
// before it was skipped.
TEST(DepackBuffer, SegmentClosedByATimeChangeWaitsForTheLimit) {
    DepackRig r;
    r.push(rtp(1, 100, false, fu_start(1), 96, r.now));  // end mark lost
    r.push(rtp(2, 200, true, nal(2), 96, r.now + 10ms));
    EXPECT_TRUE(r.drain().empty());
    EXPECT_EQ(r.timeout(), r.now + 2s);
    r.now += 2s;
    EXPECT_TRUE(r.drain().empty());  // the first is given up, skipped
    EXPECT_TRUE(r.buffer(96).last_out()->skipped);
    // Packet 2 arrived 10 ms after packet 1, so its own 2 s end 10 ms after the first segment was
    // given up.
    EXPECT_EQ(r.timeout(), r.now + 10ms);
    r.now += 10ms;  // the second's own wait
    EXPECT_EQ(seqs(r.drain()), (std::vector<std::pair<SeqNo, bool>>{{2, false}}));
}

TEST(DepackBuffer, DuplicatesAndLatePackets) {
    halvern::log::ScopedCapture cap;
    DepackRig r;
    r.push(rtp(10, 100, false, fu_start(10), 96, r.now));
    r.push(rtp(10, 100, false, fu_start(10), 96, r.now));
    EXPECT_EQ(cap->count("Drop exactly same packet: 10"), 1u);
    r.push(rtp(11, 100, true, fu_end(11), 96, r.now));
    ASSERT_EQ(r.drain().size(), 1u);
    // The last number given out is 11, so 9 can no longer be placed in order and is refused on
    // entry, leaving the buffer empty.
    r.push(rtp(9, 50, true, nal(9), 96, r.now));
    EXPECT_EQ(cap->count("Drop before emitted: 9 <= 11"), 1u);
    EXPECT_EQ(r.buffer(96).size(), 0u);

    // Telephone events take late packets, which go out not contiguous.
    r.push(rtp(20, 800, true, {5, 0x0a, 0x00, 0xa0}, 101, r.now, 8'000));
    ASSERT_EQ(r.drain().size(), 1u);
    // Number 19 is older than the 20 already given out, the case in which the H.264 buffer above
    // refused its packet.
    r.push(rtp(19, 640, false, {5, 0x0a, 0x00, 0x50}, 101, r.now, 8'000));
    auto late = r.drain();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].seq_first, 19u);
    EXPECT_FALSE(late[0].contiguous);
}

TEST(DepackBuffer, SequenceNumbersAcrossTheWrapKeepTheirOrder) {
    DepackRig r;
    // `SeqNo` is the extended number: 65,536 is 0 in the 16-bit header field. Ordering by the
    // header field would put the end fragment before its start.
    r.push(rtp(65'536, 100, true, fu_end(1), 96, r.now));
    r.push(rtp(65'535, 100, false, fu_start(0), 96, r.now));
    auto out = r.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq_first, 65'535u);
    EXPECT_EQ(out[0].seq_last, 65'536u);
}

TEST(DepackBuffer, OneFramePerTelephoneEventReport) {
    DepackRig r(true);
    // The 12 payload bytes are three reports of 4 bytes, with durations 0x140, 0x280 and 0x3c0 in
    // their last two bytes.
    r.push(rtp(1, 8000, true, {5, 0x0a, 0x01, 0x40, 5, 0x0a, 0x02, 0x80, 5, 0x8a, 0x03, 0xc0}, 101, r.now, 8'000));
    auto out = r.drain();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].time, MediaTime(8000, 8'000));
    EXPECT_EQ(out[1].time, MediaTime(8000 + 0x140, 8'000));
    // A report starts where the durations before it end: 8000, then 8000 + 320 = 8320, then 8320 +
    // 640 = 8960.
    EXPECT_EQ(out[2].time, MediaTime(8000 + 0x140 + 0x280, 8'000));
    EXPECT_TRUE(out[0].talkspurt_start);
    EXPECT_FALSE(out[1].talkspurt_start);
    EXPECT_FALSE(out[2].talkspurt_start);
    EXPECT_EQ(*out[1].data, (Bytes{5, 0x0a, 0x02, 0x80}));
    // The end flag is the top bit of the report's second byte, set in 0x8a and clear in the 0x0a
    // of the other two.
    EXPECT_TRUE(std::get<TelephoneInfo>(out[2].codec_info).end);
    EXPECT_EQ(r.buffer(101).size(), 0u);
    // All three frames come from packet 1, which is removed once and recorded as the last one out.
    EXPECT_EQ(r.buffer(101).last_out()->seq_no, 1u);
}

TEST(DepackBuffer, MalformedFrameFailsAloneAndTheNextIsContiguous) {
    DepackRig r;
    r.frame(1, 1, 100);
    ASSERT_EQ(r.drain().size(), 1u);
    r.push(rtp(2, 200, true, {0x78, 0x00, 0x09, 0x65}, 96, r.now));  // STAP-A claims 9 bytes
    r.frame(3, 2, 300);
    // Uses `pop` because `drain` fails the test when it meets an error.
    auto err = r.pop();
    ASSERT_TRUE(err && !*err);
    EXPECT_EQ(err->error().mid, Mid::from_str("m"));
    EXPECT_EQ(err->error().pt, 96);
    EXPECT_EQ(err->error().error, PacketError::stap_a_size_larger_than_buffer(9, 1));
    // The broken packet 2 was received, not lost, so it leaves no gap and frame 3 still counts as
    // contiguous.
    EXPECT_EQ(seqs(r.drain()), (std::vector<std::pair<SeqNo, bool>>{{3, true}}));
}

TEST(DepackBuffer, FullQueueDropsTheOldestOrTheOlderNewcomer) {
    DepackRig r;
    r.settings.video_wait_limit.reset();
    r.push(rtp(1, 0, false, fu_mid(0), 96, r.now));  // a continuation: nothing can start here
    // One entry is in already, so the loop adds one fewer than the limit and fills the queue
    // exactly.
    for (SeqNo s = 100; s < 100 + kDepackQueueEntries - 1; ++s) r.push(rtp(s, 1, false, fu_mid(0), 96, r.now));
    ASSERT_EQ(r.buffer(96).size(), kDepackQueueEntries);
    r.push(rtp(0, 0, false, fu_mid(0), 96, r.now));  // older than all: dropped
    EXPECT_EQ(r.buffer(96).entries().front().meta.seq_no, 1u);
    // Number 50 is newer than the front entry 1, so 1 makes room for it. The size stays at the
    // limit and 50 is the new front.
    r.push(rtp(50, 0, false, fu_mid(0), 96, r.now));  // pushes out the oldest
    EXPECT_EQ(r.buffer(96).size(), kDepackQueueEntries);
    EXPECT_EQ(r.buffer(96).entries().front().meta.seq_no, 50u);
}

// Two payload types share one sequence: 98 takes 1, 4 and 6, and 96 takes 2 to 3 and 5. In the
// buffer of 96 the jump from 3 to 5 is no loss, since number 4 arrived for the other type.
TEST(DepackBuffer, FillersKeepAnotherPayloadTypeContiguous) {
    DepackRig r;
    r.frame(1, 1, 100, 98);
    r.frame(2, 2, 100, 96);
    r.frame(4, 1, 200, 98);
    r.frame(5, 1, 200, 96);
    r.frame(6, 1, 300, 98);
    auto out = r.drain();
    std::vector<std::tuple<Pt, SeqNo, bool>> got;
    for (const auto& f : out) got.emplace_back(f.pt, f.seq_first, f.contiguous);
    // Sorting by payload type and number keeps the check free of the order in which the two
    // buffers are polled.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::tuple<Pt, SeqNo, bool>>{
                       {96, 2, true}, {96, 5, true}, {98, 1, true}, {98, 4, true}, {98, 6, true}}));
}

// A VP8 payload descriptor with a two-byte picture ID, the TL0 index and the temporal layer, then
// one byte of frame header whose lowest bit is clear for a keyframe.
std::vector<std::uint8_t> vp8(std::uint16_t pid, std::uint8_t tl0, std::uint8_t tid, bool key) {
    return {0x90, 0xE0, static_cast<std::uint8_t>(0x80 | (pid >> 8)), static_cast<std::uint8_t>(pid), tl0,
            static_cast<std::uint8_t>(tid << 6), static_cast<std::uint8_t>(key ? 0x00 : 0x01)};
}

TEST(DepackBuffer, Vp8LayerChecks) {
    DepackRig r;
    // Every frame goes out at once; only the layer check decides.
    r.settings.video_wait_frames = 1;
    SeqNo seq = 1;
    // Every call uses the next sequence number, also after a dropped frame, so no packet ever
    // seems lost and any refusal or break comes from the layer fields.
    auto send = [&](std::uint16_t pid, std::uint8_t tl0, std::uint8_t tid, bool key = false) {
        r.push(rtp(seq, 100u * static_cast<std::uint32_t>(seq), true, vp8(pid, tl0, tid, key), 100, r.now));
        ++seq;
        return r.drain();
    };
    // Tells three results apart: true or false is the contiguity of the one frame that left, and
    // nullopt means the frame was held back or dropped.
    auto one = [](const std::vector<MediaData>& v) {
        return v.size() == 1 ? std::optional<bool>(v[0].contiguous) : std::nullopt;
    };
    EXPECT_EQ(one(send(10, 1, 0, true)), true);
    EXPECT_EQ(one(send(11, 1, 1)), true);          // higher layer, next picture
    EXPECT_EQ(one(send(13, 1, 1)), std::nullopt);  // skips picture 12: dropped
    EXPECT_EQ(one(send(14, 3, 0)), false);   // TL0 index jumps by 2
    EXPECT_EQ(one(send(15, 4, 0)), true);
    EXPECT_EQ(one(send(15, 5, 0)), std::nullopt);  // not a newer picture
    EXPECT_EQ(one(send(3, 1, 0, true)), false);    // a keyframe restarts the count
    EXPECT_EQ(one(send(4, 2, 0)), true);
    {
        halvern::log::ScopedCapture cap;
        // A second base-layer picture with TL0 index 2 contradicts the one before it. Both frames
        // still leave, only not as contiguous.
        EXPECT_EQ(one(send(5, 2, 0)), false);
        EXPECT_EQ(one(send(6, 2, 0)), false);
        // The warning a peer can cause with every frame is rate limited.
        EXPECT_EQ(cap->containing("must have different tl0 picture id").size(), 1u);
    }
}

TEST(DepackBuffer, PollTimeouts) {
    DepackRig r;
    EXPECT_FALSE(r.timeout());
    r.frame(1, 1, 100);
    EXPECT_FALSE(r.timeout());  // goes out at once
    ASSERT_EQ(r.drain().size(), 1u);
    r.frame(3, 1, 300);  // 2 missing
    EXPECT_EQ(r.timeout(), r.now + 2s);
    // Audio media wait 1 s.
    DepackRig a(true);
    a.push(rtp(1, 960, true, {1}, 111, a.now, 48'000));
    ASSERT_EQ(a.drain().size(), 1u);
    a.push(rtp(3, 2880, true, {3}, 111, a.now, 48'000));
    EXPECT_EQ(a.timeout(), a.now + 1s);
    // A limit that would overflow the clock gives none.
    r.settings.video_wait_limit = not_happening() - already_happened();
    // Frame 3 is still queued behind the missing 2, so the empty result comes from the limit and
    // not from an empty buffer.
    EXPECT_FALSE(r.timeout());
}

TEST(DepackBuffer, HeldFrameIsDepacketizedOnce) {
    halvern::log::ScopedCapture cap;
    DepackRig r;
    r.frame(1, 1, 100);
    ASSERT_EQ(r.drain().size(), 1u);
    r.frame(3, 1, 300);
    EXPECT_TRUE(r.drain().empty());
    EXPECT_TRUE(r.drain().empty());
    // The first poll depacketizes the held frame and the later one finds the stored result, which
    // this log line shows.
    EXPECT_GE(cap->containing("depack cache hit for segment start").size(), 1u);
    r.now += 2s;
    auto out = r.drain();
    ASSERT_EQ(out.size(), 1u);
    // One start code and one payload: polling while the frame was held added nothing to its data.
    EXPECT_EQ(*out[0].data, (Bytes{0, 0, 0, 1, 0x65, 3}));
}

TEST(DepackIntake, CapsDirectionModeAndParameters) {
    halvern::log::ScopedCapture cap;
    {
        DepackRig r;
        for (Pt pt = 0; pt < 20; ++pt) r.params.push_back(payload_params(pt, Codec::Null, 90'000));
        for (Pt pt = 0; pt < 20; ++pt) r.push(rtp(pt, 0, true, {1}, pt, r.now));
        EXPECT_EQ(r.media.buffers.size(), kMaxDepackBuffersPerMedia);
        EXPECT_EQ(cap->containing("receive buffers already").size(), 1u);  // rate limited
    }
    {
        DepackRig r;
        r.settings.video_wait_limit.reset();
        // 9 MiB of frames that never complete: the oldest go first.
        const std::vector<std::uint8_t> big(64 * 1024, 0);
        // The even numbers leave a gap after every packet and the bytes set below make each a
        // middle fragment, so no frame can start or complete. 144 packets of 64 KiB exceed the
        // byte limit.
        for (SeqNo s = 0; s < 9 * 16; ++s) {
            auto p = big;
            p[0] = 0x7C;
            p[1] = 0x05;
            r.push(rtp(2 * s, static_cast<std::uint32_t>(s), false, p, 96, r.now + std::chrono::milliseconds(s)));
        }
        EXPECT_LE(r.buffer(96).queued_bytes(), kMaxQueuedBytesPerMedia);
        // Dropping stops as soon as the rest fits, so the total ends less than one packet below
        // the limit.
        EXPECT_GT(r.buffer(96).queued_bytes(), kMaxQueuedBytesPerMedia - big.size());
        EXPECT_GT(r.buffer(96).entries().front().meta.seq_no, 0u);
    }
    {
        DepackRig r;
        r.media.receiving = false;
        r.frame(1, 1, 100);
        EXPECT_TRUE(r.media.buffers.empty());
        r.media.receiving = true;
        r.push(rtp(1, 0, true, {1}, 97, r.now));  // an RTX payload type on a main SSRC
        EXPECT_TRUE(r.media.buffers.empty());
        r.push(rtp(1, 0, true, {1}, 120, r.now));  // no parameters
        EXPECT_TRUE(r.media.buffers.empty());
        r.settings.rtp_mode = true;
        r.frame(1, 1, 100);
        // A complete frame is ready by its packets, but the poll gives out no frames in RTP mode.
        EXPECT_FALSE(r.pop());
        r.settings.rtp_mode = false;
        // Parameters gone by the time the frame leaves: dropped silently.
        std::erase_if(r.params, [](const PayloadParams& p) { return p.pt == 96; });
        EXPECT_FALSE(r.pop());
        EXPECT_EQ(r.buffer(96).size(), 0u);
    }
}

TEST(DepackIntake, MediaDataTakesTheFirstPacketsCaptureTimeAndTheEarliestSenderInfo) {
    DepackRig r;
    // The first packet is stamped 5 ms after the second, yet its frame must come out first:
    // sequence numbers set the order, not arrival.
    auto a = rtp(1, 4500, false, fu_start(1), 102, r.now + 5ms);
    a.header.ext_vals.abs_capture_time = AbsCaptureTime{SystemTime(std::chrono::seconds(5)), std::nullopt};
    a.header.ext_vals.audio_level = -10;
    a.sender_info = rtcp::SenderInfo{7, {}, {}, 1, 1};
    auto b = rtp(2, 4500, true, fu_end(2), 102, r.now);
    b.header.ext_vals.video_orientation = 3;
    b.sender_info = rtcp::SenderInfo{7, {}, {}, 2, 2};
    b.time = MediaTime(100, 2'000);  // a time at another rate converts to the parameters'
    a.time = MediaTime(100, 2'000);
    r.push(a);
    r.push(b);
    auto out = r.drain();
    ASSERT_EQ(out.size(), 2u);  // null payloads are frames of their own
    // 100 at a rate of 2,000 is 50 ms, which is 4,500 at the 90,000 of the payload parameters.
    EXPECT_EQ(out[0].time, MediaTime(4500, 90'000));
    EXPECT_EQ(out[0].time.frequency(), 90'000u);
    EXPECT_EQ(out[0].ext_values.abs_capture_time, a.header.ext_vals.abs_capture_time);
    EXPECT_EQ(out[1].sender_info->sender_packet_count, 2u);
    EXPECT_EQ(out[1].ext_values.video_orientation, 3);

    // One frame of two packets: the last packet's values, the first's capture
    // time, the earliest packet's sender info.
    DepackRig h;
    // Stamping the first packet later than the last makes "first by number" and "earliest by
    // arrival" different packets, so the checks can tell which of the two supplies each value.
    auto c = rtp(1, 900, false, fu_start(1), 96, h.now + 5ms);
    c.header.ext_vals.abs_capture_time = a.header.ext_vals.abs_capture_time;
    c.sender_info = rtcp::SenderInfo{7, {}, {}, 1, 1};
    auto d = rtp(2, 900, true, fu_end(2), 96, h.now);
    d.header.ext_vals.video_orientation = 2;
    d.sender_info = rtcp::SenderInfo{7, {}, {}, 2, 2};
    h.push(c);
    h.push(d);
    out = h.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ext_values.abs_capture_time, c.header.ext_vals.abs_capture_time);
    EXPECT_EQ(out[0].ext_values.video_orientation, 2);
    // The second packet arrived earlier, so the sender info with packet count 2 wins, and its
    // instant is the frame's arrival.
    EXPECT_EQ(out[0].sender_info->sender_packet_count, 2u);
    EXPECT_EQ(out[0].arrival, h.now);
}

}  // namespace
}  // namespace pelago::streams
