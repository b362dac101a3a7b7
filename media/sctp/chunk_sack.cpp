#include "media/sctp/chunk_sack.hpp"

#include "media/sctp/detail/chunk_frame.hpp"

namespace pelago::sctp {

void SackChunk::encode(be::Appender& w) const {
    detail::ChunkFrame frame(w, kType, 0);
    w.u32(cumulative_tsn_ack);
    w.u32(a_rwnd);
    w.u16(static_cast<std::uint16_t>(gap_blocks.size()));
    w.u16(static_cast<std::uint16_t>(duplicate_tsns.size()));
    for (const auto& g : gap_blocks) {
        w.u16(g.start);
        w.u16(g.end);
    }
    for (auto t : duplicate_tsns) w.u32(t);
}

std::expected<SackChunk, CodecError> decode_sack(std::span<const std::uint8_t> value, std::size_t offset) {
    be::Reader r(value);
    SackChunk c;
    c.cumulative_tsn_ack = r.u32();
    c.a_rwnd = r.u32();
    std::uint16_t gaps = r.u16();
    std::uint16_t dups = r.u16();
    if (!r.ok()) return std::unexpected(CodecError{CodecErrorKind::ChunkTooShort, offset});
    if (r.remaining() != std::size_t{gaps} * 4 + std::size_t{dups} * 4) {
        return std::unexpected(CodecError{CodecErrorKind::BadChunkLength, offset});
    }
    c.gap_blocks.reserve(gaps);
    for (int i = 0; i < gaps; ++i) {
        GapBlock g{r.u16(), 0};
        g.end = r.u16();
        c.gap_blocks.push_back(g);
    }
    c.duplicate_tsns.reserve(dups);
    for (int i = 0; i < dups; ++i) c.duplicate_tsns.push_back(r.u32());
    return c;
}

}  // namespace pelago::sctp
