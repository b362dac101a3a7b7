/*
 * Reads an RTP fixed header with its CSRCs and extension block into an `RtpHeader`, writes one
 * back, and takes off or adds the padding at a packet's tail. Reading checks each length before
 * touching the bytes it covers and refuses with a trace line, while writing asserts its
 * preconditions. Both handle the 4-byte block header here and leave the elements to the extension
 * functions, which find ids through the caller's `ExtensionMap`. No state is kept between calls.
 */
#include "media/rtp/header.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "media/common/bytes.hpp"
#include "media/rtp/assert.hpp"

namespace pelago {

namespace {
constexpr const char* kHeaderTarget = "pelago::rtp_::header";

}  // namespace

// The padding bit is only recorded: the count sits in the last payload byte, which
// `unpadded_payload_len` reads separately.
std::optional<RtpHeader> parse_rtp_header(std::span<const std::uint8_t> b, const ExtensionMap& map) {
    if (b.size() < 12) {
        HLOG_TRACE(kHeaderTarget, halvern::log::format("RTP header too short < 12: {}", b.size()));
        return std::nullopt;
    }
    if ((b[0] >> 6) != 2) {
        HLOG_TRACE(kHeaderTarget, "RTP version is not 2");
        return std::nullopt;
    }
    RtpHeader h;
    h.has_padding = (b[0] & 0x20) != 0;
    h.has_extension = (b[0] & 0x10) != 0;
    h.csrc_count = b[0] & 0x0F;
    // Each CSRC takes 4 bytes, so a count of 3 ends at byte 24. The count comes from 4 bits and
    // cannot pass the 15 entries of `csrc`.
    std::size_t csrc_end = 12 + 4 * std::size_t{h.csrc_count};
    if (b.size() < csrc_end) {
        HLOG_TRACE(kHeaderTarget, "RTP header invalid, not enough csrc");
        return std::nullopt;
    }
    h.version = 2;
    h.marker = (b[1] & 0x80) != 0;
    h.payload_type = b[1] & 0x7F;
    h.sequence_number = be::u16_at(b, 2);
    h.timestamp = be::u32_at(b, 4);
    h.ssrc = be::u32_at(b, 8);
    for (std::size_t i = 0; i < h.csrc_count; ++i) h.csrc[i] = be::u32_at(b, 12 + 4 * i);
    if (!h.has_extension) {
        h.header_len = csrc_end;
        return h;
    }
    if (b.size() < csrc_end + 4) {
        HLOG_TRACE(kHeaderTarget, "RTP bad header extension");
        return std::nullopt;
    }
    std::uint16_t profile = be::u16_at(b, csrc_end);
    ExtensionForm form;
    if (profile == 0xBEDE) {
        form = ExtensionForm::OneByte;
    } else if ((profile >> 4) == 0x100) {
        // The shift drops the low four bits, so 0x1000 to 0x100F are all accepted.
        form = ExtensionForm::TwoByte;
    } else {
        HLOG_TRACE(kHeaderTarget, halvern::log::format("Ignoring unknown RTP header extensions form: {}", profile));
        return std::nullopt;
    }
    // The field counts 32-bit words without the block header: 2 means 8 bytes. Widening first
    // keeps the product from being cut to 16 bits.
    std::size_t ext_len = std::size_t{be::u16_at(b, csrc_end + 2)} * 4;
    std::size_t left = b.size() - csrc_end - 4;
    if (ext_len > left) {
        HLOG_TRACE(kHeaderTarget, halvern::log::format("RTP ext len larger than header {} > {}", ext_len, left));
        return std::nullopt;
    }
    // The span stops at the block's end, so element reading cannot run into the payload. A
    // malformed element does not refuse the packet.
    parse_rtp_extensions(map, b.subspan(csrc_end + 4, ext_len), form, h.ext_vals);
    h.header_len = csrc_end + 4 + ext_len;
    return h;
}

std::size_t write_rtp_header(const RtpHeader& h, std::span<std::uint8_t> out, const ExtensionMap& map,
                             const BeginningOfTime& time_base) {
    // A larger count would spill into the flag bits of byte 0, and a larger payload type into the
    // marker bit.
    PELAGO_ASSERT(h.csrc_count <= 15, "CSRC count must be <= 15");
    PELAGO_ASSERT(h.payload_type <= 127, "assertion failed: *self.payload_type <= 127");
    std::size_t csrc_end = 12 + 4 * std::size_t{h.csrc_count};
    // This covers the block header only; room for the elements is checked through the empty result
    // below.
    PELAGO_ASSERT(out.size() >= csrc_end + (h.has_extension ? 4 : 0), "RTP header buffer too small");
    out[0] = static_cast<std::uint8_t>(0x80 | (h.has_padding ? 0x20 : 0) | (h.has_extension ? 0x10 : 0) |
                                       h.csrc_count);
    out[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | h.payload_type);
    be::store_u16(out.data() + 2, h.sequence_number);
    be::store_u32(out.data() + 4, h.timestamp);
    be::store_u32(out.data() + 8, h.ssrc);
    for (std::size_t i = 0; i < h.csrc_count; ++i) be::store_u32(out.data() + 12 + 4 * i, h.csrc[i]);
    // The send path sets X on every packet; without it a block would be
    // read as payload, so none is written.
    if (!h.has_extension) return csrc_end;

    ExtensionForm form = map.needs_two_byte_form(h.ext_vals) ? ExtensionForm::TwoByte : ExtensionForm::OneByte;
    be::store_u16(out.data() + csrc_end, form == ExtensionForm::OneByte ? 0xBEDE : 0x1000);
    auto body = write_rtp_extensions(map, form, out.subspan(csrc_end + 4), h.ext_vals, time_base);
    PELAGO_ASSERT(body.has_value(), "RTP header buffer too small");
    PELAGO_ASSERT(*body % 4 == 0, "RTP header must be multiple of 4");
    // The length is known only once the elements are written, so it is filled in last.
    be::store_u16(out.data() + csrc_end + 2, static_cast<std::uint16_t>(*body / 4));
    return csrc_end + 4 + *body;
}

std::optional<std::size_t> unpadded_payload_len(const RtpHeader& header, std::span<const std::uint8_t> payload) {
    if (!header.has_padding || payload.empty()) return payload.size();
    // The count includes its own byte: {1, 2, 2} leaves 1 byte. A count of zero takes nothing off.
    std::size_t pad = payload.back();
    if (pad > payload.size()) {
        HLOG_TRACE(kHeaderTarget, "unpadding of unprotected payload failed");
        return std::nullopt;
    }
    return payload.size() - pad;
}

std::uint8_t pad_packet(std::span<std::uint8_t> buffer, std::size_t position, std::size_t wanted) {
    // 17 becomes 32, while 250 would become 256 and is capped at 240, which still fits the
    // one-byte count.
    std::size_t n = std::min<std::size_t>((wanted + 15) / 16 * 16, 240);
    PELAGO_ASSERT(buffer.size() >= position + n, "padding buffer too small");
    buffer[0] |= 0x20;
    std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(position), n, std::uint8_t{0});
    // This must follow the fill, which also zeroes the last byte.
    buffer[position + n - 1] = static_cast<std::uint8_t>(n);
    return static_cast<std::uint8_t>(n);
}

}  // namespace pelago
