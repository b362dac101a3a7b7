#pragma once
// The release signature check: downloaded bytes are accepted only with a
// minisign signature ("ED": Ed25519 over the BLAKE2b-512 digest of the
// bytes) by the update key, whose trusted comment names this release's file
// and version, and only with the size and the SHA-256 that the manifest
// gives. The signature comes first, so bytes with a false or foreign
// signature are never hashed with SHA-256. Plain synchronous code: the
// download runs it as one job on the blocking pool.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::app::updater::fetch {

// The trimmed text decoded as standard base64 (padding required and
// canonical) into UTF-8 text; or "{label} is not base64: {reason}", "{label}
// is not text".
[[nodiscard]] std::expected<std::string, std::string> decode_base64_text(std::string_view label,
                                                                         std::string_view text);

struct VerifiedBytes {
    std::vector<std::uint8_t> bytes;  // moved in and back out, never copied
    std::string sha256;               // 64 lower-case hex digits
};

// Accepted, or the refusal text ("signature: …", "the signature names no
// file (expected …)…", "downloaded {} bytes, the manifest says {}", …).
// `version_text` is the manifest's version as written there (it may begin
// with "v").
[[nodiscard]] std::expected<VerifiedBytes, std::string> verify_update_signature(
    std::vector<std::uint8_t> bytes, std::string_view signature_text, std::string_view key_text,
    std::string_view version_text, std::string_view sha256_text, std::uint64_t size);

// SHA-256 of the bytes as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(const std::uint8_t* data, std::size_t size);

}  // namespace halvern::app::updater::fetch
