/*
 * Makes a key pair once in its constructor and then signs messages with it; each signature comes
 * from OpenSSL as DER, which sign_raw turns into a fixed 64 bytes and sign_b64 into text.
 */
#pragma once
// A P-256 key pair for fuzz targets and benchmarks (no test framework): its
// SPKI, its viewer key, and signatures as viewers give them, r then s.

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/viewer_key.hpp"

namespace halvern::core::viewer_keys::testing {

// Owns pkey and frees it in the destructor, so copying is deleted: two copies would free the same
// key.
struct P256Key {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    std::vector<std::uint8_t> spki;
    ViewerKey key;

    P256Key() {
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free
        // after the copy.
        int len = i2d_PUBKEY(pkey, &der);
        spki.assign(der, der + len);
        OPENSSL_free(der);
        key = *key_id_of_spki(spki);
    }
    P256Key(const P256Key&) = delete;
    P256Key& operator=(const P256Key&) = delete;
    ~P256Key() { EVP_PKEY_free(pkey); }

    [[nodiscard]] std::vector<std::uint8_t> sign_der(ByteView m) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t len = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
        // Without a buffer this call gives only the largest possible size; the second one sets len
        // to the true size, to which der is cut.
        EVP_DigestSign(ctx, nullptr, &len, m.data(), m.size());
        std::vector<std::uint8_t> der(len);
        EVP_DigestSign(ctx, der.data(), &len, m.data(), m.size());
        der.resize(len);
        EVP_MD_CTX_free(ctx);
        return der;
    }
    [[nodiscard]] std::array<std::uint8_t, 64> sign_raw(ByteView m) const {
        auto der = sign_der(m);
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        std::array<std::uint8_t, 64> out{};
        // DER drops leading zeros, so r may be only 31 bytes; the padded write puts a zero ahead
        // of it and keeps s at offset 32.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
        ECDSA_SIG_free(sig);
        return out;
    }
    [[nodiscard]] std::string sign_b64(ByteView m) const { return base::base64url_encode(sign_raw(m)); }
};

}  // namespace halvern::core::viewer_keys::testing
