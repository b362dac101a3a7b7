#pragma once
// The SRTP protection profiles DTLS-SRTP negotiates (the use_srtp extension,
// RFC 5764 section 4.1.2; the AEAD ones from RFC 7714 section 14.2). The
// enum values are the profiles' IANA ids, so a layer with its own profile
// type can map by number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelago::dtls {

enum class SrtpProfile : std::uint16_t {
    Aes128CmSha1_80 = 0x0001,  // "SRTP_AES128_CM_SHA1_80"
    AeadAes128Gcm = 0x0007,    // "SRTP_AEAD_AES_128_GCM"
    AeadAes256Gcm = 0x0008,    // "SRTP_AEAD_AES_256_GCM"
};

// Ours in order of preference: what we offer as client and pick as server.
inline constexpr std::array<SrtpProfile, 3> kSrtpProfilesByPreference = {
    SrtpProfile::AeadAes128Gcm, SrtpProfile::AeadAes256Gcm, SrtpProfile::Aes128CmSha1_80};

[[nodiscard]] constexpr std::uint16_t iana_id(SrtpProfile profile) { return static_cast<std::uint16_t>(profile); }
[[nodiscard]] std::optional<SrtpProfile> srtp_profile_from_id(std::uint16_t id);

// The profile's name, as OpenSSL and the logs spell it.
[[nodiscard]] std::string_view srtp_profile_name(SrtpProfile profile);

// Master key and master salt lengths in bytes.
[[nodiscard]] std::size_t master_key_len(SrtpProfile profile);
[[nodiscard]] std::size_t master_salt_len(SrtpProfile profile);
// 2 * (key + salt): what the exporter yields for the profile.
[[nodiscard]] std::size_t keying_material_len(SrtpProfile profile);

}  // namespace pelago::dtls
