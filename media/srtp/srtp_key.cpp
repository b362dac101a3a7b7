/*
 * Cuts one half's master key and salt out of the exported material, once its length is checked
 * against the profile.
 */
#include "media/srtp/srtp_key.hpp"

#include <algorithm>

#include "media/common/fault.hpp"

namespace pelago::srtp {

SrtpKey srtp_key_from_material(SrtpProfile profile, std::span<const std::uint8_t> material, KeyingHalf half) {
    const std::size_t kl = srtp_key_len(profile);
    const std::size_t sl = srtp_salt_len(profile);
    if (material.size() != 2 * kl + 2 * sl) {
        detail::fault("The KeyingMaterial provided to SrtpKey::new must be ML * 2 + SL * 2 in length");
    }
    SrtpKey key;
    key.key_len = kl;
    key.salt_len = sl;
    const bool client = half == KeyingHalf::Client;
    // With a 16-byte key and 14-byte salt, the client half starts at 0 and 32, the server half at
    // 16 and 46, ending at byte 60.
    const std::size_t key_at = client ? 0 : kl;
    const std::size_t salt_at = client ? 2 * kl : 2 * kl + sl;
    std::copy_n(material.begin() + static_cast<std::ptrdiff_t>(key_at), kl, key.master_key.begin());
    std::copy_n(material.begin() + static_cast<std::ptrdiff_t>(salt_at), sl, key.master_salt.begin());
    return key;
}

}  // namespace pelago::srtp
