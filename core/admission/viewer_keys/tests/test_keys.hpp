#pragma once
// P-256 keys made with OpenSSL for the tests, and a small list to start from.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "core/admission/viewer_keys/key_list.hpp"
#include "core/admission/viewer_keys/viewer_key.hpp"

namespace halvern::core::viewer_keys::testing {

// The DER SubjectPublicKeyInfo of a fresh key on `curve` ("P-256", …).
inline std::vector<std::uint8_t> fresh_spki(const char* curve = "P-256") {
    EVP_PKEY* key = EVP_EC_gen(curve);
    EXPECT_NE(key, nullptr);
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    EXPECT_GT(len, 0);
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
}

inline ViewerKey fresh_key() {
    auto key = key_id_of_spki(fresh_spki());
    EXPECT_TRUE(key.has_value());
    return *key;
}

inline std::string spki_b64(const ViewerKey& key) { return base::base64url_encode(key.spki); }

inline GroundId ground(std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(16, fill);
    return GroundId{base::base64url_encode(bytes)};
}

inline ListedKey listed(const ViewerKey& key, std::int64_t user, KeySource source = source::Pair{}) {
    ListedKey k;
    k.key = key;
    k.person = Person{user, "Ann", "ann"};
    k.role = Role::Owner;
    k.kind = "browser";
    k.platform = "linux";
    k.source = std::move(source);
    k.added_at = 1000;
    return k;
}

// A viewer's attempt at the PC, first and last seen at `at`.
inline Attempt attempt_of(std::int64_t user, const ViewerKey& key, std::int64_t at, std::string kind = "browser",
                          std::string platform = "linux") {
    Attempt a;
    a.telegram_user_id = user;
    a.key = key;
    a.kind = std::move(kind);
    a.platform = std::move(platform);
    a.first_at = a.last_at = at;
    return a;
}

}  // namespace halvern::core::viewer_keys::testing
