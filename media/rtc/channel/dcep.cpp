/*
 * Converts between DATA_CHANNEL_OPEN messages and channel settings. An incoming message goes
 * through parse_dcep_open, which checks and copies the wire fields, then channel_config, which
 * turns them into the session's own form; to_sctp maps the reliability part onto the transport's
 * type. write_dcep_open goes the other way, from settings to bytes. The functions share no state,
 * and the parsed result owns its strings.
 */
#include "media/rtc/channel/dcep.hpp"

#include <algorithm>
#include <string_view>

#include "base/utf8.hpp"
#include "media/common/bytes.hpp"

namespace pelago {

sctp::Reliability Reliability::to_sctp() const {
    switch (kind) {
        case Kind::Reliable: return {sctp::ReliabilityKind::Reliable, 0};
        case Kind::MaxPacketLifetime: return {sctp::ReliabilityKind::MaxLifetime, value};
        case Kind::MaxRetransmits: return {sctp::ReliabilityKind::MaxRetransmits, value};
    }
    // Reached only if kind holds a value outside the enumeration; the result is then a
    // default-constructed setting.
    return {};
}

std::expected<DcepOpen, SctpError> parse_dcep_open(std::span<const std::uint8_t> b) {
    using K = SctpError::Kind;
    // The fixed header is 12 bytes, so past this check the reads at offsets up to 11 are in
    // bounds.
    if (b.size() <= 11) return std::unexpected(SctpError(K::DcepOpenTooSmall));
    if (b[0] != kDcepOpen) return std::unexpected(SctpError(K::DcepIncorrectMessageType));
    const std::size_t label_len = be::u16_at(b, 8);
    const std::size_t protocol_len = be::u16_at(b, 10);
    // Two 16-bit lengths cannot overflow the sum. A label of 4 bytes and an empty protocol need 16
    // bytes in all.
    if (b.size() < 12 + label_len + protocol_len) return std::unexpected(SctpError(K::DcepOpenTooSmall));
    auto text = [&](std::size_t at, std::size_t len) {
        return std::string_view(reinterpret_cast<const char*>(b.data() + at), len);
    };
    const auto label = text(12, label_len);
    const auto protocol = text(12 + label_len, protocol_len);
    // The views still point into the caller's buffer; the text is checked here before it is copied
    // into open.
    if (!halvern::base::is_valid_utf8(label) || !halvern::base::is_valid_utf8(protocol)) {
        return std::unexpected(SctpError(K::DcepBadUtf8));
    }
    DcepOpen open;
    open.label = std::string(label);
    open.protocol = std::string(protocol);
    open.priority = be::u16_at(b, 2);
    open.reliability_parameter = be::u32_at(b, 4);
    open.unordered = (b[1] & 0x80) != 0;
    // The top bit was taken as the ordering flag above, so 0x81 is unordered with a retransmission
    // limit. Unknown low bits fall back to reliable.
    switch (b[1] & 0x7f) {
        case 1: open.channel_kind = DcepChannelKind::ByRetransmits; break;
        case 2: open.channel_kind = DcepChannelKind::ByLifetime; break;
        default: open.channel_kind = DcepChannelKind::Reliable; break;
    }
    return open;
}

ChannelConfig channel_config(const DcepOpen& open) {
    const auto param = static_cast<std::uint16_t>(std::min<std::uint32_t>(open.reliability_parameter, 0xffff));
    ChannelConfig c;
    c.label = open.label;
    c.protocol = open.protocol;
    c.ordered = !open.unordered;
    switch (open.channel_kind) {
        case DcepChannelKind::Reliable: c.reliability = Reliability::reliable(); break;
        case DcepChannelKind::ByRetransmits: c.reliability = Reliability::max_retransmits(param); break;
        case DcepChannelKind::ByLifetime: c.reliability = Reliability::max_packet_lifetime(param); break;
    }
    return c;
}

std::vector<std::uint8_t> write_dcep_open(const ChannelConfig& config, std::uint16_t priority) {
    // Sized in full up front because the stores below write at fixed offsets and the text is
    // copied in without growing the vector.
    std::vector<std::uint8_t> out(12 + config.label.size() + config.protocol.size());
    out[0] = kDcepOpen;
    std::uint8_t type = 0;
    if (config.reliability.kind == Reliability::Kind::MaxRetransmits) type = 1;
    if (config.reliability.kind == Reliability::Kind::MaxPacketLifetime) type = 2;
    // Added after the kind is chosen, so unordered with a lifetime limit becomes 0x82.
    if (!config.ordered) type |= 0x80;
    out[1] = type;
    be::store_u16(out.data() + 2, priority);
    be::store_u32(out.data() + 4, config.reliability.value);
    be::store_u16(out.data() + 8, static_cast<std::uint16_t>(config.label.size()));
    be::store_u16(out.data() + 10, static_cast<std::uint16_t>(config.protocol.size()));
    auto* text = out.data() + 12;
    text = std::copy(config.label.begin(), config.label.end(), text);
    std::copy(config.protocol.begin(), config.protocol.end(), text);
    return out;
}

}  // namespace pelago
