// Redundant audio (RED): what the answer agrees to for the browsers'
// recorded offers, and Opus frames sent wrapped in RED by one session and
// received by another through SRTP with packets lost on the way.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "media/format/codec_match.hpp"
#include "media/rtc/media_session.hpp"
#include "media/rtc/tests/recorded_offers.hpp"
#include "media/rtc/tests/session_time.hpp"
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
using session_fixture::kBase;
using session_fixture::T0;

// One codec table entry for stereo Opus at 48 kHz. An empty `red` stands for Opus without RED; a
// value is the payload number under which RED packets carry this Opus entry.
PayloadParams opus(Pt pt, std::optional<Pt> red) {
    PayloadParams p;
    p.pt = pt;
    p.red = red;
    p.spec = {Codec::Opus, 48000, 2, {}};
    return p;
}

// Each offer goes through a whole accept, and the outcome is checked in two places: the session's
// codec table and the text of the answer the browser would read. The Firefox row shows that asking
// for RED in our own preferences is not enough when the offer has none.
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
            // Entries that already name a RED number keep it and the rest share 120, so each H.264
            // entry goes into the accept with one. If it is gone afterwards, the accept removed
            // it.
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
            // The preferences said 100 and 101, yet the entry must now read 111 and 63. The
            // session has to take over the offer's numbers, since those are the ones the browser
            // sends and expects.
            EXPECT_EQ(entry->pt, kOpus);
            EXPECT_EQ(entry->red, std::optional<Pt>(kRed)) << "the offer's RED number";
            EXPECT_NE(text.find("a=rtpmap:63 red/48000/2\r\n"), std::string::npos) << text;
            // The RED format line lists the payload number of each level, first the primary and
            // then the redundant block. Both are Opus here, hence 111 twice.
            EXPECT_NE(text.find("a=fmtp:63 111/111\r\n"), std::string::npos) << text;
        } else {
            EXPECT_FALSE(entry->red);
            EXPECT_EQ(text.find("red/48000"), std::string::npos) << text;
        }
        // For the Chromium offer at least one H.264 entry must have been matched. Without this
        // check the loop below could find no locked entry and pass without testing anything.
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

// Fixed keying material, its length taken from the profile and its bytes running 1, 6, 11 and so
// on, modulo 256. Both SRTP contexts of RedReceiver are built from separate calls, so the result
// has to be the same each time or nothing would decrypt.
std::vector<std::uint8_t> material() {
    std::vector<std::uint8_t> m(srtp::srtp_keying_material_len(srtp::SrtpProfile::AeadAes128Gcm));
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 5 + 1);
    return m;
}

// One Opus frame's bytes: its index in every byte, a length of its own.
std::vector<std::uint8_t> frame_bytes(std::size_t i) { return std::vector<std::uint8_t>(60 + i, static_cast<std::uint8_t>(i)); }

// The sending end: a session with one send-only audio media and one stream. It has no SRTP
// context, so `send` hands out packets in the clear and RedReceiver protects them. `distances`
// says how many frames back each redundant block reaches: {1, 2} lets frame 5 travel together with
// frames 4 and 3.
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
        // Set by hand so that the numbering does not depend on the random source. It is also far
        // enough from 65535 that a dozen frames cannot wrap it.
        s.next_seq_no = 1000;
        session.streams_tx.insert_or_assign(kSsrc, std::move(s));
    }
    // Frame `i` packetized: its one packet.
    streams::RtpPacket send(std::size_t i) {
        // Frames are meant to be sent in order from 0, because the redundant blocks come from the
        // frames queued by earlier calls. Only the media time moves: frame 3 is stamped 48000 + 3
        // * 960 = 50880, while the wallclock and the sending time stay at T0.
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
        // A function that returns a value cannot use ASSERT, so a failure is recorded above and an
        // empty packet goes back instead of dereferencing nothing.
        return p ? std::move(*p) : streams::RtpPacket{};
    }
    Session session;
};

