/*
 * Chooses the reader, size function or writer that fits an RTCP packet and wraps the result in the
 * common `Rtcp` variant. On the way in, the parsed header's type and format pick a reader for the
 * body, and that reader's error is passed on, except for application-layer feedback, where two
 * readers are tried in turn. On the way out, `std::visit` picks the overloads for the kind held;
 * the size is computed first and the written length is checked against it. No state is kept
 * between calls.
 */
#include "media/rtcp/rtcp.hpp"

#include <fmt/format.h>

#include "media/common/fault.hpp"
#include "media/rtcp/detail/kinds.hpp"

namespace pelago::rtcp {
namespace {

// Lifts a reader's result for one kind into the variant, moving the value and keeping the error
// code as it is.
template <class T>
std::expected<Rtcp, RtcpParseError> widen(std::expected<T, RtcpParseError> r) {
    if (!r) return std::unexpected(r.error());
    return Rtcp(std::move(*r));
}

// REMB must be tried first, because the general reader also accepts a REMB body and would hide it
// as a raw payload. The errors of both readers are dropped in favour of one common code.
std::expected<Rtcp, RtcpParseError> read_application_layer(std::span<const std::uint8_t> body) {
    if (auto remb = read_remb(body)) return Rtcp(std::move(*remb));
    if (auto app = read_app_specific_feedback(body)) return Rtcp(std::move(*app));
    return std::unexpected(RtcpParseError::IgnoredApplicationLayer);
}

}  // namespace

std::expected<Rtcp, RtcpParseError> read_rtcp_body(const RtcpHeader& header, std::span<const std::uint8_t> body) {
    switch (header.rtcp_type) {
        case RtcpType::SenderReport: return widen(read_sender_report(body));
        case RtcpType::ReceiverReport: return widen(read_receiver_report(body));
        case RtcpType::SourceDescription: return widen(read_descriptions(body));
        case RtcpType::Goodbye: return widen(read_goodbye(header, body));
        case RtcpType::ApplicationDefined: return std::unexpected(RtcpParseError::IgnoredApplicationDefined);
        case RtcpType::TransportLayerFeedback:
            // Any transport format other than NACK goes to the TWCC reader, so a new format in the
            // header parser needs its own case here.
            if (header.feedback_message_type.transport_type() == TransportType::Nack) return widen(read_nack(body));
            return widen(read_twcc(body));
        case RtcpType::PayloadSpecificFeedback:
            switch (header.feedback_message_type.payload_type()) {
                case PayloadType::PictureLossIndication: return widen(read_pli(body));
                case PayloadType::SliceLossIndication: return std::unexpected(RtcpParseError::IgnoredSli);
                case PayloadType::ReferencePictureSelectionIndication:
                    return std::unexpected(RtcpParseError::IgnoredRpsi);
                case PayloadType::FullIntraRequest: return widen(read_fir(body));
                case PayloadType::ApplicationLayer: return read_application_layer(body);
            }
            // Reached only when the payload type matches no case; it then ends as UnknownRtcpType
            // below.
            break;
        case RtcpType::ExtendedReport: return widen(read_extended_report(body));
    }
    return std::unexpected(RtcpParseError::UnknownRtcpType);
}

std::expected<Rtcp, RtcpParseError> read_rtcp(std::span<const std::uint8_t> packet) {
    auto header = parse_rtcp_header(packet);
    if (!header) return std::unexpected(header.error());
    // The header check comes first because `subspan(4)` is undefined on a packet shorter than 4
    // bytes.
    return read_rtcp_body(*header, packet.subspan(4));
}

std::size_t rtcp_length_words(const Rtcp& packet) {
    return std::visit([](const auto& p) { return detail::words(p); }, packet);
}

bool rtcp_is_empty(const Rtcp& packet) {
    return std::visit(
        [](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, ReceiverReport> || std::is_same_v<T, Goodbye> ||
                          std::is_same_v<T, Nack> || std::is_same_v<T, Fir>) {
                return p.reports.empty();
            } else if constexpr (std::is_same_v<T, Descriptions>) {
                // `reports` is a Box here, hence the arrow instead of the dot.
                return p.reports->empty();
            } else if constexpr (std::is_same_v<T, ExtendedReport>) {
                return p.blocks.empty();
            } else {
                return false;
            }
        },
        packet);
}

std::size_t write_to(const Rtcp& packet, std::span<std::uint8_t> out) {
    const std::size_t len = 4 * rtcp_length_words(packet);
    if (out.size() < len) detail::fault("RTCP write buffer smaller than 4 * rtcp_length_words");
    // The writer sees only the packet's own bytes, so the rest of a larger buffer is left out of
    // its reach.
    detail::Writer w(out.first(len));
    std::visit([&](const auto& p) { detail::write(p, w); }, packet);
    // Catches a words function and its writer that have drifted apart; both must be changed
    // together for each kind.
    if (w.written() != len) detail::fault(fmt::format("length_words equals write_to length: {}", to_string(packet)));
    return len;
}

}  // namespace pelago::rtcp
