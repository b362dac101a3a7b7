#pragma once
// Inside the agent: candidate pairs, their binding transactions and what
// waits for the remote credentials.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "media/common/time.hpp"
#include "media/ice/candidate.hpp"
#include "media/ice/stun_message.hpp"
#include "media/ice/timings.hpp"

namespace pelago::ice::detail {

enum class PairState : std::uint8_t { Frozen, Waiting, InProgress, Succeeded, Failed };

struct Pair {
    std::uint64_t id = 0;
    SocketAddr local;   // where datagrams leave from (the local candidate's send address)
    SocketAddr remote;  // the remote candidate's address
    Protocol proto = Protocol::Udp;
    std::uint32_t local_priority = 0;
    std::uint32_t remote_priority = 0;
    std::string foundation;  // local and remote foundations joined
    std::uint64_t priority = 0;
    PairState state = PairState::Frozen;
    bool nominate_next_check = false;   // controlling: the next check carries USE-CANDIDATE
    bool nominate_on_success = false;   // controlled: USE-CANDIDATE came before our check succeeded
    bool peer_nominated = false;        // controlled: the peer sent USE-CANDIDATE on this pair
    std::optional<Instant> last_consent;  // newest authenticated response (or, for ICE-lite, request)
    bool consent_lost = false;            // expired or revoked: never checked or nominated again
    PairTimings timings;
};

struct Transaction {
    TransactionId tid{};
    std::uint64_t pair_id = 0;
    SocketAddr source;
    SocketAddr destination;
    Protocol proto = Protocol::Udp;
    std::vector<std::uint8_t> bytes;
    Instant last_sent{};
    Instant deadline{};  // next retransmission, or the end of the transaction
    Duration rto{};
    unsigned sends = 0;
    std::uint32_t priority_sent = 0;
    bool controlling_at_send = false;
    bool nominating = false;
    bool consent = false;  // single send; gone at its deadline
    // Cancelled by a triggered check of its pair: no more retransmissions,
    // still answerable until its deadline, and no failure when it passes.
    bool cancelled = false;
};

// A datagram waiting for the owner's `poll_transmit`.
struct Outgoing {
    Protocol proto = Protocol::Udp;
    SocketAddr source;
    SocketAddr destination;
    std::vector<std::uint8_t> contents;
};

// A binding request that came before the remote credentials: a copy of the
// datagram, read again once they are known.
struct HeldRequest {
    Instant arrived{};
    Protocol proto = Protocol::Udp;
    SocketAddr source;
    SocketAddr destination;
    std::vector<std::uint8_t> bytes;
};

}  // namespace pelago::ice::detail
