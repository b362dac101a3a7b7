/*
 * Validates the four header bytes and sorts the low five bits by packet type, so that later code
 * can tell a count from a feedback format. For example, 81 CE 00 02 reads as type 206, format 1,
 * 12 bytes long.
 */
#include "media/rtcp/header.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "media/common/bytes.hpp"

namespace pelago::rtcp {

std::expected<RtcpHeader, RtcpParseError> parse_rtcp_header(std::span<const std::uint8_t> bytes) {
    constexpr const char* kTarget = "pelago::rtp_::rtcp::header";
    if (bytes.size() < 4) return std::unexpected(RtcpParseError::HeaderTooShort);
    if ((bytes[0] >> 6) != 2) return std::unexpected(RtcpParseError::VersionNot2);
    const std::uint8_t type = bytes[1];
    // Must precede the cast: the switch below handles exactly these eight values.
    if (type < 200 || type > 207) {
        HLOG_TRACE(kTarget, halvern::log::format("Unknown RtcpType: {}", type));
        return std::unexpected(RtcpParseError::UnknownRtcpType);
    }
    const auto rtcp_type = static_cast<RtcpType>(type);
    // Drops the version and the padding bit.
    const std::uint8_t low = bytes[0] & 0x1F;
    using Kind = FeedbackMessageType::Kind;
    // Carries the low bits from the start, so most cases only set the kind.
    FeedbackMessageType feedback{Kind::NotUsed, low};
    switch (rtcp_type) {
        case RtcpType::SenderReport:
        case RtcpType::ReceiverReport: feedback.kind = Kind::ReportCount; break;
        case RtcpType::SourceDescription:
        case RtcpType::Goodbye: feedback.kind = Kind::SourceCount; break;
        case RtcpType::ApplicationDefined: feedback.kind = Kind::Subtype; break;
        case RtcpType::TransportLayerFeedback:
            // Only formats named in `TransportType` pass, which lets `transport_type()` cast
            // without a check.
            if (low != 1 && low != 15) {
                HLOG_TRACE(kTarget, halvern::log::format("Uknown TransportType: {}", low));
                return std::unexpected(RtcpParseError::UnknownTransportType);
            }
            feedback.kind = Kind::TransportFeedback;
            break;
        case RtcpType::PayloadSpecificFeedback:
            if ((low < 1 || low > 4) && low != 15) {
                HLOG_TRACE(kTarget, halvern::log::format("Uknown PayloadType: {}", low));
                return std::unexpected(RtcpParseError::UnknownPayloadType);
            }
            feedback.kind = Kind::PayloadFeedback;
            break;
        // The low bits are discarded here, so headers differing only in them compare equal.
        case RtcpType::ExtendedReport: feedback = {Kind::NotUsed, 0}; break;
    }
    return RtcpHeader{rtcp_type, feedback, be::u16_at(bytes, 2)};
}

}  // namespace pelago::rtcp
