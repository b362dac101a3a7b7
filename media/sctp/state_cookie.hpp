#pragma once
// The state cookie of INIT ACK (RFC 9260 section 5.1.3): what the server
// needs to build the association when the COOKIE ECHO comes back, so that it
// keeps no state for an INIT. It is signed with HMAC-SHA256 under a secret
// of the endpoint; "the receiver ... MUST ... compute a MAC ... and compare"
// before trusting a byte of it, and a cookie older than its lifetime is
// stale.
//
// Layout: version (1), created (8, nanoseconds of the monotonic clock),
// local tag (4), local initial TSN (4), local streams out and in (2 + 2),
// peer tag (4), peer a_rwnd (4), peer streams out and in (2 + 2), peer
// initial TSN (4), flags (1: forward TSN, stream reset), ports (2 + 2),
// then the 32-byte MAC over all of it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/common/time.hpp"

namespace pelago::sctp {

struct CookieContents {
    Instant created;
    std::uint32_t local_tag = 0;
    std::uint32_t local_initial_tsn = 0;
    std::uint16_t local_outbound_streams = 0;
    std::uint16_t local_inbound_streams = 0;
    std::uint32_t peer_tag = 0;
    std::uint32_t peer_a_rwnd = 0;
    std::uint16_t peer_outbound_streams = 0;
    std::uint16_t peer_inbound_streams = 0;
    std::uint32_t peer_initial_tsn = 0;
    bool forward_tsn = false;
    bool stream_reset = false;
    std::uint16_t local_port = 0;
    std::uint16_t peer_port = 0;

    friend bool operator==(const CookieContents&, const CookieContents&) = default;
};

inline constexpr std::size_t kCookieSecretSize = 32;

[[nodiscard]] std::vector<std::uint8_t> seal_cookie(const CookieContents& contents,
                                                    std::span<const std::uint8_t, kCookieSecretSize> secret);
// The contents when the MAC matches; nothing for a forged or cut cookie.
[[nodiscard]] std::optional<CookieContents> open_cookie(std::span<const std::uint8_t> cookie,
                                                        std::span<const std::uint8_t, kCookieSecretSize> secret);

}  // namespace pelago::sctp
