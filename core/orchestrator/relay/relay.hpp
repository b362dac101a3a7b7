#pragma once
// The signalling relay: the one road from the agent to the backend. Every
// agent message goes into its outbox; the relay hands it to the live
// connection's pump, or holds it while no connection is live. A new
// connection gets what was held, oldest first; a dying one hands back what
// its pump never wrote. Messages that would mean nothing after a reconnect
// are dropped instead of held, the hold is capped, and a held final session
// report older than the backend's window for late reports is dropped when it
// would be delivered.
//
// One task, with no lock: its inputs are two unbounded channels, so no
// sender ever waits for it; while it waits for a hand-back or drains the
// outbox for a barrier, it takes nothing else, which keeps every message in
// its order.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/timers.hpp"
#include "transport/signaling/messages/agent_message.hpp"

namespace halvern::core::relay {

using transport::signaling::AgentToServer;

// One connection as the relay sees it.
struct RelayLink {
    base::rt::Sender<AgentToServer> sender;  // the pump's outbound queue
    std::uint64_t id = 0;                    // the orchestrator's link number
    base::rt::OneshotReceiver<std::vector<AgentToServer>> handback;
};

struct BarrierReply {
    std::optional<std::uint64_t> link;  // the link current when the barrier passed
    std::uint64_t drained = 0;          // outbox messages the barrier forwarded
};

struct LinkUp {
    RelayLink link;
};
struct LinkDown {
    std::uint64_t id = 0;
};
struct Barrier {
    base::rt::OneshotSender<BarrierReply> reply;
};
using RelayControl = std::variant<LinkUp, LinkDown, Barrier>;

struct Tally {
    std::uint64_t forwarded = 0;       // sent on the current link as they came
    std::uint64_t held = 0;            // put into the hold
    std::uint64_t delivered = 0;       // held messages sent at a link-up
    std::uint64_t handed_back = 0;     // handed back by a dying pump (kept or not)
    std::uint64_t dropped_stats = 0;   // stale non-final session reports dropped
    std::uint64_t dropped_other = 0;   // stale messages of other kinds dropped
    std::uint64_t overflowed = 0;      // dropped as the hold was over its cap
    std::uint64_t finals_expired = 0;  // held final reports past the server's window

    [[nodiscard]] bool any() const;
    // "Tally { forwarded: 3, held: 0, … }".
    [[nodiscard]] std::string text() const;
    friend bool operator==(const Tally&, const Tally&) = default;
};

// Whether a message survives an outage: pairing_cancel, unbind,
// owner_request, owner_request_cancel, sdp, ice, session_end, and a final
// session_stats. Every other kind is stale after a reconnect.
[[nodiscard]] bool is_holdable(const AgentToServer& message);

struct Relay {
    std::deque<AgentToServer> hold;
    base::Instant down_since{};
    base::Duration handback_wait = std::chrono::seconds(1);
    base::Duration report_window = std::chrono::seconds(60);
    base::rt::Receiver<AgentToServer> outbox;
    base::rt::Receiver<RelayControl> control;
    std::unordered_map<std::string, base::Instant> finals_seen;
    std::optional<RelayLink> current;
    std::uint64_t link_ups = 0;
    Tally since_down;
    Tally total;
    std::uint64_t hold_cap = 256;
    base::rt::Timers* timers = &base::rt::system_timers();
};

// A relay with its two channels; the agent keeps the senders.
struct NewRelay {
    base::rt::Sender<AgentToServer> outbox;
    base::rt::Sender<RelayControl> control;
    Relay relay;
};
[[nodiscard]] NewRelay new_relay(base::rt::Timers& timers);

// The task: runs until the agent drops either input channel, and gives the
// lifetime tally.
[[nodiscard]] base::rt::Awaitable<Tally> relay_outbox(Relay relay);

// Hands one message to the relay; false (the message dropped, a debug line)
// when the relay task has ended. Never blocks.
bool send_or_hold(const base::rt::Sender<AgentToServer>& outbox, AgentToServer message);

}  // namespace halvern::core::relay
