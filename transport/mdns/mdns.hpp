#pragma once
// Resolving a viewer's mDNS host name (".local") to an IPv4 address: one
// multicast DNS query for its A record from one local address, and the
// reading of the answers (DNS message format, name compression included).
// The query's bytes and the answer's reading are pure; `mdns_query` does the
// one blocking exchange (bind, send, wait at most a second) and belongs on a
// blocking thread, never on a runtime worker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::transport::mdns {

inline constexpr std::uint32_t kMdnsGroup = 0xE00000FB;  // 224.0.0.251
inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::size_t kReceiveBuffer = 1500;
inline constexpr std::chrono::milliseconds kAnswerWait{1000};

// A failure as a text, or a context with its cause: shown as "context: cause".
struct MdnsError {
    std::string context;
    std::string cause;
    [[nodiscard]] std::string text() const { return context.empty() ? cause : context + ": " + cause; }
    friend bool operator==(const MdnsError&, const MdnsError&) = default;
};

// The query for `name`'s A record with the unicast-response bit; fails with
// "bad mdns label in {name}" on an empty label or one over 63 bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, MdnsError> build_mdns_query(std::string_view name);

// The name at `offset` (labels joined with ".") and the offset after it, or
// none when the bytes there are not a name (a pointer forward or to itself,
// reserved length bytes, past the end, too many steps).
[[nodiscard]] std::optional<std::pair<std::string, std::size_t>> read_dns_name(std::span<const std::uint8_t> message,
                                                                               std::size_t offset);

// The address an answer gives for `name` (its first A record of four bytes
// whose owner equals the name, letter case aside), or none. Only a
// response (QR set, opcode 0, rcode 0) answers anything.
[[nodiscard]] std::optional<std::uint32_t> read_mdns_answer(std::span<const std::uint8_t> message,
                                                            std::string_view name);

// Whether an answered address (host order) may stand for a viewer's host
// when asked from `from`: never the unspecified, broadcast or a multicast
// address, and loopback only when asked from loopback.
[[nodiscard]] bool usable_answer_address(std::uint32_t addr, std::uint32_t from);

// One query from the local IPv4 address `from` (host order); the address
// `name` has (host order). Only datagrams from port 5353 count (RFC 6762
// section 6: any other host on the link could redirect the candidate);
// those that answer something else, or with an address that cannot be a
// viewer's, are read past until the one deadline of the wait.
[[nodiscard]] std::expected<std::uint32_t, MdnsError> mdns_query(std::uint32_t from, std::string_view name,
                                                                 std::chrono::milliseconds wait = kAnswerWait);

}  // namespace halvern::transport::mdns
