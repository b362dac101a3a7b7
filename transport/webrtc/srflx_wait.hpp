#pragma once
// The answer's wait for a server-reflexive candidate: how long the answer
// may wait depends on whether it can work without one (briefly when the
// viewer offered other candidates or the PC has a public address, longer
// when the viewer offered nothing but relays), then a STUN discovery on the
// peer's own socket runs for that long. A mapping in time becomes a
// candidate of the answer; a discovery that still has something to try is
// kept for the running peer, which trickles a late candidate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/timers.hpp"
#include "transport/socket/peer_socket.hpp"
#include "transport/stun/binding_io.hpp"
#include "transport/webrtc/host_candidates.hpp"
#include "transport/webrtc/viewer_candidates.hpp"

namespace halvern::transport::webrtc {

// Why a srflx candidate is, or is not, needed (logged as `need`).
enum class SrflxNeed : std::uint8_t { Required, SrflxOffered, PublicHost, ViewerNotRelayOnly, ViewerUnknown };
// "required", "srflx_offered", "public_host", "viewer_not_relay_only", "viewer_unknown".
[[nodiscard]] std::string_view need_word(SrflxNeed need);

inline constexpr base::Duration kShortSrflxWait = std::chrono::milliseconds(1500);

struct SrflxWaitPlan {
    SrflxNeed need;
    base::Duration budget;
};

// None when there is nothing to wait for: a host socket's relayed address
// is the only candidate, or no STUN server is configured.
[[nodiscard]] std::optional<SrflxWaitPlan> plan_srflx_wait(bool relayed, std::size_t stun_servers, bool public_host,
                                                           const ViewerCandidates& mix, base::Duration srflx_wait);

// When a relay-only viewer's answer started to wait, for the running
// peer's hold of later answers with the same ICE username fragment.
struct HoldClock {
    std::optional<std::string> ufrag;
    base::Instant since;
};

// A discovery that goes on in the running peer.
struct KeptDiscovery {
    stun::StunDiscovery discovery;
    stun::LookupReceiver lookups;
    std::string purpose;                   // "answer"
    std::optional<std::string> first_mid;  // the answer's, filled once the answer exists
    std::uint32_t restarts = 0;
};

struct SrflxWaitInput {
    std::string_view offer;
    std::vector<std::string> stun_servers;
    bool relayed = false;
    bool public_host = false;
    base::Duration srflx_wait{};
    std::vector<IpAddr> own_addresses;
    IpAddr base_ip;
    std::uint16_t port = 0;
};

struct SrflxWaitOutcome {
    std::optional<SocketAddr> local_srflx;  // the mapping whose candidate the session kept
    std::optional<HoldClock> hold_clock;
    std::optional<KeptDiscovery> discovery;
};

struct SrflxWaitContext {
    socket::PeerSocket& socket;
    const OfferLocalCandidate& offer_local_candidate;
    base::rt::Executor executor;
    base::rt::BlockingPool& pool;
    base::rt::Timers& timers;
    stun::TransactionIds ids;
};

// Decides, waits and handles the outcome; `mix` is the viewer's candidate
// mix already started from the offer. Nothing here fails the set-up.
[[nodiscard]] base::rt::Awaitable<SrflxWaitOutcome> wait_for_answer_srflx(SrflxWaitInput input,
                                                                          const ViewerCandidates& mix,
                                                                          SrflxWaitContext ctx);

}  // namespace halvern::transport::webrtc
