/*
 * Holds exported SRTP keys in a fixed array inside the object and cuts them into per-direction
 * views. The factory checks the length before the private constructor copies, which keeps the copy
 * within the array and the later slices within the material.
 */
#include "media/dtls/keying_material.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace pelago::dtls {

std::expected<KeyingMaterial, std::size_t> KeyingMaterial::make(SrtpProfile profile,
                                                                 std::span<const std::uint8_t> bytes) {
    // The error value is the length that was given, not the one expected.
    if (bytes.size() != keying_material_len(profile)) return std::unexpected(bytes.size());
    return KeyingMaterial(profile, bytes);
}

KeyingMaterial::KeyingMaterial(SrtpProfile profile, std::span<const std::uint8_t> bytes)
    : profile_(profile), len_(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

KeyingMaterial::KeyingMaterial(const KeyingMaterial& other) = default;

KeyingMaterial& KeyingMaterial::operator=(const KeyingMaterial& other) {
    if (this != &other) {
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        profile_ = other.profile_;
        len_ = other.len_;
        bytes_ = other.bytes_;
    }
    return *this;
}

KeyingMaterial::~KeyingMaterial() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// The spans point into this object and must not outlive it. With a 16-byte key and 12-byte salt,
// the client takes bytes 0-15 and 32-43, the server 16-31 and 44-55.
SrtpMasterKey KeyingMaterial::client_write() const {
    const std::size_t k = master_key_len(profile_);
    const std::size_t s = master_salt_len(profile_);
    return {bytes().subspan(0, k), bytes().subspan(2 * k, s)};
}

SrtpMasterKey KeyingMaterial::server_write() const {
    const std::size_t k = master_key_len(profile_);
    const std::size_t s = master_salt_len(profile_);
    return {bytes().subspan(k, k), bytes().subspan(2 * k + s, s)};
}

}  // namespace pelago::dtls
