#pragma once
// OpenSSL objects owned by `unique_ptr`s, and the two keyed transforms SRTP
// needs. Only .cpp files of this module include this header.
//
// Each transform is made once per session key; a packet only sets its IV
// (counter mode makes its counter blocks, the HMAC restarts from its keyed
// state), so no key schedule or cipher set-up runs per packet.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pelago::srtp::detail {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The text of OpenSSL's newest queued error (and empties the queue), or
// `fallback` when it holds none.
[[nodiscard]] std::string take_openssl_error(const char* fallback);

// AES-128 counter mode with HMAC-SHA1 (RFC 3711 sections 4.1.1 and 4.2.1).
class AesCtrHmacSha1 {
public:
    AesCtrHmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> auth_key);
    ~AesCtrHmacSha1();  // wipes the keyed states
    AesCtrHmacSha1(AesCtrHmacSha1&&) noexcept = default;
    AesCtrHmacSha1& operator=(AesCtrHmacSha1&&) noexcept = default;

    // XORs the key stream that starts at `iv` into `data` (encrypts and
    // decrypts alike). False when the cipher fails.
    [[nodiscard]] bool apply(const std::array<std::uint8_t, 16>& iv, std::span<std::uint8_t> data);
    // HMAC-SHA1 of `a` followed by `b`.
    [[nodiscard]] bool mac(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                           std::array<std::uint8_t, 20>& out);

private:
    CipherCtx blocks_;  // AES-128 of whole blocks (ECB), for the key stream
    // SHA-1 after the key's inner and outer pad blocks (RFC 2104): a packet
    // starts from copies of these plain structs, where OpenSSL's HMAC would
    // duplicate a digest context (an allocation) twice a packet.
    SHA_CTX inner_{};
    SHA_CTX outer_{};
};

// AES-GCM with a 12-byte IV and a 16-byte tag (RFC 7714), 128 or 256 bits.
class AesGcm {
public:
    explicit AesGcm(std::span<const std::uint8_t> key);

    // Encrypts `data` in place and writes the tag. The additional data is
    // `aad1` followed by `aad2`.
    [[nodiscard]] bool seal(const std::array<std::uint8_t, 12>& iv, std::span<const std::uint8_t> aad1,
                            std::span<const std::uint8_t> aad2, std::span<std::uint8_t> data,
                            std::span<std::uint8_t, 16> tag);
    // Decrypts `data` in place and checks the tag; false when it does not
    // match (then `data` holds garbage).
    [[nodiscard]] bool open(const std::array<std::uint8_t, 12>& iv, std::span<const std::uint8_t> aad1,
                            std::span<const std::uint8_t> aad2, std::span<std::uint8_t> data,
                            std::span<const std::uint8_t, 16> tag);

private:
    CipherCtx enc_;
    CipherCtx dec_;
    // The tag parameter's name as the provider's own tables spell it (see
    // the constructor).
    const char* get_tag_key_;
    const char* set_tag_key_;
};

}  // namespace pelago::srtp::detail
