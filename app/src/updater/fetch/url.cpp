#include "app/src/updater/fetch/url.hpp"

#include <unicode/uidna.h>

#include <cstdint>
#include <optional>

namespace halvern::app::updater::fetch {

namespace {

const UIDNA* uts46() {
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                                      &status);
        return U_FAILURE(status) ? nullptr : made;
    }();
    return idna;
}

// UTS 46 ToASCII as URLs ask for it: no hyphen checks, no STD3 rules, no
// DNS length limits.
std::optional<std::string> idna_to_ascii(const std::string& domain) {
    const UIDNA* idna = uts46();
    if (!idna) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) { return Url::parse(text, &idna_to_ascii); }

}  // namespace halvern::app::updater::fetch
