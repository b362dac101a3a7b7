#include "core/orchestrator/agent/handshake/challenge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log/log.hpp"

namespace halvern::core::handshake {

namespace {
constexpr std::string_view kSignalingTarget = "halvern_transport::signaling";
}  // namespace

std::array<std::uint8_t, kChallengePrefixBytes> challenge_prefix() {
    std::array<std::uint8_t, kChallengePrefixBytes> prefix{};
    auto out = std::copy(kAgentTag.begin(), kAgentTag.end(), prefix.begin());
    std::copy(kChallengeTag.begin(), kChallengeTag.end(), out);
    return prefix;  // the last byte stays zero
}

std::array<std::uint8_t, kChallengeMessageBytes> challenge_message(const ChallengeNonce& nonce) {
    std::array<std::uint8_t, kChallengeMessageBytes> message{};
    const auto prefix = challenge_prefix();
    auto out = std::copy(prefix.begin(), prefix.end(), message.begin());
    std::copy(nonce.begin(), nonce.end(), out);
    return message;
}

NonceReading read_challenge_nonce(std::string_view text) {
    auto decoded = base::base64_decode(text);
    if (!decoded) {
        return NonceUndecodable{base::Error(std::string(base::describe(decoded.error()))).context("decode challenge nonce")};
    }
    if (decoded->size() != kChallengeNonceBytes) {
        HLOG_WARN(kSignalingTarget,
                  fmt::format("signaling: the challenge nonce is not {} bytes; nothing signed, the connection is closed",
                              kChallengeNonceBytes),
                  {"nonce_bytes", decoded->size()}, {"expected", kChallengeNonceBytes});
        return NonceWrongLength{decoded->size(),
                                base::Error(fmt::format("the backend's challenge nonce is {} bytes, not {}: refused unsigned",
                                                        decoded->size(), kChallengeNonceBytes))};
    }
    ChallengeNonce nonce{};
    std::copy(decoded->begin(), decoded->end(), nonce.begin());
    return nonce;
}

base::Result<std::string> sign_challenge(const identity::DeviceIdentity& identity, const ChallengeNonce& nonce) {
    const auto message = challenge_message(nonce);
    auto signature = identity.sign(message);
    if (!signature) return std::unexpected(signature.error().context("sign the challenge"));
    return base::base64_encode(*signature);
}

}  // namespace halvern::core::handshake
