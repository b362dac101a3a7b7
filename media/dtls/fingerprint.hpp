#pragma once
// Certificate fingerprints as SDP carries them (a=fingerprint, RFC 8122
// section 5): a hash function name and the digest of the certificate's DER
// bytes, written as upper-case hex pairs joined by colons.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelago::dtls {

inline constexpr std::string_view kSha256 = "sha-256";

struct Fingerprint {
    std::string hash_func;            // "sha-256"
    std::vector<std::uint8_t> bytes;  // the digest

    // "sha-256 AB:CD:..." (the value of a=fingerprint).
    [[nodiscard]] std::string to_sdp() const;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// "sha-256" and the 32-byte SHA-256 digest of `der`.
[[nodiscard]] Fingerprint sha256_fingerprint(std::span<const std::uint8_t> der);

// Whether the certificate `der` is the one `expected` names. Only a
// SHA-256 fingerprint can match: the name must be exactly "sha-256" (byte
// for byte, so "SHA-256" does not match) and the digest exactly 32 bytes.
// The digests are compared in constant time.
[[nodiscard]] bool fingerprint_matches(const Fingerprint& expected, std::span<const std::uint8_t> der);

}  // namespace pelago::dtls
