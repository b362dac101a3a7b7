#pragma once
// The prepared public key behind `ViewerKey::verifier`. Included only by the
// sources that call the crypto library.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>

#include "core/viewer_keys/viewer_key.hpp"

namespace halvern::core::viewer_keys {

struct KeyVerifier {
    struct Free {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Free> key;
};

// The P-256 public key of an uncompressed point (65 bytes, 0x04 first), or
// null when the library refuses the point (not on the curve, a coordinate
// out of range).
[[nodiscard]] std::shared_ptr<const KeyVerifier> make_p256_verifier(std::span<const std::uint8_t> point);

}  // namespace halvern::core::viewer_keys
