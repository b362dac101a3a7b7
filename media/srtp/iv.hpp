#pragma once
// Initialisation vectors of the two cipher families.

#include <array>
#include <cstdint>
#include <span>

#include "media/common/ids.hpp"

namespace pelago::srtp {

// AES counter mode (RFC 3711 section 4.1.1): the 14-byte session salt in
// bytes 0-13, bytes 14-15 zero; the SSRC XORed into bytes 4-7 and the 48-bit
// index (ROC << 16 | SEQ) into bytes 8-13, big-endian. For SRTCP the 31-bit
// SRTCP index is the index.
[[nodiscard]] std::array<std::uint8_t, 16> srtp_iv(std::span<const std::uint8_t, 14> salt, Ssrc ssrc,
                                                   std::uint64_t index);

// AES-GCM (RFC 7714 section 8.1): 00 00 | SSRC | ROC | SEQ, big-endian, XOR
// the 12-byte salt. For SRTCP (section 9.1) pass ROC = index >> 16 and
// SEQ = index & 0xFFFF, which lays out 00 00 | SSRC | 00 00 | index.
[[nodiscard]] std::array<std::uint8_t, 12> srtp_iv_aead(std::span<const std::uint8_t, 12> salt, Ssrc ssrc,
                                                        std::uint32_t roc, std::uint16_t seq);

}  // namespace pelago::srtp
