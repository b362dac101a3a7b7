#pragma once
// IP addresses and socket addresses of the ICE agent, IPv4 and IPv6.
// Text forms: "{ip}:{port}" for IPv4 and "[{ip6}]:{port}" for IPv6, the
// address part in its standard form (dotted decimal; RFC 5952 for IPv6).

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelago::ice {

class IpAddr {
public:
    enum class Family : std::uint8_t { V4, V6 };

    constexpr IpAddr() = default;
    [[nodiscard]] static constexpr IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        IpAddr ip;
        ip.bytes_[0] = a;
        ip.bytes_[1] = b;
        ip.bytes_[2] = c;
        ip.bytes_[3] = d;
        return ip;
    }
    [[nodiscard]] static IpAddr v4(std::uint32_t host_order);
    [[nodiscard]] static IpAddr v6(const std::array<std::uint8_t, 16>& bytes);
    // The whole text must be an address literal (no brackets, no zone).
    [[nodiscard]] static std::optional<IpAddr> parse(std::string_view text);

    [[nodiscard]] constexpr Family family() const { return family_; }
    [[nodiscard]] constexpr bool is_v4() const { return family_ == Family::V4; }
    [[nodiscard]] constexpr bool is_v6() const { return family_ == Family::V6; }
    // 4 bytes for IPv4, 16 for IPv6, network order.
    [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const { return is_v4() ? 4 : 16; }
    [[nodiscard]] std::uint32_t v4_bits() const;

    [[nodiscard]] bool is_unspecified() const;
    [[nodiscard]] bool is_loopback() const;
    [[nodiscard]] bool is_link_local() const;
    [[nodiscard]] bool is_multicast() const;
    [[nodiscard]] bool is_broadcast() const;
    // The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands
    // for, as a dual-stack socket sends to it; any other address as it is.
    [[nodiscard]] IpAddr unmapped() const;

    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

private:
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> bytes_{};
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;
    // IPv6 only; both take part in equality.
    std::uint32_t flowinfo = 0;
    std::uint32_t scope_id = 0;

    // "{ip}:{port}" or "[{ip6}]:{port}".
    [[nodiscard]] std::string to_string() const;
    // Reads the same forms back.
    [[nodiscard]] static std::optional<SocketAddr> parse(std::string_view text);

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
    friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace pelago::ice

template <>
struct std::hash<pelago::ice::SocketAddr> {
    std::size_t operator()(const pelago::ice::SocketAddr& a) const noexcept;
};
