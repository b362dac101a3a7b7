#pragma once
// Absolute addresses read by the WHATWG URL rules (the basic URL parser
// without a base): what a browser makes of an address, and the one form in
// which the program shows, compares and checks one. `href()` writes the
// parsed address back in its normal form: scheme and host in lower case,
// the scheme's default port dropped, the path's dot segments resolved and
// every part percent-encoded by its set. A host is a domain (after IDNA
// mapping to ASCII), an IPv4 or IPv6 address, an opaque host of a
// non-special scheme, or empty. A domain outside ASCII needs the caller's
// UTS 46 mapper: without one it is refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::base::url {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

// UTS 46 ToASCII of a domain (UTF-8 in, ASCII out), nothing when it fails.
using DomainToAscii = std::optional<std::string> (*)(const std::string& domain);

class Url {
public:
    // The address, or the parser's reason ("relative URL without a base",
    // "invalid port number", "invalid IPv4 address", …).
    [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view text,
                                                              DomainToAscii mapper = nullptr);

    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    [[nodiscard]] const std::string& username() const { return username_; }
    [[nodiscard]] const std::string& password() const { return password_; }
    [[nodiscard]] HostKind host_kind() const { return host_kind_; }
    // The host as the address writes it ("[::1]" with its brackets), or
    // empty without one.
    [[nodiscard]] const std::string& host() const { return host_; }
    // The port, when the address names one other than its scheme's default.
    [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
    // The 32-bit address of an IPv4 host, or the 8 pieces of an IPv6 one.
    [[nodiscard]] std::uint32_t ipv4() const { return ipv4_; }
    [[nodiscard]] const std::uint16_t* ipv6() const { return ipv6_; }
    // "https", "http", "ws", "wss", "ftp" and "file".
    [[nodiscard]] bool special() const;

    [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }
    // The path as the address writes it ("/a/b"), or its opaque text.
    [[nodiscard]] std::string path() const;

    // The scheme setter: false (nothing changed) when the new scheme is not
    // a scheme, crosses between special and not special, or is "file" for
    // an address with credentials or a port. A port that is the new
    // scheme's default is dropped.
    bool set_scheme(std::string_view scheme);
    // The path setter for a hierarchical path; false for an opaque one.
    bool set_path(std::string_view path);
    void set_query(std::optional<std::string_view> query);
    void set_fragment(std::optional<std::string_view> fragment);
    // Removes the user name and password; false when the address cannot
    // hold credentials (no host, an empty host, or "file").
    bool clear_credentials();

    // The normal form.
    [[nodiscard]] const std::string& href() const { return href_; }

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    friend class UrlParser;
    void serialize();

    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::None;
    std::string host_;
    std::uint32_t ipv4_ = 0;
    std::uint16_t ipv6_[8] = {};
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::vector<std::string> path_;
    std::string opaque_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::string href_;
};

}  // namespace halvern::base::url
