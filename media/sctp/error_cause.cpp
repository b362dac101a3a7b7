/*
 * Turns error causes from wire bytes into a list and back, and renders such a list as one line of
 * text. Decoding and encoding leave the framing to the TLV functions, with the TLV type as the
 * code and its value as the info. Codes are not checked against the enumeration, so an unknown one
 * passes through as its number.
 */
#include "media/sctp/error_cause.hpp"

namespace pelago::sctp {
namespace {

// Null for a code outside the enumeration: describe then prints the number, as in "cause 99". The
// cast is defined for any 16-bit value because the enumeration has a fixed underlying type.
const char* cause_name(std::uint16_t code) {
    switch (static_cast<CauseCode>(code)) {
        case CauseCode::InvalidStreamIdentifier: return "Invalid Stream Identifier";
        case CauseCode::MissingMandatoryParameter: return "Missing Mandatory Parameter";
        case CauseCode::StaleCookie: return "Stale Cookie Error";
        case CauseCode::OutOfResource: return "Out of Resource";
        case CauseCode::UnresolvableAddress: return "Unresolvable Address";
        case CauseCode::UnrecognizedChunkType: return "Unrecognized Chunk Type";
        case CauseCode::InvalidMandatoryParameter: return "Invalid Mandatory Parameter";
        case CauseCode::UnrecognizedParameters: return "Unrecognized Parameters";
        case CauseCode::NoUserData: return "No User Data";
        case CauseCode::CookieWhileShuttingDown: return "Cookie Received While Shutting Down";
        case CauseCode::RestartWithNewAddresses: return "Restart of an Association with New Addresses";
        case CauseCode::UserInitiatedAbort: return "User-Initiated Abort";
        case CauseCode::ProtocolViolation: return "Protocol Violation";
    }
    return nullptr;
}

bool is_text_cause(std::uint16_t code) {
    return code == static_cast<std::uint16_t>(CauseCode::UserInitiatedAbort) ||
           code == static_cast<std::uint16_t>(CauseCode::ProtocolViolation);
}

}  // namespace

ErrorCause ErrorCause::text(CauseCode code, std::string_view text) {
    return {static_cast<std::uint16_t>(code), {text.begin(), text.end()}};
}

std::string describe(const std::vector<ErrorCause>& causes) {
    std::string out;
    for (const auto& c : causes) {
        if (!out.empty()) out += "; ";
        const char* name = cause_name(c.code);
        out += name ? name : "cause " + std::to_string(c.code);
        // The info of the other causes is left out, as it is not text.
        if (is_text_cause(c.code) && !c.info.empty()) {
            out += ": ";
            // Bytes outside printable ASCII become '?', so "bye" with a newline after it reads
            // "bye?" and stays on one log line.
            for (auto b : c.info) out += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '?';
        }
    }
    return out.empty() ? "no cause" : out;
}

std::expected<std::vector<ErrorCause>, CodecError> decode_causes(std::span<const std::uint8_t> value,
                                                                 std::size_t offset) {
    auto tlvs = decode_tlvs(value, offset);
    if (!tlvs) return std::unexpected(tlvs.error());
    std::vector<ErrorCause> out;
    out.reserve(tlvs->size());
    for (auto& t : *tlvs) out.push_back({t.type, std::move(t.value)});
    return out;
}

void encode_causes(be::Appender& w, const std::vector<ErrorCause>& causes) {
    for (const auto& c : causes) encode_tlv(w, c.code, c.info);
}

}  // namespace pelago::sctp
