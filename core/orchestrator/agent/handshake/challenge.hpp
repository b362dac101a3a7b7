#pragma once
// The challenge message the device key signs for `agent_auth`: a fixed
// 30-byte domain prefix (the agent tag, the versioned challenge tag and a
// zero byte) followed by the backend's 32-byte nonce. The backend checks the
// signature over the same 62 bytes, so the prefix is one constant for both.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "core/state/config/identity.hpp"

namespace halvern::core::handshake {

inline constexpr std::string_view kAgentTag = "halvern-agent/";      // 14 bytes
inline constexpr std::string_view kChallengeTag = "ws-challenge-v1";  // 15 bytes
inline constexpr std::size_t kChallengePrefixBytes = 30;
inline constexpr std::size_t kChallengeNonceBytes = 32;
inline constexpr std::size_t kChallengeMessageBytes = kChallengePrefixBytes + kChallengeNonceBytes;
static_assert(kAgentTag.size() + kChallengeTag.size() + 1 == kChallengePrefixBytes);

// The reason of the close that refuses a nonce of another length (status 1008).
inline constexpr std::string_view kBadNonceCloseReason = "challenge nonce must be 32 bytes";
inline constexpr std::uint16_t kPolicyViolation = 1008;

using ChallengeNonce = std::array<std::uint8_t, kChallengeNonceBytes>;

[[nodiscard]] std::array<std::uint8_t, kChallengePrefixBytes> challenge_prefix();
[[nodiscard]] std::array<std::uint8_t, kChallengeMessageBytes> challenge_message(const ChallengeNonce& nonce);

// The nonce text decoded as canonical standard base64.
struct NonceUndecodable {
    base::Error error;  // under "decode challenge nonce"
};
// It decoded, to another length: nothing is signed and the connection is
// closed with `kBadNonceCloseReason`.
struct NonceWrongLength {
    std::size_t bytes = 0;
    base::Error error;  // "the backend's challenge nonce is {} bytes, not 32: refused unsigned"
};
using NonceReading = std::variant<ChallengeNonce, NonceUndecodable, NonceWrongLength>;

// Reads the challenge's nonce; a wrong length is logged as a warning.
[[nodiscard]] NonceReading read_challenge_nonce(std::string_view text);

// The signature of the challenge message in standard base64 (88 characters).
[[nodiscard]] base::Result<std::string> sign_challenge(const identity::DeviceIdentity& identity,
                                                       const ChallengeNonce& nonce);

}  // namespace halvern::core::handshake
