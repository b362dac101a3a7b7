#pragma once
// The SRTP keying material DTLS exports (label "EXTRACTOR-dtls_srtp", no
// context), laid out as RFC 5764 section 4.2 gives it:
//
//   client_write_SRTP_master_key[key_len]
//   server_write_SRTP_master_key[key_len]
//   client_write_SRTP_master_salt[salt_len]
//   server_write_SRTP_master_salt[salt_len]
//
// A client protects what it sends with the client key and salt and
// unprotects what it receives with the server's; a server the opposite.
// The bytes are secret: they are wiped when the object goes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "media/dtls/role.hpp"
#include "media/dtls/srtp_profile.hpp"

namespace pelago::dtls {

// One direction's master key and salt, viewing the material they came from.
struct SrtpMasterKey {
    std::span<const std::uint8_t> key;
    std::span<const std::uint8_t> salt;
};

class KeyingMaterial {
public:
    // The largest material of any profile (SRTP_AEAD_AES_256_GCM).
    static constexpr std::size_t kMaxLen = 88;

    // Fails when `bytes` is not exactly `keying_material_len(profile)` long.
    [[nodiscard]] static std::expected<KeyingMaterial, std::size_t> make(SrtpProfile profile,
                                                                         std::span<const std::uint8_t> bytes);

    KeyingMaterial(const KeyingMaterial& other);
    KeyingMaterial& operator=(const KeyingMaterial& other);
    ~KeyingMaterial();

    [[nodiscard]] SrtpProfile profile() const { return profile_; }
    // The whole material in the exporter's layout.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {bytes_.data(), len_}; }

    [[nodiscard]] SrtpMasterKey client_write() const;
    [[nodiscard]] SrtpMasterKey server_write() const;

private:
    KeyingMaterial(SrtpProfile profile, std::span<const std::uint8_t> bytes);
    SrtpProfile profile_;
    std::size_t len_ = 0;
    std::array<std::uint8_t, kMaxLen> bytes_{};
};

}  // namespace pelago::dtls
