#pragma once
// The three SRTP protection profiles that DTLS-SRTP negotiates (RFC 5764,
// RFC 7714) and the sizes each one fixes.
//
// | profile                | master key | master salt | tag | SRTCP growth |
// |------------------------|------------|-------------|-----|--------------|
// | SRTP_AES128_CM_SHA1_80 | 16         | 14          | 10  | 14           |
// | SRTP_AEAD_AES_128_GCM  | 16         | 12          | 16  | 20           |
// | SRTP_AEAD_AES_256_GCM  | 32         | 12          | 16  | 20           |

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelago::srtp {

enum class SrtpProfile : std::uint8_t {
    Aes128CmSha1_80,  // AES-128 counter mode, HMAC-SHA1 tag cut to 80 bits
    AeadAes128Gcm,
    AeadAes256Gcm,
};

// "SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM", "SRTP_AEAD_AES_256_GCM":
// the names DTLS negotiates and the logs show.
[[nodiscard]] std::string_view srtp_profile_name(SrtpProfile profile);
// The profile of one of those names, exactly as written.
[[nodiscard]] std::optional<SrtpProfile> srtp_profile_from_name(std::string_view name);

[[nodiscard]] constexpr bool is_aead(SrtpProfile p) { return p != SrtpProfile::Aes128CmSha1_80; }

// Master and session key length (16 or 32).
[[nodiscard]] constexpr std::size_t srtp_key_len(SrtpProfile p) {
    return p == SrtpProfile::AeadAes256Gcm ? 32 : 16;
}
// Master and session salt length (14 or 12).
[[nodiscard]] constexpr std::size_t srtp_salt_len(SrtpProfile p) { return is_aead(p) ? 12 : 14; }
// Bytes a protected RTP packet grows by: the tag (10 or 16).
[[nodiscard]] constexpr std::size_t srtp_rtp_overhead(SrtpProfile p) { return is_aead(p) ? 16 : 10; }
// Bytes a protected compound RTCP packet grows by: index word and tag (14 or 20).
[[nodiscard]] constexpr std::size_t srtp_rtcp_overhead(SrtpProfile p) { return is_aead(p) ? 20 : 14; }
// Length of the DTLS-exported keying material: two keys and two salts
// (60, 56 or 88 bytes). Ask the DTLS exporter for exactly this many.
[[nodiscard]] constexpr std::size_t srtp_keying_material_len(SrtpProfile p) {
    return 2 * srtp_key_len(p) + 2 * srtp_salt_len(p);
}

// Largest overheads over all profiles, for sizing buffers.
inline constexpr std::size_t kMaxSrtpRtpOverhead = 16;
inline constexpr std::size_t kMaxSrtpRtcpOverhead = 20;

}  // namespace pelago::srtp
