#pragma once
// The parts of a WebSocket address (RFC 6455 section 3, with RFC 3986's
// authority): "wss://host:port/path?query".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::transport::signaling::ws {

struct WsUrl {
    std::string scheme;     // in lower case
    std::string authority;  // "host:port" as written, without a user-information part
    std::string host;       // without the brackets of an IPv6 literal
    bool bracketed = false; // the host was written "[…]"
    std::optional<std::uint16_t> port;
    std::string resource;   // path and query; "/" for an empty path

    [[nodiscard]] bool secure() const { return scheme == "wss" || scheme == "https"; }
    // The explicit port, else 443 for "wss" and "https", else 80.
    [[nodiscard]] std::uint16_t port_or_default() const { return port.value_or(secure() ? 443 : 80); }
};

// The address split into its parts, or why it cannot be: a text that is no
// absolute URI with an authority and a non-empty host. Any scheme is taken
// here; which ones can be opened is the opening's concern.
[[nodiscard]] std::expected<WsUrl, std::string> parse_url(std::string_view text);

}  // namespace halvern::transport::signaling::ws
