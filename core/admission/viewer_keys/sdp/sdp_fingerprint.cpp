#include "core/admission/viewer_keys/sdp/sdp_fingerprint.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/key_readers.hpp"

namespace halvern::core::viewer_keys {

namespace {

constexpr std::string_view kSdpTarget = "halvern_core::viewer_keys::sdp";
constexpr std::string_view kAttribute = "a=fingerprint:";

using Fingerprint = std::array<std::uint8_t, 32>;

bool starts_with_folded(std::string_view text, std::string_view lower) {
    if (text.size() < lower.size()) return false;
    return halvern::base::iequals_ascii(text.substr(0, lower.size()), lower);
}

std::expected<Fingerprint, SdpFingerprintRefusal> read_line(std::string_view line) {
    if (!line.starts_with(kAttribute)) return std::unexpected(SdpFingerprintRefusal::Name);
    std::string_view rest = line.substr(kAttribute.size());
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos || space == 0) return std::unexpected(SdpFingerprintRefusal::Form);
    if (rest.substr(0, space) != "sha-256") return std::unexpected(SdpFingerprintRefusal::Alg);
    std::string_view value = rest.substr(space + 1);
    Fingerprint out{};
    std::size_t groups = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t colon = value.find(':', pos);
        std::string_view group = value.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
        if (group.size() != 2 || groups == out.size()) return std::unexpected(SdpFingerprintRefusal::Form);
        int hi = hex_digit_value(group[0]);
        int lo = hex_digit_value(group[1]);
        if (hi < 0 || lo < 0) return std::unexpected(SdpFingerprintRefusal::Form);
        out[groups++] = static_cast<std::uint8_t>(hi * 16 + lo);
        if (colon == std::string_view::npos) break;
        pos = colon + 1;
    }
    if (groups != out.size()) return std::unexpected(SdpFingerprintRefusal::Form);
    return out;
}

std::expected<Fingerprint, SdpFingerprintRefusal> find_fingerprint(std::string_view sdp) {
    for (std::size_t i = 0; i < sdp.size(); ++i) {
        if (sdp[i] == '\r' && (i + 1 == sdp.size() || sdp[i + 1] != '\n')) {
            return std::unexpected(SdpFingerprintRefusal::LineEnd);
        }
    }
    std::optional<Fingerprint> first;
    std::size_t start = 0;
    while (start <= sdp.size()) {
        std::size_t end = sdp.find('\n', start);
        std::string_view line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::size_t lead = line.find_first_not_of(" \t");
        std::string_view unblanked = lead == std::string_view::npos ? std::string_view{} : line.substr(lead);
        if (starts_with_folded(unblanked, kAttribute)) {
            auto value = read_line(line);
            if (!value) return value;
            if (!first) {
                first = *value;
            } else if (*first != *value) {
                return std::unexpected(SdpFingerprintRefusal::Mismatch);
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!first) return std::unexpected(SdpFingerprintRefusal::None);
    return *first;
}

}  // namespace

const char* refusal_name(SdpFingerprintRefusal why) {
    switch (why) {
        case SdpFingerprintRefusal::LineEnd: return "line_end";
        case SdpFingerprintRefusal::None: return "none";
        case SdpFingerprintRefusal::Name: return "name";
        case SdpFingerprintRefusal::Form: return "form";
        case SdpFingerprintRefusal::Alg: return "alg";
        case SdpFingerprintRefusal::Mismatch: return "mismatch";
    }
    return "form";
}

std::expected<Fingerprint, SdpFingerprintRefusal> sdp_fingerprint(std::string_view sdp) {
    auto out = find_fingerprint(sdp);
    if (out) {
        HLOG_TRACE(kSdpTarget, "sdp fingerprint: one value");
    } else {
        HLOG_DEBUG(kSdpTarget, "sdp fingerprint: refused", {"why", refusal_name(out.error())});
    }
    return out;
}

}  // namespace halvern::core::viewer_keys
