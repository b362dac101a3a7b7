// The session's RTP receive path on protected datagrams built here: what
// a genuine packet makes and delivers, and that a packet SRTP refuses
// changes no stream, register, route or transport-wide entry.

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "media/rtc/media_session.hpp"
#include "media/rtc/tests/session_time.hpp"
#include "media/srtp/profile.hpp"

namespace pelago {
namespace {

using namespace std::chrono_literals;

constexpr Pt kPt = 96;
constexpr Pt kRtxPt = 97;
constexpr Ssrc kMain = 1000;
constexpr Ssrc kRtx = 2000;
using session_fixture::kBase;
using session_fixture::T0;

std::vector<std::uint8_t> material(std::uint8_t seed) {
    std::vector<std::uint8_t> m(srtp::srtp_keying_material_len(srtp::SrtpProfile::AeadAes128Gcm));
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return m;
}

struct Receiver {
    Receiver() {
        PayloadParams h264;
        h264.pt = kPt;
        h264.resend = kRtxPt;
        h264.spec = {Codec::H264, 90000, std::nullopt, {}};
        h264.fb_nack = true;
        PayloadParams rtx;
        rtx.pt = kRtxPt;
        rtx.spec = {Codec::Rtx, 90000, std::nullopt, {}};
        session.codec_config = {h264, rtx};
        exts.set(1, Extension(ExtensionKind::RtpMid));
        exts.set(3, Extension(ExtensionKind::TransportSequenceNumber));
        session.extensions = exts;
        Media m;
        m.mid = Mid::from_str("v");
        m.direction = Direction::RecvOnly;
        m.extensions = exts;
        m.remote_pts = {kPt, kRtxPt};
        session.medias.push_back(m);
        session.srtp_rx = srtp::new_srtp_context(srtp::SrtpProfile::AeadAes128Gcm, material(3), srtp::KeyingHalf::Client);
        sender.emplace(srtp::new_srtp_context(srtp::SrtpProfile::AeadAes128Gcm, material(3), srtp::KeyingHalf::Client));
        forger.emplace(srtp::new_srtp_context(srtp::SrtpProfile::AeadAes128Gcm, material(9), srtp::KeyingHalf::Client));
        (void)streams::new_stream_rx(session.rx, T0, kMain, kRtx, MidRid{m.mid, std::nullopt}, false);
    }

    struct Packet {
        Ssrc ssrc = kMain;
        Pt pt = kPt;
        std::uint16_t seq = 100;
        std::optional<Mid> mid = std::nullopt;
        std::optional<std::uint16_t> twcc = 7;
        std::vector<std::uint8_t> payload = {0x65, 1, 2, 3};
        bool forged = false;
    };
    void receive(const Packet& p, Instant at = T0) {
        RtpHeader h;
        h.payload_type = p.pt;
        h.sequence_number = p.seq;
        h.timestamp = 9000;
        h.ssrc = p.ssrc;
        h.marker = true;
        h.has_extension = true;
        h.ext_vals.mid = p.mid;
        h.ext_vals.transport_cc = p.twcc;
        std::vector<std::uint8_t> buf(200);
        const std::size_t header_len = write_rtp_header(h, buf, exts, kBase);
        buf.resize(header_len);
        buf.insert(buf.end(), p.payload.begin(), p.payload.end());
        auto& ctx = p.forged ? *forger : *sender;
        const auto datagram = srtp::protect_rtp(ctx, buf, header_len, p.seq);
        auto parsed = parse_rtp_header(datagram, exts);
        ASSERT_TRUE(parsed);
        handle_rtp(session, at, *parsed, datagram, kBase);
    }
    std::vector<event::MediaData> frames() {
        std::vector<event::MediaData> out;
        while (auto f = pop_depacketized(session, T0 + 1s)) {
            if (!*f) break;
            out.push_back(std::move(**f));
        }
        return out;
    }

    // What a forged packet must leave as it was.
    using Streams = std::vector<std::tuple<Ssrc, std::optional<Ssrc>, bool, bool, bool>>;
    struct State {
        Streams streams;
        std::map<Ssrc, SeqNo> highest;
        std::size_t routes = 0;
        std::uint64_t arrivals = 0;
        bool probe_params = false;
        friend bool operator==(const State&, const State&) = default;
    };
    State state() const {
        State s;
        for (const auto& [key, r] : session.rx.streams) {
            s.streams.emplace_back(r.ssrc, r.rtx, r.main_register.has_value(), r.rtx_register.has_value(),
                                   r.preset_high.has_value());
        }
        s.highest = {session.rx.highest.begin(), session.rx.highest.end()};
        s.routes = session.rx.cache.size();
        s.arrivals = session.twcc_rx.registrations();
        s.probe_params = session.probe_params.has_value();
        return s;
    }

