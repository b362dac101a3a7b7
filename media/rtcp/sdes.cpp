// Source descriptions (RFC 3550 section 6.5):
//
//   body:  chunk...                      (the header's source count is not read)
//   chunk: SSRC | item... | END (0) | zero bytes to the next 32-bit boundary
//   item:  type (8) | length (8) | UTF-8 text
//
// An item that is not valid UTF-8 is dropped and the next one read; an item
// code outside the known set is kept as `Unknown` (written back as 14).

#include <algorithm>

#include "media/rtcp/detail/kinds.hpp"
#include "base/utf8.hpp"
#include "media/rtcp/rtcp.hpp"

namespace pelago::rtcp {
namespace {

SdesType sdes_type(std::uint8_t code) {
    if ((code >= 1 && code <= 8) || code == 12 || code == 13) return static_cast<SdesType>(code);
    return SdesType::Unknown;
}

std::size_t value_len(const SdesItem& item) { return std::min<std::size_t>(item.value.size(), 255); }

}  // namespace

std::expected<Descriptions, RtcpParseError> read_descriptions(std::span<const std::uint8_t> body) {
    Descriptions d;
    std::size_t chunk_at = 0;
    while (d.reports->size() < 31 && chunk_at <= body.size() && body.size() - chunk_at >= 8) {
        Sdes chunk;
        chunk.ssrc = detail::u32_at(body, chunk_at);
        const std::size_t items_at = chunk_at + 4;
        std::size_t pos = items_at;
        for (std::size_t items = 0; items < 31; ++items) {
            const std::size_t left = body.size() - pos;
            if (left == 0) return std::unexpected(RtcpParseError::SdesItemHeaderTooShort);
            if (left == 1) {
                if (body[pos] != 0) return std::unexpected(RtcpParseError::SdesItemHeaderTooShort);
                break;
            }
            if (body[pos] == 0) {
                // END: the chunk's items, the END octet and its padding fill whole words.
                const std::size_t item_bytes = pos - items_at;
                if (item_bytes % 4 != 0 && left < 4 - item_bytes % 4) {
                    return std::unexpected(RtcpParseError::SdesPaddingTooShort);
                }
                break;
            }
            const std::size_t len = body[pos + 1];
            if (left - 2 < len) return std::unexpected(RtcpParseError::SdesValueTooShort);
            const auto value = body.subspan(pos + 2, len);
            if (halvern::base::is_valid_utf8({reinterpret_cast<const char*>(value.data()), value.size()})) {
                chunk.values.push({sdes_type(body[pos]), std::string(value.begin(), value.end())});
            }
            pos += 2 + len;
        }
        d.reports->push(std::move(chunk));
        // Past the END octet and the null padding to a 32-bit boundary.
        chunk_at += (pos - chunk_at + 1 + 3) / 4 * 4;
    }
    return d;
}

std::size_t entry_words(const Sdes& chunk) {
    std::size_t bytes = 4 + 1;
    for (const auto& item : chunk.values) bytes += 2 + value_len(item);
    return (bytes + 3) / 4;
}

namespace detail {

std::size_t words(const Descriptions& p) {
    std::size_t n = 1;
    for (const auto& chunk : *p.reports) n += entry_words(chunk);
    return n;
}

void write(const Descriptions& p, Writer& w) {
    w.header(static_cast<std::uint8_t>(p.reports->size()), 202, words(p));
    for (const auto& chunk : *p.reports) {
        const std::size_t start = w.written();
        w.u32(chunk.ssrc);
        for (const auto& item : chunk.values) {
            w.u8(static_cast<std::uint8_t>(item.type));
            const std::size_t len = value_len(item);
            w.u8(static_cast<std::uint8_t>(len));
            w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(item.value.data()), len));
        }
        w.u8(0);
        w.zeros((4 - (w.written() - start) % 4) % 4);
    }
}

}  // namespace detail
}  // namespace pelago::rtcp
