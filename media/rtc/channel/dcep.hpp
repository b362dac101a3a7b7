#pragma once
// The Data Channel Establishment Protocol (RFC 8832): the peer opens a
// channel with DATA_CHANNEL_OPEN on a new stream, this side answers with
// DATA_CHANNEL_ACK. Both travel on the channel's stream under payload
// protocol identifier 50.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |  Message Type |  Channel Type |            Priority           |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                    Reliability Parameter                      |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |         Label Length          |       Protocol Length         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// \                 Label, then Protocol (UTF-8)                  /
//
// Channel type: bit 7 set for unordered delivery; the low bits 0 reliable,
// 1 partially reliable by retransmissions, 2 by lifetime (RFC 8832 section
// 5.1 gives 0x80-0x82 for the unordered forms).

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "media/rtc/error.hpp"
#include "media/sctp/reliability.hpp"

namespace pelago {

inline constexpr std::uint8_t kDcepOpen = 3;
inline constexpr std::uint8_t kDcepAck = 2;

// How a channel's messages may be given up (RFC 8831 section 6.1).
struct Reliability {
    enum class Kind : std::uint8_t { Reliable, MaxPacketLifetime, MaxRetransmits };
    Kind kind = Kind::Reliable;
    // Milliseconds for MaxPacketLifetime, retransmissions for MaxRetransmits.
    std::uint16_t value = 0;

    [[nodiscard]] static Reliability reliable() { return {}; }
    [[nodiscard]] static Reliability max_packet_lifetime(std::uint16_t ms) { return {Kind::MaxPacketLifetime, ms}; }
    [[nodiscard]] static Reliability max_retransmits(std::uint16_t n) { return {Kind::MaxRetransmits, n}; }
    // The association's setting for it.
    [[nodiscard]] sctp::Reliability to_sctp() const;
    friend bool operator==(const Reliability&, const Reliability&) = default;
};

struct ChannelConfig {
    std::string label;
    std::string protocol;
    bool ordered = true;
    Reliability reliability;
    friend bool operator==(const ChannelConfig&, const ChannelConfig&) = default;
};

enum class DcepChannelKind : std::uint8_t { Reliable = 0, ByRetransmits = 1, ByLifetime = 2 };

struct DcepOpen {
    std::string label;
    std::string protocol;
    std::uint32_t reliability_parameter = 0;
    std::uint16_t priority = 0;
    bool unordered = false;
    DcepChannelKind channel_kind = DcepChannelKind::Reliable;
};

// Reads DATA_CHANNEL_OPEN; bytes after the protocol are ignored. Errors:
// DcepOpenTooSmall, DcepIncorrectMessageType, DcepBadUtf8.
[[nodiscard]] std::expected<DcepOpen, SctpError> parse_dcep_open(std::span<const std::uint8_t> bytes);

// The configuration the open message asks for. A reliability parameter
// above 65,535 becomes 65,535: cutting it to its low 16 bits would turn a
// lifetime of 70,000 ms into 4,464 ms.
[[nodiscard]] ChannelConfig channel_config(const DcepOpen& open);

// DATA_CHANNEL_OPEN for `config` (what a peer opening a channel sends).
[[nodiscard]] std::vector<std::uint8_t> write_dcep_open(const ChannelConfig& config, std::uint16_t priority = 0);

}  // namespace pelago
