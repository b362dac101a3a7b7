#pragma once
// Finding the PC's server-reflexive address: STUN Binding requests
// (RFC 5389 / RFC 8489, 20 bytes, no attributes) from the peer's own socket
// to the session's STUN servers, with our own retransmission schedule, and
// the mapped address of the first good reply.
//
// Free of I/O: the caller feeds the discovery with lookup results, received
// datagrams, failures and the current instant; the discovery says which
// request to send next, when to wake, and at the end why nothing was found.
// One discovery belongs to one peer task and is never shared.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/random.hpp"
#include "base/time.hpp"
#include "media/ice/addr.hpp"

namespace halvern::transport::stun {

using base::Duration;
using base::Instant;
using pelago::ice::SocketAddr;

using TransactionId = std::array<std::uint8_t, 12>;

// Requests are sent only before this long after the window's start.
inline constexpr Duration kRequestWindow = std::chrono::milliseconds(19'750);
// Requests to one server in one round, and the first gap between them (each
// gap twice the one before).
inline constexpr std::uint32_t kSendsPerRound = 7;
inline constexpr Duration kFirstGap = std::chrono::milliseconds(250);
// Rounds whose replies still count, the current one included.
inline constexpr std::size_t kRoundsKept = 4;

// Makes transaction ids: a randomly keyed hash over the server's index and
// the wall clock, so ids are unpredictable and differ per server and per
// call.
class TransactionIds {
public:
    // Keys from `random`; the wall clock from `clock`.
    TransactionIds(const base::Clock& clock, base::RandomSource& random);
    [[nodiscard]] TransactionId next(std::size_t server_index);

private:
    const base::Clock* clock_;
    std::array<std::uint64_t, 2> key_{};
    std::uint64_t calls_ = 0;
};

struct LookupPending {};
struct Querying {
    SocketAddr address;
};
struct LookupFailed {
    std::string error;
};
struct SameAddressAs {
    std::string name;
};
struct ErrorResponse {
    std::uint16_t code = 0;
};
struct NoIpv4Mapping {};
using DoneReason = std::variant<LookupFailed, SameAddressAs, ErrorResponse, NoIpv4Mapping>;
struct Done {
    DoneReason reason;
};
using ServerState = std::variant<LookupPending, Querying, Done>;

struct StunServer {
    std::string name;                              // host and port, as configured
    std::vector<TransactionId> transaction_ids;    // oldest first; the last is the current round's
    std::optional<std::string> send_error;         // the latest failure to send
    ServerState state = LookupPending{};
    std::optional<Instant> first_send;             // the current round's first request
    std::uint32_t round = 1;
    std::uint32_t sends_in_round = 0;
    std::uint32_t total_sends = 0;
};

struct StunDiscovery {
    std::vector<StunServer> servers;
    std::optional<std::string> receive_error;
    Instant created;
    Instant window_start;
    TransactionIds ids;
};

struct BindingRequest {
    SocketAddr to;
    std::size_t server = 0;
    std::array<std::uint8_t, 20> bytes{};
};

struct Mapped {
    SocketAddr address;  // IPv4
    std::size_t server = 0;
};
struct NotOurs {};
struct Consumed {};
using StunReply = std::variant<Mapped, NotOurs, Consumed>;

// A lookup's answer: the address to query, or the error's text.
using LookupResult = std::variant<SocketAddr, std::string>;

[[nodiscard]] StunDiscovery new_stun_discovery(std::vector<std::string> names, Instant now, TransactionIds ids);
void apply_lookup_result(StunDiscovery& d, std::size_t index, const LookupResult& result);
// The next request due at `now`; send it and ask again until none comes.
[[nodiscard]] std::optional<BindingRequest> next_binding_request(StunDiscovery& d, Instant now);
// When `next_binding_request` must be asked again.
[[nodiscard]] Instant next_stun_wake(const StunDiscovery& d);
void record_send_failure(StunDiscovery& d, std::size_t index, std::string_view error);
void record_receive_failure(StunDiscovery& d, std::string_view error);
[[nodiscard]] StunReply handle_stun_reply(StunDiscovery& d, const SocketAddr& from,
                                          std::span<const std::uint8_t> datagram);
[[nodiscard]] bool is_running(const StunDiscovery& d, Instant now);
// Asks every server already asked in this round again at once, under a new
// transaction id; replies to the earlier rounds still count. Returns how
// many servers were renewed.
std::size_t begin_new_round(StunDiscovery& d, Instant now);
[[nodiscard]] std::uint32_t total_attempts(const StunDiscovery& d);
// "dns", "recv_error", "send_error", "timeout" or "bad_response".
[[nodiscard]] std::string_view discovery_outcome(const StunDiscovery& d);
// Every server's fate on one line.
[[nodiscard]] std::string discovery_summary(const StunDiscovery& d);
[[nodiscard]] TransactionId new_transaction_id(StunDiscovery& d, std::size_t index);

// The end of the request window.
[[nodiscard]] inline Instant window_end(const StunDiscovery& d) { return d.window_start + kRequestWindow; }

}  // namespace halvern::transport::stun
