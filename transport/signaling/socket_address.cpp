#include "transport/signaling/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace halvern::transport::signaling {

std::string SocketAddress::ip_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    std::string out = buf;
    if (v6 && scope_id != 0) out += fmt::format("%{}", scope_id);
    return out;
}

std::string SocketAddress::text() const {
    return v6 ? fmt::format("[{}]:{}", ip_text(), port) : fmt::format("{}:{}", ip_text(), port);
}

std::optional<SocketAddress> SocketAddress::from_ip(std::string_view ip, std::uint16_t port) {
    std::string s(ip);
    SocketAddress a;
    a.port = port;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    a.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

std::string address_or_dash(const std::optional<SocketAddress>& address) {
    return address ? address->text() : std::string("-");
}

}  // namespace halvern::transport::signaling
