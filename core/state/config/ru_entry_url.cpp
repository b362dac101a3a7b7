#include "core/state/config/server_entry.hpp"
#include "core/state/config/server_hosts.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::entry {

using i18n::ascii_lower;

std::optional<std::string> ru_entry_url(std::string_view address) {
    auto s = i18n::trim_unicode(address);
    auto sep = s.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string scheme = ascii_lower(s.substr(0, sep));
    if (scheme != "wss" && scheme != "https") return std::nullopt;
    auto rest = s.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    auto path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    auto colon = authority.find(':');
    auto host = authority.substr(0, colon);
    // Only 443 passes, so "host:" with an empty port is refused too.
    if (colon != std::string_view::npos && authority.substr(colon + 1) != "443") return std::nullopt;
    if (ascii_lower(host) != ascii_lower(production_host())) return std::nullopt;
    std::string out = scheme;
    out += "://";
    out += ru_entry_host();
    // Path, query and fragment are carried over unchanged.
    out += path;
    return out;
}

}  // namespace halvern::core::entry
