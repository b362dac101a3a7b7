// Every start holds server_url to the build's production address; this
// tells why another stored address is replaced.
#include <charconv>

#include "core/state/config/settings_load.hpp"
#include "base/ascii.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::config {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A dotted-quad IPv4 address whose first number is 127.
bool is_ipv4_loopback(std::string_view host) {
    int parts[4];
    for (int i = 0; i < 4; ++i) {
        auto dot = host.find('.');
        std::string_view part = i < 3 ? host.substr(0, dot) : host;
        if ((i < 3 && dot == std::string_view::npos) || !all_digits(part) || part.size() > 3) return false;
        std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        if (parts[i] > 255) return false;
        if (i < 3) host.remove_prefix(dot + 1);
    }
    return parts[0] == 127;
}

// A ws or wss address whose host is this machine.
bool is_on_this_machine(std::string_view s) {
    auto sep = s.find("://");
    if (sep == std::string_view::npos) return false;
    auto scheme = s.substr(0, sep);
    if (!base::iequals_ascii(scheme, "ws") && !base::iequals_ascii(scheme, "wss")) return false;
    auto rest = s.substr(sep + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host, after;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        after = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (!after.empty()) {
        auto port = after.substr(1);
        unsigned long long value = 0;
        if (!all_digits(port)) return false;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || value > 65535) return false;
    }
    return host == "::1" || base::iequals_ascii(host, "localhost") || is_ipv4_loopback(host);
}

}  // namespace

std::optional<std::string_view> server_address_replacement(std::string_view stored) {
    if (stored == production_server_url()) return std::nullopt;
    if (stored == legacy_default_server_url()) return "the never-edited legacy server address adopts this build's";
    if (is_on_this_machine(i18n::trim_unicode(stored))) {
        return "a production build connects only to the product's server: the stored address is on this machine, "
               "where any local process able to bind its port would become the server, and is replaced";
    }
    return "a production build connects only to the product's server: the stored address is not it (a retired "
           "name, set by hand, or broken) and is replaced";
}

}  // namespace halvern::core::config
