#pragma once
// Every chunk this implementation reads or writes, as one variant.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "media/sctp/chunk_control.hpp"
#include "media/sctp/chunk_data.hpp"
#include "media/sctp/chunk_forward_tsn.hpp"
#include "media/sctp/chunk_init.hpp"
#include "media/sctp/chunk_reconfig.hpp"
#include "media/sctp/chunk_sack.hpp"

namespace pelago::sctp {

// A chunk of a type this side does not implement. The two high bits of its
// type say what the receiver does (RFC 9260 section 3.2): 00 stop and drop
// the packet, 01 the same and report it, 10 skip it, 11 skip and report.
struct UnknownChunk {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> value;

    // The chunk as it came (header, value, no padding), for the report.
    [[nodiscard]] std::vector<std::uint8_t> raw() const;
    void encode(be::Appender& w) const;
    friend bool operator==(const UnknownChunk&, const UnknownChunk&) = default;
};

using Chunk = std::variant<DataChunk, InitChunk, SackChunk, HeartbeatChunk, AbortChunk, ShutdownChunk,
                           ShutdownAckChunk, ErrorChunk, CookieEchoChunk, CookieAckChunk, ShutdownCompleteChunk,
                           ForwardTsnChunk, ReconfigChunk, UnknownChunk>;

// Reads one chunk from its type, flags and value (header stripped).
// `offset` is where the chunk starts in the packet.
[[nodiscard]] std::expected<Chunk, CodecError> decode_chunk(std::uint8_t type, std::uint8_t flags,
                                                            std::span<const std::uint8_t> value, std::size_t offset);

void encode_chunk(be::Appender& w, const Chunk& chunk);

// "DATA", "INIT ACK", ... for logs.
[[nodiscard]] std::string chunk_name(const Chunk& chunk);

}  // namespace pelago::sctp
