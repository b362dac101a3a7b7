#pragma once
// The minisign format, read by our own code: public key files and signature
// files, and the check of bytes against them (Ed25519 over OpenSSL). Only
// what the updater needs: keys of the algorithm "Ed", signatures "ED"
// (Ed25519 over the BLAKE2b-512 digest of the file) or the legacy "Ed"
// (Ed25519 over the file itself), which the check refuses unless asked.
//
//   public key file:  untrusted comment line
//                     base64 of "Ed" + key id (8) + Ed25519 public key (32)
//   signature file:   untrusted comment line
//                     base64 of algorithm (2) + key id (8) + signature (64)
//                     "trusted comment: " + the trusted comment
//                     base64 of the global signature (64) over the
//                     signature bytes followed by the trusted comment

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace halvern::app::updater::fetch {

enum class MinisignError {
    InvalidEncoding,       // not a well-formed key or signature
    UnsupportedAlgorithm,  // algorithm bytes neither "Ed" nor "ED"
    UnexpectedKeyId,       // the signature's key id is not the key's
    UnexpectedAlgorithm,   // a legacy signature where none is allowed
    InvalidSignature,      // an Ed25519 check failed
};

// "Invalid encoding in minisign data", "This signature algorithm is not
// supported by this implementation", "The signature was created with a
// different key than the one provided", "Unexpected signature algorithm",
// "The signature verification failed".
[[nodiscard]] std::string_view describe(MinisignError error);

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};

    [[nodiscard]] bool prehashed() const { return algorithm[0] == 'E' && algorithm[1] == 'D'; }
};

// Lines are split at line feeds, a carriage return before one dropped.
[[nodiscard]] std::expected<MinisignKey, MinisignError> decode_minisign_key(std::string_view file_text);
[[nodiscard]] std::expected<MinisignSignature, MinisignError> decode_minisign_signature(std::string_view file_text);

// The key ids first, then the algorithm, the signature over the bytes and
// the global signature over the trusted comment.
[[nodiscard]] std::expected<void, MinisignError> verify_minisign(std::span<const std::uint8_t> bytes,
                                                                 const MinisignKey& key,
                                                                 const MinisignSignature& signature,
                                                                 bool allow_legacy = false);

// The key id as minisign shows it: 16 upper-case hexadecimal digits, the
// last of the 8 bytes first.
[[nodiscard]] std::string key_id_text(std::span<const std::uint8_t, 8> key_id);

}  // namespace halvern::app::updater::fetch
