#pragma once
// Why a packet or a chunk could not be read, with the byte offset inside the
// packet where reading stopped. A packet that fails to decode is dropped
// whole: nothing in it reaches an association.

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelago::sctp {

enum class CodecErrorKind : std::uint8_t {
    PacketTooShort,     // fewer than the 12 bytes of the common header
    BadChecksum,        // the CRC-32c does not match
    ChunkTooShort,      // a chunk header or a chunk's fixed fields are cut off
    BadChunkLength,     // a length field smaller than its minimum or past the end
    BadParameterLength, // a parameter or cause length smaller than 4 or past its chunk
    EmptyData,          // a DATA chunk without user data
    MissingParameter,   // a mandatory parameter is absent (the state cookie of INIT ACK)
    BadParameter,       // a parameter whose value is malformed
};

struct CodecError {
    CodecErrorKind kind;
    std::size_t offset;  // from the start of the packet (or of the chunk, for a lone chunk)

    friend bool operator==(const CodecError&, const CodecError&) = default;
};

[[nodiscard]] const char* to_string(CodecErrorKind kind);
// "BadChunkLength at 16".
[[nodiscard]] std::string to_string(const CodecError& error);

}  // namespace pelago::sctp
