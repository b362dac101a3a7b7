#include "media/ice/addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "media/common/bytes.hpp"

namespace pelago::ice {

IpAddr IpAddr::v4(std::uint32_t h) {
    std::uint8_t b[4];
    be::store_u32(b, h);
    return v4(b[0], b[1], b[2], b[3]);
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& bytes) {
    IpAddr ip;
    ip.family_ = Family::V6;
    ip.bytes_ = bytes;
    return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    // inet_pton stops at a NUL, which would let "1.2.3.4\0junk" through.
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
    char buf[46];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    if (text.find(':') == std::string_view::npos) {
        // inet_pton takes exactly four dotted decimal parts, no leading zeros.
        std::uint8_t out[4];
        if (inet_pton(AF_INET, buf, out) != 1) return std::nullopt;
        return v4(out[0], out[1], out[2], out[3]);
    }
    std::array<std::uint8_t, 16> out{};
    if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
    return v6(out);
}

std::uint32_t IpAddr::v4_bits() const {
    return be::load_u32(bytes_.data());
}

bool IpAddr::is_unspecified() const {
    for (std::size_t i = 0; i < size(); ++i) {
        if (bytes_[i] != 0) return false;
    }
    return true;
}

bool IpAddr::is_loopback() const {
    if (is_v4()) return bytes_[0] == 127;
    for (std::size_t i = 0; i < 15; ++i) {
        if (bytes_[i] != 0) return false;
    }
    return bytes_[15] == 1;
}

bool IpAddr::is_link_local() const {
    if (is_v4()) return bytes_[0] == 169 && bytes_[1] == 254;
    return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddr::is_multicast() const {
    if (is_v4()) return (bytes_[0] & 0xf0) == 224;
    return bytes_[0] == 0xff;
}

bool IpAddr::is_broadcast() const { return is_v4() && v4_bits() == 0xffffffffu; }

IpAddr IpAddr::unmapped() const {
    if (is_v4()) return *this;
    for (std::size_t i = 0; i < 10; ++i) {
        if (bytes_[i] != 0) return *this;
    }
    if (bytes_[10] != 0xff || bytes_[11] != 0xff) return *this;
    return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string IpAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
    return buf;
}

std::string SocketAddr::to_string() const {
    if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    auto ip = IpAddr::parse(host);
    if (!ip || (text.front() == '[') != ip->is_v6()) return std::nullopt;
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
        return std::nullopt;
    }
    return SocketAddr{*ip, static_cast<std::uint16_t>(port)};
}

}  // namespace pelago::ice

std::size_t std::hash<pelago::ice::SocketAddr>::operator()(const pelago::ice::SocketAddr& a) const noexcept {
    std::size_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (std::size_t i = 0; i < a.ip.size(); ++i) mix(a.ip.data()[i]);
    mix(a.port);
    mix(a.flowinfo);
    mix(a.scope_id);
    mix(a.ip.is_v4() ? 4 : 6);
    return h;
}