// The receiving end, plus the SRTP context of the far sender. `receive` puts a packet on the wire
// and takes it in again; `frames` then drains what the depacketizer has ready.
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
        // Both numbers have to be listed, because one stream may carry plain Opus on 111 and RED
        // on 63.
        m.remote_pts = {kOpus, kRed};
        session.medias.push_back(m);
        session.srtp_rx = srtp::new_srtp_context(srtp::SrtpProfile::AeadAes128Gcm, material(), srtp::KeyingHalf::Client);
        // The same half as the receiving context above. The halves hold different keys, so
        // protecting with the other one would make each packet fail authentication.
        sender.emplace(srtp::new_srtp_context(srtp::SrtpProfile::AeadAes128Gcm, material(), srtp::KeyingHalf::Client));
        (void)streams::new_stream_rx(session.rx, T0, kSsrc, std::nullopt, MidRid{m.mid, std::nullopt}, false);
    }
    void receive(const streams::RtpPacket& p, Instant at) {
        RtpHeader h = p.header;
        h.has_extension = true;
        std::vector<std::uint8_t> buf(200);
        // The header is written into a scratch buffer, which is cut to the length really used
        // before the payload is appended. `header_len` then tells protect_rtp where the encrypted
        // part begins; the header itself stays readable and can be parsed before decryption.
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
        // Two kinds of nothing end the loop: a false outer result and an empty inner one. Frames
        // are keyed by their first byte, which works because each test payload is one value
        // repeated.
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
    // The block header packs a marker bit and 7 bits of payload type, 14 bits of time offset and
    // 10 bits of length. Here 960 is 15 * 64, so p[1] is 15 and the top six bits of p[2] are 0;
    // the length 60 fits in p[3]. The whole payload is 4 + 1 + 60 + 61 = 126 bytes.
    EXPECT_EQ(((p[1] << 6) | (p[2] >> 2)), static_cast<int>(kFrameTicks));
    EXPECT_EQ(((p[2] & 3) << 8) | p[3], static_cast<int>(frame_bytes(0).size()));
    EXPECT_EQ(p[4], kOpus);

    RedSender plain({1}, false);
    EXPECT_EQ(plain.send(0).header.payload_type, kOpus) << "redundancy off: the plain payload";
    // By the second frame there is an earlier one that could have been attached, so an exact match
    // proves that neither a header nor a block was added.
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
    // With distance 1 and frames 3 and 4 lost, packet 5 brings back 4, but 3 travelled only in
    // packet 4 and is gone. With distances 1 and 2, packet 5 brings both. In the last row packet
    // 11 does carry frame 1, yet it is 11 numbers past packet 0, the last one received.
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
        // Lost frames are packetized too and only their delivery is skipped; otherwise later
        // packets would have nothing to carry for them.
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
        // With three of twelve packets lost the count must be 9, even though all twelve frames
        // came out.
        EXPECT_EQ(stream.stats.packets, kFrames - c.lost.size());
        EXPECT_EQ(stream.stats.bytes, rx.session.bytes_rx) << "RED payloads count whole";
    }
}


// Placing a block: history (10, ts 1000) and (13, ts 1960) before a RED
// packet numbered 14 at ts 2280 whose one block is T's.
TEST(RedSendAndRecovery, ABlockIsPlacedOnlyWhereItsNumberIsPlain) {
    struct Case {
        const char* name;
        std::uint32_t block_time;
        bool eleven_received;  // marked in the register, not in the history
        std::uint16_t carrying_seq;
        std::optional<std::uint16_t> rebuilt;
    };
    // From 10 to 13 there are three steps over 960 ticks, so 320 each: 1000 + 2 * 320 = 1640 is
    // number 12, while 1500 falls between two numbers. Once 11 is known to have arrived, 12 is the
    // only free number and the spacing no longer matters. In the last row 20 is 10 past number 10,
    // the packet before the block.
    const std::vector<Case> cases = {
        {"11 and 12 missing: evenly spaced times give 12", 1640, false, 14, 12},
        {"11 and 12 missing: a time off the spacing is not placed", 1500, false, 14, std::nullopt},
        {"only 12 missing: any time between the neighbours", 1100, true, 14, 12},
        {"only 12 missing: any time between the neighbours", 1900, true, 14, 12},
        {"a time the history holds", 1960, false, 14, std::nullopt},
        {"the carrying packet 10 past the one before", 1640, false, 20, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RedReceiver rx;
        auto plain = [](std::uint16_t seq, std::uint32_t ts, std::uint8_t fill, Pt pt) {
            streams::RtpPacket p;
            p.seq_no = seq;
            p.header.payload_type = pt;
            p.header.sequence_number = seq;
            p.header.timestamp = ts;
            p.header.ssrc = kSsrc;
            p.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(20, fill));
            return p;
        };
        rx.receive(plain(10, 1000, 10, kOpus), T0);
        rx.receive(plain(13, 1960, 13, kOpus), T0 + 60ms);
        if (c.eleven_received) (void)rx.session.rx.streams.at(kSsrc).main_register->nack.update(11);
        const std::uint32_t t_carrying = 2280;
        // Worked for 1640: the offset is 640, or 10 * 64, giving the bytes 10 and 0. For 1500 it
        // is 780, or 12 * 64 + 12, giving 12 and 12 << 2 = 48. The block's length of 8 needs none
        // of the two high length bits.
        const std::uint32_t offset = t_carrying - c.block_time;
        std::vector<std::uint8_t> red = {static_cast<std::uint8_t>(0x80 | kOpus), static_cast<std::uint8_t>(offset >> 6),
                                         static_cast<std::uint8_t>(((offset & 0x3f) << 2) | 0), 8, kOpus};
        red.insert(red.end(), 8, 0xbb);    // the block
        red.insert(red.end(), 20, 14);     // the primary
        auto carrying = plain(c.carrying_seq, t_carrying, 0, kRed);
        carrying.payload = std::make_shared<const std::vector<std::uint8_t>>(red);
        rx.receive(carrying, T0 + 80ms);

        const auto& reg = rx.session.rx.streams.at(kSsrc).main_register->nack;
        const auto got = rx.frames(T0 + 5s);
        // 14 is the primary's fill byte, not a sequence number, so the check also holds for the
        // row whose carrying packet is numbered 20.
        EXPECT_TRUE(got.contains(14)) << "the primary is delivered";
        EXPECT_EQ(got.contains(0xbb), c.rebuilt.has_value());
        if (c.rebuilt) {
            EXPECT_FALSE(reg.missing(*c.rebuilt)) << "marked received";
        } else {
            EXPECT_TRUE(reg.missing(12));
        }
    }
}

}  // namespace
}  // namespace pelago::test
