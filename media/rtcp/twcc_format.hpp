#pragma once
// The inside of a transport-wide congestion control feedback packet
// (transport-layer feedback format 15), after its fixed fields:
//
//   packet status chunks (16 bits each), then one receive delta per status
//   that reports a received packet, then RTCP padding to a word.
//
// Status symbols (2 bits): 0 not received, 1 received with a small delta
// (unsigned 8 bits), 2 received with a large or negative delta (signed 16
// bits, big-endian), 3 reserved (no time, no delta). Deltas count 250 us.
//
// Chunks:
//   Run           0 | symbol (2) | run length (13)        up to 8191 statuses
//   VectorSingle  1 | 0 | 14 one-bit symbols (first in bit 13)
//   VectorDouble  1 | 1 | 7 two-bit symbols (first in bits 13-12)

#include <cstddef>
#include <cstdint>
#include <span>

namespace pelago::rtcp {

enum class TwccSymbol : std::uint8_t {
    NotReceived = 0,
    ReceivedSmallDelta = 1,
    ReceivedLargeOrNegativeDelta = 2,
    Reserved = 3,
};

enum class ChunkKind : std::uint8_t { Run, VectorSingle, VectorDouble };

// One packet status chunk, held as its 16 wire bits.
struct PacketChunk {
    std::uint16_t bits = 0;

    [[nodiscard]] static PacketChunk run(TwccSymbol symbol, std::uint16_t length);  // length <= 8191
    // Symbols past the end of `symbols` are `NotReceived`; a one-bit vector
    // takes only `NotReceived` and `ReceivedSmallDelta`.
    [[nodiscard]] static PacketChunk vector_single(std::span<const TwccSymbol> symbols);  // at most 14
    [[nodiscard]] static PacketChunk vector_double(std::span<const TwccSymbol> symbols);  // at most 7

    [[nodiscard]] ChunkKind kind() const;
    // Statuses the chunk covers: the run length, 14 or 7.
    [[nodiscard]] std::size_t status_count() const;
    // The i-th status (i < status_count()).
    [[nodiscard]] TwccSymbol symbol(std::size_t i) const;

    friend bool operator==(const PacketChunk&, const PacketChunk&) = default;
};

enum class DeltaSize : std::uint8_t { Small, Large };

// One receive delta in units of 250 us: small ones 0 to 255, large ones any
// signed 16-bit value.
struct TwccDelta {
    DeltaSize size = DeltaSize::Small;
    std::int16_t ticks = 0;

    [[nodiscard]] std::size_t wire_size() const { return size == DeltaSize::Small ? 1 : 2; }
    friend bool operator==(const TwccDelta&, const TwccDelta&) = default;
};

}  // namespace pelago::rtcp
