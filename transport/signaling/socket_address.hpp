#pragma once
// An IPv4 or IPv6 socket address, as the logs and failure records show it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::transport::signaling {

struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;

    // "127.0.0.1:80", "[::1]:443".
    [[nodiscard]] std::string text() const;
    // The address without the port, without brackets.
    [[nodiscard]] std::string ip_text() const;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

    // A literal IPv4 or IPv6 address (no brackets) and a port.
    [[nodiscard]] static std::optional<SocketAddress> from_ip(std::string_view ip, std::uint16_t port);
};

// The text of an optional address, "-" when there is none.
[[nodiscard]] std::string address_or_dash(const std::optional<SocketAddress>& address);

}  // namespace halvern::transport::signaling
