#pragma once
// The small control chunks (RFC 9260 section 3.3):
//
//   HEARTBEAT (4) / HEARTBEAT ACK (5): one Heartbeat Info parameter (type 1)
//     whose value the receiver echoes untouched.
//   ABORT (6): flag T (bit 0) set when the verification tag is reflected;
//     then error causes.
//   SHUTDOWN (7): Cumulative TSN Ack (32 bits).
//   SHUTDOWN ACK (8): no value.
//   ERROR (9): error causes.
//   COOKIE ECHO (10): the state cookie, as the INIT ACK carried it.
//   COOKIE ACK (11): no value.
//   SHUTDOWN COMPLETE (14): flag T as in ABORT.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "media/common/bytes.hpp"
#include "media/sctp/codec_error.hpp"
#include "media/sctp/error_cause.hpp"

namespace pelago::sctp {

struct HeartbeatChunk {
    static constexpr std::uint8_t kRequestType = 4;
    static constexpr std::uint8_t kAckType = 5;
    bool is_ack = false;
    std::vector<std::uint8_t> info;

    void encode(be::Appender& w) const;
    friend bool operator==(const HeartbeatChunk&, const HeartbeatChunk&) = default;
};

struct AbortChunk {
    static constexpr std::uint8_t kType = 6;
    bool tag_reflected = false;  // T
    std::vector<ErrorCause> causes;

    void encode(be::Appender& w) const;
    friend bool operator==(const AbortChunk&, const AbortChunk&) = default;
};

struct ShutdownChunk {
    static constexpr std::uint8_t kType = 7;
    std::uint32_t cumulative_tsn_ack = 0;

    void encode(be::Appender& w) const;
    friend bool operator==(const ShutdownChunk&, const ShutdownChunk&) = default;
};

struct ShutdownAckChunk {
    static constexpr std::uint8_t kType = 8;
    void encode(be::Appender& w) const;
    friend bool operator==(const ShutdownAckChunk&, const ShutdownAckChunk&) = default;
};

struct ErrorChunk {
    static constexpr std::uint8_t kType = 9;
    std::vector<ErrorCause> causes;

    void encode(be::Appender& w) const;
    friend bool operator==(const ErrorChunk&, const ErrorChunk&) = default;
};

struct CookieEchoChunk {
    static constexpr std::uint8_t kType = 10;
    std::vector<std::uint8_t> cookie;

    void encode(be::Appender& w) const;
    friend bool operator==(const CookieEchoChunk&, const CookieEchoChunk&) = default;
};

struct CookieAckChunk {
    static constexpr std::uint8_t kType = 11;
    void encode(be::Appender& w) const;
    friend bool operator==(const CookieAckChunk&, const CookieAckChunk&) = default;
};

struct ShutdownCompleteChunk {
    static constexpr std::uint8_t kType = 14;
    bool tag_reflected = false;  // T

    void encode(be::Appender& w) const;
    friend bool operator==(const ShutdownCompleteChunk&, const ShutdownCompleteChunk&) = default;
};

[[nodiscard]] std::expected<HeartbeatChunk, CodecError> decode_heartbeat(bool is_ack,
                                                                         std::span<const std::uint8_t> value,
                                                                         std::size_t offset);
[[nodiscard]] std::expected<ShutdownChunk, CodecError> decode_shutdown(std::span<const std::uint8_t> value,
                                                                       std::size_t offset);

}  // namespace pelago::sctp
