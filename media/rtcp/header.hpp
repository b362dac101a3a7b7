#pragma once
// The common RTCP header (RFC 3550 section 6.4.1, RFC 4585 section 6.1):
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P| count/FMT |      PT       |     length (words - 1)      |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The padding bit is not part of `RtcpHeader`: the compound reader looks at
// the raw first byte for it.

#include <cstdint>
#include <expected>
#include <span>

#include "media/rtcp/errors.hpp"

namespace pelago::rtcp {

enum class RtcpType : std::uint8_t {
    SenderReport = 200,
    ReceiverReport = 201,
    SourceDescription = 202,
    Goodbye = 203,
    ApplicationDefined = 204,
    TransportLayerFeedback = 205,
    PayloadSpecificFeedback = 206,
    ExtendedReport = 207,
};

// Feedback formats of type 205.
enum class TransportType : std::uint8_t { Nack = 1, TransportWide = 15 };

// Feedback formats of type 206 (not the RTP payload type).
enum class PayloadType : std::uint8_t {
    PictureLossIndication = 1,
    SliceLossIndication = 2,
    ReferencePictureSelectionIndication = 3,
    FullIntraRequest = 4,
    ApplicationLayer = 15,
};

// The low five bits of byte 0, as the packet type reads them.
struct FeedbackMessageType {
    enum class Kind : std::uint8_t { ReportCount, SourceCount, Subtype, TransportFeedback, PayloadFeedback, NotUsed };
    Kind kind = Kind::NotUsed;
    std::uint8_t value = 0;  // the count, subtype or format

    [[nodiscard]] TransportType transport_type() const { return static_cast<TransportType>(value); }
    [[nodiscard]] PayloadType payload_type() const { return static_cast<PayloadType>(value); }
    friend bool operator==(const FeedbackMessageType&, const FeedbackMessageType&) = default;
};

struct RtcpHeader {
    RtcpType rtcp_type = RtcpType::SenderReport;
    FeedbackMessageType feedback_message_type;
    std::uint16_t words_less_one = 0;

    // The packet's whole length in bytes, padding included.
    [[nodiscard]] std::size_t length_bytes() const { return 4 * (std::size_t{words_less_one} + 1); }
    friend bool operator==(const RtcpHeader&, const RtcpHeader&) = default;
};

// Reads the first four bytes. An unknown type, or an unknown format of a
// feedback type, fails the header (with a trace line naming the number).
[[nodiscard]] std::expected<RtcpHeader, RtcpParseError> parse_rtcp_header(std::span<const std::uint8_t> bytes);

}  // namespace pelago::rtcp
