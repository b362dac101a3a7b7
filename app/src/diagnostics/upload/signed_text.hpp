#pragma once
// The upload's signature and header rules, without I/O: the text the device
// key signs (eight lines), the six headers in their order, the number form
// of the answer's headers, and what a redirect's Location may show.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/report_upload.hpp"

namespace halvern::app::diagnostics::upload {

inline constexpr std::string_view kSignedScheme = protocol::kReportSignedScheme;
inline constexpr std::string_view kUploadPath = protocol::kReportPath;

// Two lower-case hexadecimal digits a byte.
[[nodiscard]] std::string hex_text(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hex_text(std::string_view bytes);
// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

struct SignedParts {
    std::string device;
    std::string timestamp;
    std::string nonce;
    std::string content_sha256;
    std::string meta_sha256;
};

// The eight lines joined by line feeds, or the refusal "the signed part {}
// holds a line break" for the first part that holds one.
[[nodiscard]] std::expected<std::string, std::string> signed_text(const SignedParts& parts);

// The six signed headers, in the order they are sent.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> signed_headers(const SignedParts& parts,
                                                                              std::string_view meta,
                                                                              std::string_view signature_b64);

// A header's unsigned decimal number: printable ASCII and tabs, trimmed,
// one optional '+', then digits within 64 bits; none otherwise.
[[nodiscard]] std::optional<std::uint64_t> header_number(std::string_view value);

// The `to` of the redirect line: "{scheme}://{host}" of the Location, or why
// it shows none. Its path and query are never shown.
[[nodiscard]] std::string redirect_shown(const std::optional<std::string>& location);

// The nonce's 16 bytes when the random source failed: the counter, then the
// Unix milliseconds, both little-endian.
[[nodiscard]] std::array<std::uint8_t, 16> clock_nonce(std::uint64_t counter, std::uint64_t unix_ms);

}  // namespace halvern::app::diagnostics::upload
