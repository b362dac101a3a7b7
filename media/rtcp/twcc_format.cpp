/*
 * Packs and unpacks the 16-bit status chunk with shifts and masks. The builders set the top bits
 * that `kind()` later tests, and `status_count()` and `symbol()` both branch on that kind.
 */
#include "media/rtcp/twcc_format.hpp"

#include "media/common/fault.hpp"

namespace pelago::rtcp {

PacketChunk PacketChunk::run(TwccSymbol symbol, std::uint16_t length) {
    if (length > 8191) detail::fault("TWCC run longer than 8191");
    // Symbols are at most 3, so bit 15 stays 0 and marks a run: symbol 1 with length 5 gives
    // 0x2005.
    return {static_cast<std::uint16_t>(static_cast<unsigned>(symbol) << 13 | length)};
}

PacketChunk PacketChunk::vector_single(std::span<const TwccSymbol> symbols) {
    if (symbols.size() > 14) detail::fault("TWCC one-bit vector of more than 14 statuses");
    std::uint16_t bits = 0x8000;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (symbols[i] == TwccSymbol::ReceivedSmallDelta) bits |= static_cast<std::uint16_t>(1u << (13 - i));
    }
    return {bits};
}

PacketChunk PacketChunk::vector_double(std::span<const TwccSymbol> symbols) {
    if (symbols.size() > 7) detail::fault("TWCC two-bit vector of more than 7 statuses");
    std::uint16_t bits = 0xC000;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // Symbol 2 at index 1 is shifted by 10 and sets 0x0800.
        bits |= static_cast<std::uint16_t>(static_cast<unsigned>(symbols[i]) << (12 - 2 * i));
    }
    return {bits};
}

ChunkKind PacketChunk::kind() const {
    if ((bits & 0x8000) == 0) return ChunkKind::Run;
    return (bits & 0x4000) == 0 ? ChunkKind::VectorSingle : ChunkKind::VectorDouble;
}

// A vector reports its full 14 or 7 even if built from fewer symbols, so readers must also stop at
// the packet's status count.
std::size_t PacketChunk::status_count() const {
    switch (kind()) {
        case ChunkKind::Run: return bits & 0x1FFF;
        case ChunkKind::VectorSingle: return 14;
        case ChunkKind::VectorDouble: return 7;
    }
    return 0;
}

TwccSymbol PacketChunk::symbol(std::size_t i) const {
    switch (kind()) {
        case ChunkKind::Run: return static_cast<TwccSymbol>((bits >> 13) & 3);
        case ChunkKind::VectorSingle: return static_cast<TwccSymbol>((bits >> (13 - i)) & 1);
        case ChunkKind::VectorDouble: return static_cast<TwccSymbol>((bits >> (12 - 2 * i)) & 3);
    }
    return TwccSymbol::Reserved;
}

}  // namespace pelago::rtcp