    Session session;
    ExtensionMap exts;
    std::optional<srtp::SrtpContext> sender;
    std::optional<srtp::SrtpContext> forger;
};

TEST(ReceivePath, ForgedPacketsChangeNothing) {
    struct Row {
        const char* name;
        Receiver::Packet packet;
    };
    const Row rows[] = {
        {"a new SSRC on a known mid", {.ssrc = 5555, .mid = Mid::from_str("v"), .forged = true}},
        {"the probe SSRC", {.ssrc = 0, .forged = true}},
        {"the stream's RTX SSRC", {.ssrc = kRtx, .pt = kRtxPt, .payload = {0, 100, 0x65, 1}, .forged = true}},
        {"the main SSRC far ahead", {.seq = 40000, .forged = true}},
        {"a resend on a new RTX SSRC", {.ssrc = 7777, .pt = kRtxPt, .mid = Mid::from_str("v"),
                                        .payload = {0, 100, 0x65, 1}, .forged = true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Receiver r;
        // The stream has a history the forgery could disturb.
        r.receive({.seq = 90});
        ASSERT_EQ(r.frames().size(), 1u);
        const auto before = r.state();
        const auto bytes = r.session.bytes_rx;
        r.receive(row.packet);
        EXPECT_EQ(r.state(), before);
        EXPECT_EQ(r.session.bytes_rx, bytes);
        EXPECT_TRUE(r.frames().empty());
        // The stream still takes its own next packet.
        r.receive({.seq = 91, .twcc = 8});
        EXPECT_EQ(r.frames().size(), 1u);
    }
}

TEST(ReceivePath, GenuinePackets) {
    {
        // A first packet on a new SSRC naming a known mid re-keys the mid's
        // stream and is delivered in the same call.
        Receiver r;
        r.receive({.ssrc = 5555, .mid = Mid::from_str("v")});
        ASSERT_TRUE(r.session.rx.get(5555));
        EXPECT_FALSE(r.session.rx.get(kMain));
        EXPECT_EQ(r.frames().size(), 1u);
        EXPECT_EQ(r.session.twcc_rx.registrations(), 1u);
    }
    {
        // Without a mid an unknown SSRC has no route.
        Receiver r;
        r.receive({.ssrc = 5555});
        EXPECT_FALSE(r.session.rx.get(5555));
        EXPECT_TRUE(r.frames().empty());
    }
    {
        // The same packet twice is delivered once.
        Receiver r;
        r.receive({.seq = 10});
        r.receive({.seq = 10});
        EXPECT_EQ(r.frames().size(), 1u);
        EXPECT_EQ(r.session.rx.get(kMain)->stats.packets, 1u);
    }
    {
        // A resend carries the original number; one of a single byte holds
        // no number and repairs nothing, an empty one is padding.
        Receiver r;
        r.receive({.seq = 10});
        r.receive({.ssrc = kRtx, .pt = kRtxPt, .seq = 500, .payload = {0x07}});
        r.receive({.ssrc = kRtx, .pt = kRtxPt, .seq = 501, .payload = {}});
        EXPECT_EQ(r.session.rx.get(kMain)->stats.packets, 1u);
        r.receive({.ssrc = kRtx, .pt = kRtxPt, .seq = 502, .payload = {0, 11, 0x65, 9}});
        const auto& s = *r.session.rx.get(kMain);
        EXPECT_EQ(s.stats.packets, 2u);
        EXPECT_FALSE(s.main_register->nack.missing(11));
        EXPECT_EQ(r.frames().size(), 2u);
    }
    {
        // SSRC 0 is probe traffic: registered, never delivered.
        Receiver r;
        r.receive({.ssrc = 0, .pt = 120});
        ASSERT_TRUE(r.session.rx.get(0));
        EXPECT_EQ(r.session.probe_params->pt, 120);
        EXPECT_TRUE(r.frames().empty());
        EXPECT_EQ(r.session.bytes_rx, 0u);
        EXPECT_EQ(r.session.twcc_rx.registrations(), 1u);
    }
}

TEST(ReceivePath, AbsoluteSendTimeIsNeverInTheFuture) {
    // The anchor's wall time is a whole number of 64 s cycles: 100 s after
    // it, the cycle began 64 s after the anchor and `now` sits 36 s into it.
    const Instant now = kBase.instant + 100s;
    struct Row {
        const char* name;
        Duration position;
        Duration expected;  // after the anchor
    };
    const Row rows[] = {
        {"earlier in this cycle", 30s, 94s},
        {"exactly now", 36s, 100s},
        {"just after now: the previous cycle", 37s, 37s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(abs_send_instant(kBase, already_happened() + row.position, now), kBase.instant + row.expected);
    }
}

}  // namespace
}  // namespace pelago
