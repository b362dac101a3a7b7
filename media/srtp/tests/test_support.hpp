#pragma once
// Packets and keys shared by the SRTP tests.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "media/common/ids.hpp"
#include "media/srtp/context.hpp"
#include "media/srtp/replay_window.hpp"

namespace pelago::srtp::testing {

// The instant the tests receive at, unless a test paces its own.
inline const Instant kNow = Instant{} + std::chrono::hours(1);

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Keying material of the profile's length: bytes 1, 2, 3, ...
inline std::vector<std::uint8_t> material_for(SrtpProfile p) {
    std::vector<std::uint8_t> m(srtp_keying_material_len(p));
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i + 1);
    return m;
}

// A plain RTP packet: 12-byte header, then `payload_len` bytes of payload.
inline std::vector<std::uint8_t> rtp_packet(std::uint16_t seq, Ssrc ssrc = 0x11223344, std::size_t payload_len = 40) {
    std::vector<std::uint8_t> p{0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                0x00, 0x00, 0x10, 0x00,
                                static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                                static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
    for (std::size_t i = 0; i < payload_len; ++i) p.push_back(static_cast<std::uint8_t>(i * 7 + seq));
    return p;
}

// A plain compound: one receiver report without blocks, then a PLI.
inline std::vector<std::uint8_t> rtcp_compound(Ssrc sender = 0x01020304) {
    auto b = [](Ssrc s, int shift) { return static_cast<std::uint8_t>(s >> shift); };
    return {0x80, 201, 0x00, 0x01, b(sender, 24), b(sender, 16), b(sender, 8), b(sender, 0),
            0x81, 206, 0x00, 0x02, b(sender, 24), b(sender, 16), b(sender, 8), b(sender, 0),
            0xAA, 0xBB, 0xCC, 0xDD};
}

inline const SrtpProfile kAllProfiles[] = {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm,
                                           SrtpProfile::AeadAes256Gcm};

}  // namespace pelago::srtp::testing

namespace pelago::srtp {
// Reaches the sending SRTCP index, which otherwise only moves one step per
// packet: tests start it near the wrap.
struct SrtpContextTestAccess {
    static void set_next_srtcp_index(SrtpContext& ctx, std::uint32_t index);
    static SrtcpReplayList replay_list(const SrtpContext& ctx);
};
}  // namespace pelago::srtp
