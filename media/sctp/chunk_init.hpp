#pragma once
// INIT and INIT ACK (RFC 9260 sections 3.3.2 and 3.3.3):
//
//   | Type = 1 or 2 |  Chunk Flags  |      Chunk Length             |
//   |                         Initiate Tag                          |
//   |           Advertised Receiver Window Credit (a_rwnd)          |
//   |  Number of Outbound Streams   |  Number of Inbound Streams    |
//   |                          Initial TSN                          |
//   \              Optional/Variable-Length Parameters              /
//
// Parameters read here: State Cookie (7, mandatory in INIT ACK), Unrecognized
// Parameter (8), Cookie Preservative (9), Supported Extensions (0x8008,
// RFC 5061) and Forward-TSN-Supported (0xC000, RFC 3758). Address parameters
// mean nothing over DTLS and are skipped. Other types follow their two
// high bits: 0x8000 clear means "stop processing this chunk" (the
// parameters after it are not read); 0x4000 set means "report it" in an
// Unrecognized Parameter (INIT ACK) or an ERROR (after INIT ACK).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "media/common/bytes.hpp"
#include "media/sctp/codec_error.hpp"
#include "media/sctp/tlv.hpp"

namespace pelago::sctp {

namespace param {
inline constexpr std::uint16_t kHeartbeatInfo = 1;
inline constexpr std::uint16_t kIpv4Address = 5;
inline constexpr std::uint16_t kIpv6Address = 6;
inline constexpr std::uint16_t kStateCookie = 7;
inline constexpr std::uint16_t kUnrecognized = 8;
inline constexpr std::uint16_t kCookiePreservative = 9;
inline constexpr std::uint16_t kHostName = 11;
inline constexpr std::uint16_t kSupportedAddressTypes = 12;
inline constexpr std::uint16_t kZeroChecksum = 0x8001;
inline constexpr std::uint16_t kSupportedExtensions = 0x8008;
inline constexpr std::uint16_t kForwardTsnSupported = 0xC000;
}  // namespace param

struct InitChunk {
    static constexpr std::uint8_t kInitType = 1;
    static constexpr std::uint8_t kInitAckType = 2;

    bool is_ack = false;
    std::uint32_t initiate_tag = 0;
    std::uint32_t a_rwnd = 0;
    std::uint16_t outbound_streams = 0;
    std::uint16_t inbound_streams = 0;
    std::uint32_t initial_tsn = 0;

    bool forward_tsn_supported = false;
    // Chunk types from Supported Extensions.
    std::vector<std::uint8_t> extensions;
    std::optional<std::vector<std::uint8_t>> state_cookie;
    std::optional<std::uint32_t> cookie_preservative_ms;
    // Unrecognized Parameter contents of an INIT ACK, as they came.
    std::vector<Tlv> unrecognized;
    // Parameters of unknown type whose sender asked for a report.
    std::vector<Tlv> to_report;

    [[nodiscard]] bool supports(std::uint8_t chunk_type) const;
    void encode(be::Appender& w) const;

    friend bool operator==(const InitChunk&, const InitChunk&) = default;
};

[[nodiscard]] std::expected<InitChunk, CodecError> decode_init(bool is_ack, std::span<const std::uint8_t> value,
                                                               std::size_t offset);

}  // namespace pelago::sctp
