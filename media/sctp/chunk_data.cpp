#include "media/sctp/chunk_data.hpp"

#include "media/sctp/detail/chunk_frame.hpp"

namespace pelago::sctp {

void DataChunk::encode(be::Appender& w) const {
    std::uint8_t flags = static_cast<std::uint8_t>((immediate ? 0x08 : 0) | (unordered ? 0x04 : 0) |
                                                   (beginning ? 0x02 : 0) | (ending ? 0x01 : 0));
    detail::ChunkFrame frame(w, kType, flags);
    w.u32(tsn);
    w.u16(stream_id);
    w.u16(ssn);
    w.u32(ppid);
    w.bytes(payload);
}

std::expected<DataChunk, CodecError> decode_data(std::uint8_t flags, std::span<const std::uint8_t> value,
                                                 std::size_t offset) {
    be::Reader r(value);
    DataChunk c;
    c.tsn = r.u32();
    c.stream_id = r.u16();
    c.ssn = r.u16();
    c.ppid = r.u32();
    if (!r.ok()) return std::unexpected(CodecError{CodecErrorKind::ChunkTooShort, offset});
    c.payload = r.rest();
    if (c.payload.empty()) return std::unexpected(CodecError{CodecErrorKind::EmptyData, offset});
    c.immediate = flags & 0x08;
    c.unordered = flags & 0x04;
    c.beginning = flags & 0x02;
    c.ending = flags & 0x01;
    return c;
}

}  // namespace pelago::sctp
