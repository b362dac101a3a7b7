// Our SRTP and SRTCP against libsrtp2, both ways, for every profile.

#include <gtest/gtest.h>

#include <vector>

#include "media/srtp/context.hpp"
#include "media/srtp/tests/libsrtp_peer.hpp"
#include "media/srtp/tests/test_support.hpp"

namespace pelago::srtp {
namespace {

using testing::kNow;

using testing::Direction;
using testing::LibSrtpPeer;

class Interop : public ::testing::TestWithParam<SrtpProfile> {
protected:
    // The key and salt of one half, cut by hand (RFC 5764 section 4.2) so
    // that the split itself is checked too.
    std::span<const std::uint8_t> key_of(KeyingHalf h) const {
        const std::size_t kl = srtp_key_len(GetParam());
        return std::span(material).subspan(h == KeyingHalf::Client ? 0 : kl, kl);
    }
    std::span<const std::uint8_t> salt_of(KeyingHalf h) const {
        const std::size_t kl = srtp_key_len(GetParam());
        const std::size_t sl = srtp_salt_len(GetParam());
        return std::span(material).subspan(2 * kl + (h == KeyingHalf::Client ? 0 : sl), sl);
    }
    LibSrtpPeer peer(KeyingHalf h, Direction d, bool rtcp_encrypt = true) const {
        return LibSrtpPeer(GetParam(), key_of(h), salt_of(h), d, rtcp_encrypt);
    }

    std::vector<std::uint8_t> material = testing::material_for(GetParam());
};

// Sequence numbers that carry the rollover counter from 0 to 1.
constexpr std::uint16_t kFirstSeq = 65530;
constexpr int kPackets = 12;

TEST_P(Interop, RtpOursToLibsrtpAcrossRollover) {
    SrtpContext tx = new_srtp_context(GetParam(), material, KeyingHalf::Client);
    LibSrtpPeer rx = peer(KeyingHalf::Client, Direction::Inbound);
    for (int i = 0; i < kPackets; ++i) {
        const SeqNo index = kFirstSeq + static_cast<SeqNo>(i);
        SCOPED_TRACE(index);
        const auto plain = testing::rtp_packet(static_cast<std::uint16_t>(index));
        const auto wire = protect_rtp(tx, plain, 12, index);
        EXPECT_EQ(wire.size(), plain.size() + srtp_rtp_overhead(GetParam()));
        EXPECT_EQ(rx.unprotect_rtp(wire), plain);
    }
}

TEST_P(Interop, RtpLibsrtpToOursAcrossRollover) {
    LibSrtpPeer tx = peer(KeyingHalf::Server, Direction::Outbound);
    SrtpContext rx = new_srtp_context(GetParam(), material, KeyingHalf::Server);
    std::optional<SeqNo> highest;
    for (int i = 0; i < kPackets; ++i) {
        const auto seq = static_cast<std::uint16_t>(kFirstSeq + i);
        SCOPED_TRACE(seq);
        const auto plain = testing::rtp_packet(seq);
        const auto wire = tx.protect_rtp(plain);
        ASSERT_TRUE(wire);
        const SeqNo index = extend_u16(highest, seq);
        highest = index;
        const auto payload = unprotect_rtp(kNow, &rx, *wire, 12, index);
        ASSERT_TRUE(payload);
        EXPECT_EQ(*payload, std::vector<std::uint8_t>(plain.begin() + 12, plain.end()));
    }
    EXPECT_EQ(*highest, 65541u);
}

TEST_P(Interop, RtcpOursToLibsrtpAcrossIndexWrap) {
    SrtpContext tx = new_srtp_context(GetParam(), material, KeyingHalf::Client);
    SrtpContext ours_rx = new_srtp_context(GetParam(), material, KeyingHalf::Client);
    SrtpContextTestAccess::set_next_srtcp_index(tx, 0x7FFF'FFFE);
    // libsrtp2 refuses an index that steps back within one session (it wants
    // a new key before the wrap), so the packets after the wrap go to a fresh
    // libsrtp2 receiver; ours takes all four in one context.
    LibSrtpPeer before = peer(KeyingHalf::Client, Direction::Inbound);
    LibSrtpPeer after = peer(KeyingHalf::Client, Direction::Inbound);
    const std::uint32_t expected_index[] = {0x7FFF'FFFE, 0x7FFF'FFFF, 0, 1};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tx.next_srtcp_index(), expected_index[i]);
        const auto plain = testing::rtcp_compound(0x01020304 + static_cast<Ssrc>(i));
        const auto wire = protect_rtcp(tx, plain);
        EXPECT_EQ(wire.size(), plain.size() + srtp_rtcp_overhead(GetParam()));
        EXPECT_EQ((i < 2 ? before : after).unprotect_rtcp(wire), plain);
        EXPECT_EQ(unprotect_rtcp(kNow, &ours_rx, wire), plain);
    }
    EXPECT_EQ(tx.next_srtcp_index(), 2u);
}

TEST_P(Interop, RtcpLibsrtpToOurs) {
    for (bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "encrypted" : "authenticated only");
        LibSrtpPeer tx = peer(KeyingHalf::Server, Direction::Outbound, encrypt);
        SrtpContext rx = new_srtp_context(GetParam(), material, KeyingHalf::Server);
        for (int i = 0; i < 5; ++i) {
            const auto plain = testing::rtcp_compound(0xCAFE0000 + static_cast<Ssrc>(i));
            const auto wire = tx.protect_rtcp(plain);
            ASSERT_TRUE(wire);
            // The E flag: the top bit of the index word, which sits before the
            // tag with AES-CM and last with GCM.
            const std::size_t e_at = is_aead(GetParam()) ? wire->size() - 4 : wire->size() - 14;
            EXPECT_EQ(((*wire)[e_at] & 0x80) != 0, encrypt);
            EXPECT_EQ(unprotect_rtcp(kNow, &rx, *wire), plain);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, Interop, ::testing::ValuesIn(testing::kAllProfiles),
                         [](const auto& info) { return std::string(srtp_profile_name(info.param)); });

}  // namespace
}  // namespace pelago::srtp
