/*
 * Computes SHA-256 over a certificate's DER bytes and uses the digest in two ways: stored in a
 * Fingerprint that prints itself for SDP, or compared with the fingerprint a peer announced. Both
 * go through the same local hash helper, so a fingerprint made here matches the bytes it was made
 * from.
 */
#include "media/dtls/fingerprint.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

namespace pelago::dtls {

namespace {

constexpr std::size_t kSha256Len = 32;

std::array<std::uint8_t, kSha256Len> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, kSha256Len> digest{};
    unsigned int len = 0;
    // EVP_Digest with a built-in algorithm fails only when out of memory;
    // the digest then stays zero, which no certificate matches.
    EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace

std::string Fingerprint::to_sdp() const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = hash_func;
    out += ' ';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ':';
        // High nibble first, two digits per byte even for small values: 0x0a gives "0A".
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0f];
    }
    return out;
}

Fingerprint sha256_fingerprint(std::span<const std::uint8_t> der) {
    auto digest = sha256(der);
    return Fingerprint{std::string(kSha256), std::vector<std::uint8_t>(digest.begin(), digest.end())};
}

bool fingerprint_matches(const Fingerprint& expected, std::span<const std::uint8_t> der) {
    // The length must be settled before the comparison below, which reads 32 bytes from
    // expected.bytes whatever its size.
    if (expected.hash_func != kSha256 || expected.bytes.size() != kSha256Len) return false;
    auto actual = sha256(der);
    return CRYPTO_memcmp(actual.data(), expected.bytes.data(), kSha256Len) == 0;
}

}  // namespace pelago::dtls
