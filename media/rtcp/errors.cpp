/*
 * Turns a parse error into its log text. The views point at string literals, so they stay valid
 * for the whole run and callers may keep them.
 */
#include "media/rtcp/errors.hpp"

namespace pelago::rtcp {

std::string_view rtcp_error_text(RtcpParseError error) {
    using E = RtcpParseError;
    // There is no default case, so a compiler that warns about unhandled enumerators can point at
    // a newly added one.
    switch (error) {
        // This and the next four come from `parse_rtcp_header`; without a header there is no
        // length to skip by.
        case E::HeaderTooShort: return "Need 4 bytes for RTCP header";
        case E::VersionNot2: return "RTCP header version should be 2";
        case E::UnknownRtcpType: return "Unknown RtcpType";
        case E::UnknownTransportType: return "Uknown TransportType";
        case E::UnknownPayloadType: return "Uknown PayloadType";
        case E::SenderInfoTooShort: return "Less than 24 bytes for SenderInfo";
        case E::ReceiverReportTooShort: return "Less than 4 bytes for ReceiverReport";
        case E::SdesItemHeaderTooShort: return "Less than 2 bytes for next Sdes value";
        case E::SdesValueTooShort: return "Not enough buf.len() for Sdes value";
        case E::SdesPaddingTooShort: return "Not enough buf.len() for Sdes padding";
        case E::GoodbyeTooShort: return "Less than 4 bytes for Goodbye";
        // Checked after the 4-byte minimum: a count of 3 with an 8-byte body ends here, an empty
        // body above.
        case E::GoodbyeCountTooShort: return "Less than count * 4 bytes for Goodbye";
        case E::IgnoredApplicationDefined: return "Ignore RTCP type: ApplicationDefined";
        // Two SSRCs and one PID/BLP pair, so a NACK without entries is refused.
        case E::NackTooShort: return "Nack less than 12 bytes";
        case E::TwccTooShort: return "Less than 16 bytes for start of Twcc";
        case E::TwccChunkTooShort: return "Less than 2 bytes for PacketChunk";
        case E::TwccSmallDeltasTooShort: return "Not enough buf for small deltas";
        case E::TwccLargeDeltasTooShort: return "Not enough buf for large deltas";
        case E::PliTooShort: return "Pli less than 8 bytes";
        case E::IgnoredSli: return "Ignore PayloadType type: SLI";
        case E::IgnoredRpsi: return "Ignore PayloadType type: RPSI";
        case E::FirTooShort: return "Fir less than 16 bytes";
        case E::RembTooShort: return "Remb less than 16 bytes";
        case E::RembSsrcNotZero: return "Ssrc must be zero";
        case E::RembMissingIdentifier: return "Missing remb identifier";
        // The body needs 16 + 4 x N bytes: N = 2 in a 20-byte body fails, as 24 are needed.
        case E::RembSsrcsTooShort: return "Remb ssrcs length exceeds buffer";
        case E::AppSpecificFeedbackTooShort: return "AppSpecificFeedback less than 8 bytes";
        case E::IgnoredApplicationLayer: return "Ignore PayloadType: ApplicationLayer";
        case E::ExtendedReportTooShort: return "Less than 4 bytes for ExtendedReport";
    }
    // Reached only by a value outside the enumerators.
    return "RTCP parse error";
}

}  // namespace pelago::rtcp
