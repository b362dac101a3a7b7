#include "transport/signaling/ws/url.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <cctype>

namespace halvern::transport::signaling::ws {

namespace {

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters a URI never holds as they are: controls, space, and the few
// printable ones RFC 3986 leaves out.
bool is_uri_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    switch (c) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': return false;
        default: return true;
    }
}

}  // namespace

std::expected<WsUrl, std::string> parse_url(std::string_view text) {
    if (text.empty()) return std::unexpected("empty address");
    if (!std::all_of(text.begin(), text.end(), is_uri_char)) return std::unexpected("invalid uri character");

    WsUrl url;
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text[0])) ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
        return std::unexpected("the address has no scheme");
    }
    url.scheme = base::ascii_lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return std::unexpected("the address has no authority");
    rest.remove_prefix(2);

    // "Fragment identifiers are meaningless in the context of WebSocket URIs
    // and MUST NOT be used on these URIs."
    if (rest.find('#') != std::string_view::npos) return std::unexpected("a fragment in a WebSocket address");

    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected("empty host");
    url.authority.assign(authority);

    std::string_view host_port = authority;
    std::string_view port_text;
    bool has_port = false;
    if (host_port.front() == '[') {
        auto close = host_port.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address: no closing bracket");
        url.host.assign(host_port.substr(1, close - 1));
        url.bracketed = true;
        std::string_view after = host_port.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("invalid authority");
            port_text = after.substr(1);
            has_port = true;
        }
    } else {
        auto c = host_port.rfind(':');
        if (c != std::string_view::npos) {
            port_text = host_port.substr(c + 1);
            host_port = host_port.substr(0, c);
            has_port = true;
        }
        if (host_port.find_first_of("[]") != std::string_view::npos) return std::unexpected("invalid authority");
        url.host.assign(host_port);
    }
    if (url.host.empty()) return std::unexpected("empty host");
    if (has_port) {
        if (port_text.empty() || port_text.size() > 5 ||
            !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::unexpected("invalid port");
        }
        unsigned value = 0;
        for (char c : port_text) value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::unexpected("invalid port");
        url.port = static_cast<std::uint16_t>(value);
    }

    // "/" if the path component is empty, then the path, then "?" and the
    // query when there is one.
    if (tail.empty() || tail.front() == '?') url.resource = "/";
    url.resource.append(tail);
    return url;
}

}  // namespace halvern::transport::signaling::ws
