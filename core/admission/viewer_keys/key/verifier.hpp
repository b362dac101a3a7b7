#pragma once
// The prepared public key behind `ViewerKey::verifier`. Included only by the
// sources that call the crypto library.
//
// The point is checked on the curve when the key is accepted; the library's
// key object is made on the first signature check and then shared by every
// copy of the key. Most keys are never asked to verify (tombstones, attempts,
// a list being read), so they never pay for the import.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "core/admission/viewer_keys/viewer_key.hpp"

namespace halvern::core::viewer_keys {

// The owner's deleter of a key object of the crypto library.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct KeyVerifier {
    std::array<std::uint8_t, 65> point{};
    mutable std::once_flag made;
    mutable std::unique_ptr<EVP_PKEY, PkeyFree> key;

    // The library's key, made once; null when the import fails.
    [[nodiscard]] EVP_PKEY* get() const;
};

// The verifier of an uncompressed point (65 bytes, 0x04 first), or null
// when the point is not on the P-256 curve.
[[nodiscard]] std::shared_ptr<const KeyVerifier> make_p256_verifier(std::span<const std::uint8_t> point);

}  // namespace halvern::core::viewer_keys
