#pragma once
// Session keys from a master key and salt (RFC 3711 section 4.3, key
// derivation rate 0): for each wanted key, AES under the master key of the
// blocks
//
//   bytes 0-13  master salt (12-byte salts are followed by two zero bytes)
//   byte  7     XOR the label
//   bytes 14-15 block counter 0, 1, 2, ... (big-endian)
//
// concatenated and cut to the wanted length.

#include <cstdint>
#include <span>

namespace pelago::srtp {

enum class KeyLabel : std::uint8_t {
    RtpEncryption = 0,
    RtpAuthentication = 1,
    RtpSalt = 2,
    RtcpEncryption = 3,
    RtcpAuthentication = 4,
    RtcpSalt = 5,
};

// Fills `out` with the derived key. The master key is 16 bytes (AES-128) or
// 32 (AES-256), the salt 14 or 12 bytes; other sizes are a fault of the caller.
void derive_session_key(std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> master_salt,
                        KeyLabel label, std::span<std::uint8_t> out);

}  // namespace pelago::srtp
