/*
 * Maps profiles to their names and back, with one switch serving both directions.
 */
#include "media/srtp/profile.hpp"

namespace pelago::srtp {

std::string_view srtp_profile_name(SrtpProfile profile) {
    switch (profile) {
        case SrtpProfile::Aes128CmSha1_80: return "SRTP_AES128_CM_SHA1_80";
        case SrtpProfile::AeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
        case SrtpProfile::AeadAes256Gcm: return "SRTP_AEAD_AES_256_GCM";
    }
    return "SRTP_UNKNOWN";
}

std::optional<SrtpProfile> srtp_profile_from_name(std::string_view name) {
    // A new profile must join this list as well as the switch, or its name gives nullopt.
    for (auto p : {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm, SrtpProfile::AeadAes256Gcm}) {
        if (srtp_profile_name(p) == name) return p;
    }
    return std::nullopt;
}

}  // namespace pelago::srtp
