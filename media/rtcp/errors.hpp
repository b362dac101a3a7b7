#pragma once
// Why an RTCP packet was not read. Each has a fixed text (`rtcp_error_text`);
// the compound reader logs it and drops the packet, or the rest of the
// datagram when the header itself fails.

#include <cstdint>
#include <string_view>

namespace pelago::rtcp {

enum class RtcpParseError : std::uint8_t {
    HeaderTooShort,
    VersionNot2,
    UnknownRtcpType,
    UnknownTransportType,
    UnknownPayloadType,
    SenderInfoTooShort,
    ReceiverReportTooShort,
    SdesItemHeaderTooShort,
    SdesValueTooShort,
    SdesPaddingTooShort,
    GoodbyeTooShort,
    GoodbyeCountTooShort,
    IgnoredApplicationDefined,
    NackTooShort,
    TwccTooShort,
    TwccChunkTooShort,
    TwccSmallDeltasTooShort,
    TwccLargeDeltasTooShort,
    PliTooShort,
    IgnoredSli,
    IgnoredRpsi,
    FirTooShort,
    RembTooShort,
    RembSsrcNotZero,
    RembMissingIdentifier,
    RembSsrcsTooShort,
    AppSpecificFeedbackTooShort,
    IgnoredApplicationLayer,
    ExtendedReportTooShort,
};

[[nodiscard]] std::string_view rtcp_error_text(RtcpParseError error);

}  // namespace pelago::rtcp
