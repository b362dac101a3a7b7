// The packetizing step on a session of exactly the media it needs: one
// frame a media a step, the earliest instant, the stream a frame goes on,
// and the refusals.

#include <gtest/gtest.h>

#include "media/rtc/media_session.hpp"
#include "media/rtc/tests/session_time.hpp"
#include "media/rtc/writer.hpp"

namespace pelago {
namespace {

using namespace std::chrono_literals;

using session_fixture::kBase;
using session_fixture::T0;

PayloadParams entry(Pt pt, Codec codec, std::uint32_t rate) {
    PayloadParams p;
    p.pt = pt;
    p.spec = {codec, rate, std::nullopt, {}};
    return p;
}

struct Fixture {
    Fixture() {
        session.codec_config = {entry(96, Codec::H264, 90000), entry(97, Codec::Rtx, 90000)};
        Media m;
        m.mid = Mid::from_str("v");
        m.direction = Direction::SendOnly;
        session.medias.push_back(m);
        halvern::base::SeededRandom random(5);
        auto s = streams::new_stream_tx(10, std::nullopt, m.mid, Rid::from_str("h"), {}, random);
        s.next_seq_no = 500;
        session.streams_tx.insert_or_assign(10, std::move(s));
    }
    void queue(Pt pt = 96, std::optional<Rid> rid = std::nullopt, std::optional<Instant> earliest = std::nullopt,
               std::size_t nal = 3000, std::uint8_t fill = 0x11) {
        QueuedFrame f;
        f.pt = pt;
        f.rid = rid;
        f.rtp_time = MediaTime(90000, 90000);
        f.wallclock = T0;
        f.earliest = earliest;
        std::vector<std::uint8_t> data = {0, 0, 0, 1, 0x65};
        data.resize(5 + nal, fill);
        f.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
        ASSERT_TRUE(queue_frame(session.medias[0], std::move(f)));
    }
    std::size_t queued() { return session.medias[0].payload_queue.size(); }
    const StreamTx& stream() { return session.streams_tx.at(10); }
    Session session;
};

TEST(PacketizeStep, OneFrameAMediaAStep) {
    Fixture f;
    for (int i = 0; i < 3; ++i) f.queue();
    ASSERT_TRUE(packetize_step(f.session, T0, kBase));
    EXPECT_EQ(f.queued(), 2u);
    const std::size_t per_frame = f.stream().send_queue.size();
    ASSERT_GT(per_frame, 1u) << "3000 bytes need several packets";
    ASSERT_TRUE(packetize_step(f.session, T0, kBase));
    ASSERT_TRUE(packetize_step(f.session, T0, kBase));
    EXPECT_EQ(f.queued(), 0u);
    EXPECT_EQ(f.stream().send_queue.size(), 3 * per_frame);
    EXPECT_EQ(f.stream().next_seq_no, 500 + 3 * per_frame);
    EXPECT_FALSE(f.stream().send_queue.head()) << "the timer step stamps the queue after packetizing";
    streams::stamp_queue(f.session.streams_tx.at(10), T0);
    const auto* head = f.stream().send_queue.head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->seq_no, 500u);
    EXPECT_TRUE(head->nackable);
    EXPECT_FALSE(head->header.marker) << "only a frame's last payload carries the marker";
}

// The payloads of a frame none of whose packets is left are spares that
// the next frames are built in, as many as a large keyframe leaves.
TEST(PacketizeStep, AGoneFramesPayloadsAreSparesForTheNext) {
    Fixture f;
    const auto payloads = [&] {
        auto& s = f.session.streams_tx.at(10);
        streams::stamp_queue(s, T0);
        std::vector<std::vector<std::uint8_t>> out;
        while (auto p = s.send_queue.next(T0)) out.push_back(*p->payload);
        return out;
    };
    f.queue();
    ASSERT_TRUE(packetize_step(f.session, T0, kBase));
    EXPECT_TRUE(f.session.payload_pool->spares.empty()) << "its packets still hold them";
    const auto first = payloads();
    ASSERT_GT(first.size(), 1u);
    EXPECT_EQ(f.session.payload_pool->spares.size(), first.size());

    f.queue();
    ASSERT_TRUE(packetize_step(f.session, T0, kBase));
    EXPECT_TRUE(f.session.payload_pool->spares.empty());
    EXPECT_EQ(payloads(), first);

    f.queue(96, std::nullopt, std::nullopt, 400'000);
    ASSERT_TRUE(packetize_step(f.session, T0, kBase));
    ASSERT_GT(f.stream().send_queue.size(), 256u);
    close_stream_tx(f.session.streams_tx.at(10));
    EXPECT_EQ(f.session.payload_pool->spares.size(), 256u);
}

// A packet's payload held elsewhere (a resend on its way out holds it)
// keeps its bytes and its frame's block while later frames are built from
// the pool; only once it is let go do the frame's payloads and block go
// back, and the next frame is built in them.
TEST(PacketizeStep, AHeldPayloadIsNotReusedUnderIt) {
    Fixture f;
    auto& pool = *f.session.payload_pool;
    const auto drain = [&](std::optional<std::size_t> keep = std::nullopt) {
        auto& s = f.session.streams_tx.at(10);
        streams::stamp_queue(s, T0);
        streams::Payload held;
        std::size_t n = 0;
        while (auto p = s.send_queue.next(T0)) {
            if (keep && n == *keep) held = p->payload;
            ++n;
        }
        return std::pair{held, n};
    };
    f.queue();
    ASSERT_TRUE(packetize_step(f.session, T0, kBase));
    auto [held, first] = drain(1);
    ASSERT_GT(first, 2u);
    const std::vector<std::uint8_t> bytes = *held;
    EXPECT_TRUE(pool.spares.empty()) << "the held payload keeps its whole frame";
    EXPECT_TRUE(pool.blocks.empty());

    for (std::uint8_t fill : {0x22, 0x33}) {
        f.queue(96, std::nullopt, std::nullopt, 3000, fill);
        ASSERT_TRUE(packetize_step(f.session, T0, kBase));
        (void)drain();
        EXPECT_EQ(*held, bytes);
    }
    EXPECT_EQ(pool.blocks.size(), 1u) << "each later frame's block went back and was taken again";

    held.reset();
    EXPECT_EQ(pool.blocks.size(), 2u);
    f.queue();
    ASSERT_TRUE(packetize_step(f.session, T0, kBase));
    EXPECT_EQ(pool.blocks.size(), 1u) << "the new frame's block is kept memory";
}

// However many frames go at once, the pool keeps at most its bound of
// block memory and of spare payloads.
TEST(PacketizeStep, ThePoolKeepsItsBound) {
    Fixture f;
    constexpr std::size_t kFrames = PayloadPool::kMaxBlocks + 8;
    for (std::size_t i = 0; i < kFrames; ++i) {
        f.queue(96, std::nullopt, std::nullopt, 12'000);
        ASSERT_TRUE(packetize_step(f.session, T0, kBase));
    }
    ASSERT_GT(f.stream().send_queue.size(), PayloadPool::kMaxSpares);
    close_stream_tx(f.session.streams_tx.at(10));
    EXPECT_EQ(f.session.payload_pool->blocks.size(), PayloadPool::kMaxBlocks);
    EXPECT_EQ(f.session.payload_pool->spares.size(), PayloadPool::kMaxSpares);
}

TEST(PacketizeStep, AFrameDueLaterHoldsItsMedia) {
    Fixture f;
    f.queue(96, std::nullopt, T0 + 1ms);
    ASSERT_TRUE(packetize_step(f.session, T0, kBase));
    EXPECT_EQ(f.queued(), 1u);
    ASSERT_TRUE(packetize_step(f.session, T0 + 1ms, kBase));
    EXPECT_EQ(f.queued(), 0u);
}

TEST(PacketizeStep, Refusals) {
    struct Row {
        const char* name;
        Pt pt;
        std::optional<Rid> rid;
        RtcError::Kind kind;
    };
    const Row rows[] = {
        {"a rid no stream has", 96, Rid::from_str("l"), RtcError::Kind::NoSenderSource},
        {"a codec without packetizer", 97, std::nullopt, RtcError::Kind::Packet},
        {"a payload type not negotiated", 100, std::nullopt, RtcError::Kind::Packet},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        f.queue(row.pt, row.rid);
        f.queue();
        const auto done = packetize_step(f.session, T0, kBase);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind(), row.kind);
        EXPECT_EQ(f.queued(), 1u) << "the refused frame is lost, the next waits";
        EXPECT_TRUE(f.stream().send_queue.empty());
        // A frame without rid takes the mid's first stream, whatever its rid.
        ASSERT_TRUE(packetize_step(f.session, T0, kBase));
        EXPECT_FALSE(f.stream().send_queue.empty());
    }
}

TEST(PacketizeStep, NothingWhileClosing) {
    Fixture f;
    f.queue();
    f.session.closing = true;
    ASSERT_TRUE(handle_session_timeout(f.session, T0, kBase));
    ASSERT_TRUE(handle_session_timeout(f.session, T0 + 1s, kBase));
    EXPECT_EQ(f.queued(), 1u);
    EXPECT_TRUE(f.session.feedback_tx.empty());
}

}  // namespace
}  // namespace pelago
