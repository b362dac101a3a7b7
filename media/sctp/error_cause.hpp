#pragma once
// Error causes carried by ABORT and ERROR (RFC 9260 section 3.3.10): a list
// of TLVs whose type is the cause code.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "media/sctp/codec_error.hpp"
#include "media/sctp/tlv.hpp"

namespace pelago::sctp {

enum class CauseCode : std::uint16_t {
    InvalidStreamIdentifier = 1,
    MissingMandatoryParameter = 2,
    StaleCookie = 3,
    OutOfResource = 4,
    UnresolvableAddress = 5,
    UnrecognizedChunkType = 6,
    InvalidMandatoryParameter = 7,
    UnrecognizedParameters = 8,
    NoUserData = 9,
    CookieWhileShuttingDown = 10,
    RestartWithNewAddresses = 11,
    UserInitiatedAbort = 12,
    ProtocolViolation = 13,
};

struct ErrorCause {
    std::uint16_t code = 0;
    std::vector<std::uint8_t> info;

    [[nodiscard]] static ErrorCause of(CauseCode code, std::span<const std::uint8_t> info = {}) {
        return {static_cast<std::uint16_t>(code), {info.begin(), info.end()}};
    }
    // A cause whose information is an English text (User-Initiated Abort,
    // Protocol Violation).
    [[nodiscard]] static ErrorCause text(CauseCode code, std::string_view text);
    friend bool operator==(const ErrorCause&, const ErrorCause&) = default;
};

// "Protocol Violation: text" and the like, for logs and lost reasons.
[[nodiscard]] std::string describe(const std::vector<ErrorCause>& causes);

[[nodiscard]] std::expected<std::vector<ErrorCause>, CodecError> decode_causes(std::span<const std::uint8_t> value,
                                                                               std::size_t offset);
void encode_causes(be::Appender& w, const std::vector<ErrorCause>& causes);

}  // namespace pelago::sctp
