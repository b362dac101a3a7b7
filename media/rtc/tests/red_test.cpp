// Redundant audio (RED): what the answer agrees to for the browsers'
// recorded offers, and Opus frames sent wrapped in RED by one session and
// received by another through SRTP with packets lost on the way.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "media/format/codec_match.hpp"
#include "media/rtc/media_session.hpp"
#include "media/rtc/tests/two_ends.hpp"
#include "media/rtc/writer.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/write.hpp"
#include "media/srtp/profile.hpp"

namespace pelago::test {
namespace {

using namespace std::chrono_literals;

// The numbers Chromium offers: Opus 111, RED 63 carrying it.
constexpr Pt kOpus = 111;
constexpr Pt kRed = 63;
constexpr Ssrc kSsrc = 4242;
constexpr std::uint32_t kFrameTicks = 960;  // 20 ms at 48 kHz
const Instant T0 = already_happened() + 100s;
const BeginningOfTime kBase{already_happened(), SystemTime(std::chrono::seconds(1'800'000'000))};

std::string recorded(const std::string& name) {
    std::ifstream in(std::filesystem::path(HALVERN_SOURCE_DIR) / "media/sdp/tests/data" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

PayloadParams opus(Pt pt, std::optional<Pt> red) {
    PayloadParams p;
    p.pt = pt;
    p.red = red;
    p.spec = {Codec::Opus, 48000, 2, {}};
    return p;
}

TEST(RedNegotiation, KeptForAudioOnlyWhereTheOfferHasIt) {
    struct Case {
        const char* offer;
        bool audio_red;
    };
    for (const Case& c : {Case{"chromium_audio_video.sdp", true}, Case{"firefox_audio_video.sdp", false}}) {
        SCOPED_TRACE(c.offer);
        halvern::base::ManualClock clock;
        halvern::base::SeededRandom random{7};
        RtcConfig config;
        config.set_dtls_cert(shared_cert(0));
        // Our own preferences differ from the offer's numbers; the video
        // entries ask for RED too, which video never keeps.
        config.codec_config.push_back(opus(100, 101));
        retain_codec_config(config.codec_config);
        for (auto& e : config.codec_config) {
            if (e.spec.codec == Codec::H264 && !e.red) e.red = 120;
        }
        auto rtc = Rtc::make(config, clock, random).value();
        auto offer = sdp::parse_sdp(recorded(c.offer));
        ASSERT_TRUE(offer);
        auto answer = rtc.accept_offer(*offer);
        ASSERT_TRUE(answer) << answer.error().text();
        const std::string text = sdp::write_sdp(answer->description);

        const auto& cfg = rtc.session().codec_config;
        const auto entry = std::find_if(cfg.begin(), cfg.end(), [](const PayloadParams& p) {
            return p.spec.codec == Codec::Opus;
        });
        ASSERT_NE(entry, cfg.end());
        if (c.audio_red) {
            EXPECT_EQ(entry->pt, kOpus);
            EXPECT_EQ(entry->red, std::optional<Pt>(kRed)) << "the offer's RED number";
            EXPECT_NE(text.find("a=rtpmap:63 red/48000/2\r\n"), std::string::npos) << text;
            EXPECT_NE(text.find("a=fmtp:63 111/111\r\n"), std::string::npos) << text;
        } else {
            EXPECT_FALSE(entry->red);
            EXPECT_EQ(text.find("red/48000"), std::string::npos) << text;
        }
        EXPECT_TRUE(!c.audio_red || std::any_of(cfg.begin(), cfg.end(), [](const PayloadParams& p) {
                        return p.spec.codec == Codec::H264 && p.locked;
                    }));
        for (const auto& e : cfg) {
            // Entries the offer matched; the others keep their own numbers.
            if (e.spec.codec == Codec::H264 && e.locked) {
                EXPECT_FALSE(e.red) << "RED is for audio only";
            }
        }
        EXPECT_EQ(text.find("red/90000"), std::string::npos) << text;
    }
}

std::vector<std::uint8_t> material() {
    std::vector<std::uint8_t> m(srtp::srtp_keying_material_len(srtp::SrtpProfile::AeadAes128Gcm));
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 5 + 1);
    return m;
}

// One Opus frame's bytes: its index in every byte, a length of its own.
std::vector<std::uint8_t> frame_bytes(std::size_t i) { return std::vector<std::uint8_t>(60 + i, static_cast<std::uint8_t>(i)); }

struct RedSender {
    RedSender(std::vector<std::uint32_t> distances, bool redundancy) {
        session.codec_config = {opus(kOpus, kRed)};
        session.red_distances = std::move(distances);
        Media m;
        m.mid = Mid::from_str("a");
        m.kind = MediaKind::Audio;
        m.direction = Direction::SendOnly;
        m.redundancy = redundancy;
        session.medias.push_back(m);
        halvern::base::SeededRandom random(5);
        auto s = streams::new_stream_tx(kSsrc, std::nullopt, m.mid, std::nullopt, {}, random);
        s.next_seq_no = 1000;
        session.streams_tx.insert_or_assign(kSsrc, std::move(s));
    }
    // Frame `i` packetized: its one packet.
    streams::RtpPacket send(std::size_t i) {
        QueuedFrame f;
        f.pt = kOpus;
        f.rtp_time = MediaTime(static_cast<std::int64_t>(48000 + i * kFrameTicks), 48000);
        f.wallclock = T0;
        f.marker = false;
        f.data = std::make_shared<const std::vector<std::uint8_t>>(frame_bytes(i));
        EXPECT_TRUE(queue_frame(session.medias[0], std::move(f)));
        EXPECT_TRUE(packetize_step(session, T0, kBase));
        auto& stream = session.streams_tx.at(kSsrc);
        streams::stamp_queue(stream, T0);
        auto p = stream.send_queue.next(T0);
        EXPECT_TRUE(p);
        EXPECT_TRUE(stream.send_queue.empty()) << "one packet a frame";
        return p ? std::move(*p) : streams::RtpPacket{};
    }
    Session session;
};

struct RedReceiver {
    RedReceiver() {
        session.codec_config = {opus(kOpus, kRed)};
        exts.set(1, Extension(ExtensionKind::RtpMid));
        session.extensions = exts;
        Media m;
        m.mid = Mid::from_str("a");
        m.kind = MediaKind::Audio;
        m.direction = Direction::RecvOnly;
        m.extensions = exts;
        m.remote_pts = {kOpus, kRed};
        session.medias.push_back(m);
        session.srtp_rx = srtp::new_srtp_context(srtp::SrtpProfile::AeadAes128Gcm, material(), srtp::KeyingHalf::Client);
        sender.emplace(srtp::new_srtp_context(srtp::SrtpProfile::AeadAes128Gcm, material(), srtp::KeyingHalf::Client));
        (void)streams::new_stream_rx(session.rx, T0, kSsrc, std::nullopt, MidRid{m.mid, std::nullopt}, false);
    }
    void receive(const streams::RtpPacket& p, Instant at) {
        RtpHeader h = p.header;
        h.has_extension = true;
        std::vector<std::uint8_t> buf(200);
        const std::size_t header_len = write_rtp_header(h, buf, exts, kBase);
        buf.resize(header_len);
        buf.insert(buf.end(), p.payload->begin(), p.payload->end());
        const auto datagram = srtp::protect_rtp(*sender, buf, header_len, p.seq_no);
        auto parsed = parse_rtp_header(datagram, exts);
        ASSERT_TRUE(parsed);
        handle_rtp(session, at, *parsed, datagram, kBase);
    }
    // Each delivered frame by the index its bytes carry.
    std::map<std::size_t, std::vector<std::uint8_t>> frames(Instant at) {
        std::map<std::size_t, std::vector<std::uint8_t>> out;
        while (auto f = pop_depacketized(session, at)) {
            if (!*f) break;
            const auto& data = (*f)->data;
            if (!data.empty()) out[data.front()] = data;
        }
        return out;
    }
    Session session;
    ExtensionMap exts;
    std::optional<srtp::SrtpContext> sender;
};

TEST(RedSendAndRecovery, BlocksCarryEarlierFramesOnTheRedNumber) {
    RedSender tx({1}, true);
    const auto first = tx.send(0);
    const auto second = tx.send(1);
    EXPECT_EQ(first.header.payload_type, kRed);
    EXPECT_EQ(second.header.payload_type, kRed);
    // The second payload: one 4-byte block header, the primary header, the
    // first frame, then its own.
    const auto& p = *second.payload;
    ASSERT_EQ(p.size(), 4 + 1 + frame_bytes(0).size() + frame_bytes(1).size());
    EXPECT_EQ(p[0], 0x80 | kOpus);
    EXPECT_EQ(((p[1] << 6) | (p[2] >> 2)), static_cast<int>(kFrameTicks));
    EXPECT_EQ(((p[2] & 3) << 8) | p[3], static_cast<int>(frame_bytes(0).size()));
    EXPECT_EQ(p[4], kOpus);

    RedSender plain({1}, false);
    EXPECT_EQ(plain.send(0).header.payload_type, kOpus) << "redundancy off: the plain payload";
    EXPECT_EQ(*plain.send(1).payload, frame_bytes(1));
}

TEST(RedSendAndRecovery, LostPacketsAreRebuiltFromTheirSuccessors) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> distances;
        bool redundancy;
        std::set<std::size_t> lost;
        std::set<std::size_t> missing;  // frames never delivered
    };
    const std::vector<Case> cases = {
        {"single losses, distance 1", {1}, true, {2, 5, 9}, {}},
        {"two in a row, distances 1 and 2", {1, 2}, true, {3, 4, 8}, {}},
        {"two in a row, distance 1 alone", {1}, true, {3, 4}, {3}},
        {"without RED nothing comes back", {1}, false, {2, 5}, {2, 5}},
        // A block is placed only within 9 numbers of the packet before it.
        {"ten in a row, distance 10", {10}, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    constexpr std::size_t kFrames = 12;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RedSender tx(c.distances, c.redundancy);
        RedReceiver rx;
        for (std::size_t i = 0; i < kFrames; ++i) {
            const auto packet = tx.send(i);
            if (!c.lost.contains(i)) rx.receive(packet, T0 + i * 20ms);
        }
        const auto got = rx.frames(T0 + 5s);
        for (std::size_t i = 0; i < kFrames; ++i) {
            SCOPED_TRACE(i);
            if (c.missing.contains(i)) {
                EXPECT_FALSE(got.contains(i));
                continue;
            }
            ASSERT_TRUE(got.contains(i));
            EXPECT_EQ(got.at(i), frame_bytes(i));
        }
        // Rebuilt packets count as received in the register, not in the
        // stream's byte and packet counts.
        const auto& stream = rx.session.rx.streams.at(kSsrc);
        EXPECT_EQ(stream.stats.packets, kFrames - c.lost.size());
    }
}

}  // namespace
}  // namespace pelago::test
