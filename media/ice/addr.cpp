/*
 * Turns IPv4 and IPv6 addresses and their ports into text and back, sorts addresses into classes
 * such as loopback or multicast, and hashes socket addresses. An address is a family tag plus
 * bytes in network order, and the class tests and the text output branch on that tag. Socket
 * address parsing splits host from port, hands the host to the address parser, then checks that
 * brackets and family agree. Failed parsing gives an empty optional, not an exception.
 */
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

namespace {

// Exactly four dotted decimal parts of 0 to 255, without leading zeros: the
// form inet_pton takes for IPv4, read here without its copy of the text
// (candidate lines carry one address each).
std::optional<IpAddr> parse_v4(std::string_view text) {
    std::uint8_t parts[4];
    std::size_t at = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (at == text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        unsigned value = 0;
        // The unsigned subtraction turns characters below '0' into huge values, so one comparison
        // checks both ends. Stopping after three digits keeps the value at 999 or less; a fourth
        // digit is left for the dot or end check to reject.
        while (at < text.size() && at - start < 3 && static_cast<unsigned>(text[at] - '0') < 10)
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        // Refuses an empty part, 256 and "01", while a lone "0" passes.
        if (at == start || value > 255 || (text[start] == '0' && at - start > 1)) return std::nullopt;
        parts[k] = static_cast<std::uint8_t>(value);
    }
    if (at != text.size()) return std::nullopt;
    return IpAddr::v4(parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    // The longest literal is 45 characters, six full groups followed by a 15-character IPv4 tail,
    // so the text and its NUL fit the 46-byte buffer below.
    if (text.empty() || text.size() > 45) return std::nullopt;
    if (text.find(':') == std::string_view::npos) return parse_v4(text);
    // inet_pton stops at a NUL, which would let "::1\0junk" through.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    char buf[46];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    std::array<std::uint8_t, 16> out{};
    if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
    return v6(out);
}

// Reads the first four bytes whatever the family, so callers check is_v4() first, as
// is_broadcast() does.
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
    // The mask keeps the top two bits of the second byte, which makes the range fe80::/10: fe80 to
    // febf match, fec0 does not.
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

// flowinfo and scope_id are not written, so an address that has them set does not compare equal
// after a round trip through text.
std::string SocketAddr::to_string() const {
    if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        // In "[::1]:80" the match is at 4, so the host is the three characters from 1 and the port
        // starts at 6.
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        // An IPv6 address without brackets is ambiguous: "::1:80" could end in a port or a group.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    auto ip = IpAddr::parse(host);
    if (!ip || (text.front() == '[') != ip->is_v6()) return std::nullopt;
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The port is parsed into a wider type so that 65536 is refused here rather than narrowed to
    // 0. Trailing characters fail the end check.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
        return std::nullopt;
    }
    return SocketAddr{*ip, static_cast<std::uint16_t>(port)};
}

}  // namespace pelago::ice

// Covers the fields that equality compares, so equal addresses hash alike. Only size() bytes are
// mixed, and the family goes in separately.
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
