#pragma once
// DATA (RFC 9260 section 3.3.1; I bit from RFC 7053):
//
//   | Type = 0      | Res |I|U|B|E|          Length               |
//   |                              TSN                              |
//   |      Stream Identifier S      |   Stream Sequence Number n    |
//   |                  Payload Protocol Identifier                  |
//   \                 User Data (seq n of Stream S)                 /
//
// "A DATA chunk with no user data ... MUST be answered with an ABORT" (No
// User Data cause): the decoder reports `EmptyData` and the association
// aborts.

#include <cstdint>
#include <expected>
#include <span>

#include "media/common/bytes.hpp"
#include "media/sctp/codec_error.hpp"

namespace pelago::sctp {

struct DataChunk {
    static constexpr std::uint8_t kType = 0;
    static constexpr std::size_t kHeaderSize = 16;  // chunk header and fixed fields

    std::uint32_t tsn = 0;
    std::uint16_t stream_id = 0;
    std::uint16_t ssn = 0;
    std::uint32_t ppid = 0;
    bool unordered = false;  // U
    bool beginning = false;  // B
    bool ending = false;     // E
    bool immediate = false;  // I: the receiver should acknowledge at once
    // Borrowed: the bytes of the received packet, or of the message being sent.
    std::span<const std::uint8_t> payload;

    void encode(be::Appender& w) const;
    [[nodiscard]] std::size_t encoded_size() const { return be::padded4(kHeaderSize + payload.size()); }
};

[[nodiscard]] std::expected<DataChunk, CodecError> decode_data(std::uint8_t flags, std::span<const std::uint8_t> value,
                                                               std::size_t offset);

}  // namespace pelago::sctp
