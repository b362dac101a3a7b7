#include "media/sctp/chunk_forward_tsn.hpp"

#include "media/sctp/detail/chunk_frame.hpp"

namespace pelago::sctp {

void ForwardTsnChunk::encode(be::Appender& w) const {
    detail::ChunkFrame frame(w, kType, 0);
    w.u32(new_cumulative_tsn);
    for (const auto& s : skipped) {
        w.u16(s.stream_id);
        w.u16(s.ssn);
    }
}

std::expected<ForwardTsnChunk, CodecError> decode_forward_tsn(std::span<const std::uint8_t> value,
                                                              std::size_t offset) {
    if (value.size() < 4 || value.size() % 4 != 0) {
        return std::unexpected(CodecError{CodecErrorKind::BadChunkLength, offset});
    }
    be::Reader r(value);
    ForwardTsnChunk c;
    c.new_cumulative_tsn = r.u32();
    while (r.remaining() >= 4) {
        ForwardTsnChunk::Skipped s;
        s.stream_id = r.u16();
        s.ssn = r.u16();
        c.skipped.push_back(s);
    }
    return c;
}

}  // namespace pelago::sctp
