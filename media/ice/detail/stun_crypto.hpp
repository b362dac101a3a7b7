#pragma once
// The hashes STUN needs: CRC-32 for FINGERPRINT, HMAC-SHA1 for
// MESSAGE-INTEGRITY (over OpenSSL, kept out of the public headers) and MD5 for
// the long-term key.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelago::ice::detail {

// CRC-32 as ISO/IEC 13239 and zlib compute it.
[[nodiscard]] std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

using Sha1Digest = std::array<std::uint8_t, 20>;

// HMAC-SHA1 of `head` followed by `tail` (two pieces so that callers can
// patch the STUN header without copying the message).
[[nodiscard]] Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> head,
                                   std::span<const std::uint8_t> tail);

[[nodiscard]] bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

[[nodiscard]] std::array<std::uint8_t, 16> md5(std::string_view text);

[[nodiscard]] inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace pelago::ice::detail
