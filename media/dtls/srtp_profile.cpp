/*
 * Looks up SRTP profiles by id and gives their names and key sizes, from which the size of the
 * exported material is derived.
 */
#include "media/dtls/srtp_profile.hpp"

namespace pelago::dtls {

// Searches the preference list, so an id is known only if its profile is listed there; others give
// nullopt.
std::optional<SrtpProfile> srtp_profile_from_id(std::uint16_t id) {
    for (SrtpProfile p : kSrtpProfilesByPreference) {
        if (iana_id(p) == id) return p;
    }
    return std::nullopt;
}

std::string_view srtp_profile_name(SrtpProfile profile) {
    switch (profile) {
        case SrtpProfile::Aes128CmSha1_80: return "SRTP_AES128_CM_SHA1_80";
        case SrtpProfile::AeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
        case SrtpProfile::AeadAes256Gcm: return "SRTP_AEAD_AES_256_GCM";
    }
    return "SRTP_AES128_CM_SHA1_80";
}

// RFC 3711 section 8.2 (112-bit salt for AES-CM) and RFC 7714 section 12
// (96-bit salt for AES-GCM).
std::size_t master_key_len(SrtpProfile profile) { return profile == SrtpProfile::AeadAes256Gcm ? 32 : 16; }
std::size_t master_salt_len(SrtpProfile profile) { return profile == SrtpProfile::Aes128CmSha1_80 ? 14 : 12; }
// Two directions, each with a key and a salt: 2 * (16 + 14) = 60 for AES-CM, 56 for AES-128-GCM
// and 88 for AES-256-GCM. The last must fit KeyingMaterial::kMaxLen.
std::size_t keying_material_len(SrtpProfile profile) {
    return 2 * (master_key_len(profile) + master_salt_len(profile));
}

}  // namespace pelago::dtls
