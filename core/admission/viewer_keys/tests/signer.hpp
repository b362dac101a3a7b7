/*
 * Makes throwaway key pairs with OpenSSL so that tests can play the signing side. Each object
 * generates its pair on construction, exposes the public half in the form the checking code takes,
 * and signs messages with the private half it keeps. Failures inside OpenSSL calls are reported
 * through test expectations where they are checked.
 */
#pragma once
// A P-256 key pair made by OpenSSL in the test, signing as viewers do: r
// then s, 32 bytes each; and an Ed25519 pair standing in for Telegram's.

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/key/verifier.hpp"
#include "core/admission/viewer_keys/viewer_key.hpp"

namespace halvern::core::viewer_keys::testing {

// The held private key makes the object movable but not copyable, and so is a fixture that
// contains one.
class Signer {
public:
    Signer() : pkey_(EVP_EC_gen("P-256")) {
        unsigned char* der = nullptr;
        // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, so it has to be
        // given back with OPENSSL_free once copied.
        int len = i2d_PUBKEY(pkey_.get(), &der);
        spki_.assign(der, der + len);
        OPENSSL_free(der);
        // The ViewerKey is derived from the encoded key by the same function the code under test
        // provides, not put together by hand.
        auto k = key_id_of_spki(spki_);
        EXPECT_TRUE(k.has_value());
        key_ = *k;
    }
    [[nodiscard]] const ViewerKey& key() const { return key_; }
    [[nodiscard]] const std::string& id() const { return key_.key_id.text; }
    [[nodiscard]] std::string spki_b64() const { return base::base64url_encode(spki_); }

    // Takes the whole message and hashes it with SHA-256 itself. ECDSA signatures are randomised,
    // so two calls on one message normally differ; keep the result where the same signature is
    // needed twice.
    [[nodiscard]] std::array<std::uint8_t, 64> sign(ByteView message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t len = 0;
        EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey_.get()), 1);
        // The first call only asks for the largest possible size. The second one signs and sets
        // len to the real size, which can be smaller, so the parsing below goes by len and not by
        // der.size().
        EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()), 1);
        std::vector<std::uint8_t> der(len);
        EXPECT_EQ(EVP_DigestSign(ctx, der.data(), &len, message.data(), message.size()), 1);
        EVP_MD_CTX_free(ctx);
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
        std::array<std::uint8_t, 64> out{};
        // Padding on the left matters: a value with leading zero bytes would otherwise come out
        // short and shift the layout. r and s still belong to sig, which is freed afterwards.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
        ECDSA_SIG_free(sig);
        return out;
    }
    [[nodiscard]] std::string sign_b64(ByteView message) const {
        auto s = sign(message);
        return base::base64url_encode(s);
    }

private:
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey_;
    std::vector<std::uint8_t> spki_;
    ViewerKey key_;
};

class Ed25519Signer {
public:
    Ed25519Signer() : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
        // On input len is the room in the buffer, on return the length written.
        std::size_t len = public_key_.size();
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey_.get(), public_key_.data(), &len), 1);
    }
    [[nodiscard]] const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
    [[nodiscard]] std::array<std::uint8_t, 64> sign(std::string_view message) const {
        std::array<std::uint8_t, 64> out{};
        std::size_t len = out.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // No digest is named because Ed25519 does its own hashing, and OpenSSL refuses one here.
        EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_.get()), 1);
        EXPECT_EQ(EVP_DigestSign(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        return out;
    }

private:
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey_;
    std::array<std::uint8_t, 32> public_key_{};
};

}  // namespace halvern::core::viewer_keys::testing
