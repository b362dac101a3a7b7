/*
 * Draws a random tag and initial TSN, encodes an INIT chunk around them and parses such a chunk
 * back; the builder runs its own output through the checker, so a config the checker would refuse
 * fails here.
 */
#include "media/sctp/snap.hpp"

#include "media/common/bytes.hpp"
#include "media/sctp/chunk.hpp"
#include "media/sctp/detail/handshake.hpp"

namespace pelago::sctp {

std::expected<std::vector<std::uint8_t>, SctpError> build_snap_init(const TransportConfig& config,
                                                                   halvern::base::RandomSource& random) {
    std::uint8_t r[8];
    // Zero doubles as the retry mark, and a retry redraws the TSN bytes as well.
    std::uint32_t tag = 0;
    do {
        if (!random.fill(r)) return std::unexpected(SctpError::RandomUnavailable);
        tag = be::load_u32(r);
    } while (tag == 0);
    InitChunk init = detail::local_init(config, tag, be::load_u32(r + 4));
    std::vector<std::uint8_t> out;
    be::Appender w(out);
    init.encode(w);
    if (!check_snap_init(out)) return std::unexpected(SctpError::InvalidSnapInit);
    return out;
}

std::expected<InitChunk, SctpError> check_snap_init(std::span<const std::uint8_t> chunk) {
    if (chunk.size() < 4 || chunk[0] != InitChunk::kInitType) return std::unexpected(SctpError::InvalidSnapInit);
    std::uint16_t length = be::load_u16(chunk.data() + 2);
    // The length excludes padding: 21 fits a span of 21 to 24 bytes, while 25 would leave
    // something after the chunk.
    if (length < 20 || length > chunk.size() || be::padded4(length) < chunk.size()) {
        return std::unexpected(SctpError::InvalidSnapInit);
    }
    auto init = decode_init(false, chunk.subspan(4, length - 4), 0);
    if (!init || !detail::init_values_valid(*init)) return std::unexpected(SctpError::InvalidSnapInit);
    return std::move(*init);
}

}  // namespace pelago::sctp
