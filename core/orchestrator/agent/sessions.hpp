#pragma once
// The orchestrator's books of viewer sessions from request to end: the
// pending requests, the offers and candidates held while a key is written,
// the running sessions, and the operations that end them (a running
// session's end, a refusal before the peer, a request ended or expired
// before its offer, a start given up, and the sessions left when the
// orchestrator itself ends). Everything here runs on the orchestrator task;
// what blocks goes to threads of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/runtime/watch.hpp"
#include "base/time.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "core/quality/quality/policy.hpp"
#include "transport/webrtc/viewer_signal.hpp"

namespace halvern::core::agent {

struct Agent;

// The watch a session's peer task observes; true once it is told to close.

// The orchestrator's record of one running session, from its start until
// `end_session`.
struct LiveSession {
    std::optional<std::string> username;
    std::optional<std::string> first_name;
    std::int64_t telegram_user_id = 0;
    base::Instant started{};
    std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<DriverSession> driver;  // input session, stats source, input-end payload, capture
    PeerCloseHandle peer_close;
    std::shared_ptr<SharedPathVerdict> path = std::make_shared<SharedPathVerdict>();
    std::optional<transport::webrtc::SignalQueueHandle> signals;
    std::shared_ptr<std::atomic<bool>> game_only = std::make_shared<std::atomic<bool>>(false);
};

// The session table: released with the orchestrator's state, it ends every
// session still in it on the spot (nothing reaches the backend then).
class SessionTable {
public:
    SessionTable() = default;
    SessionTable(SessionTable&&) noexcept = default;
    SessionTable& operator=(SessionTable&&) noexcept = default;
    ~SessionTable();

    std::unordered_map<std::string, LiveSession> map;
    std::optional<std::string> ordinary_end;  // why the orchestrator's end is an ordinary one
    SessionDriver* driver = nullptr;
    std::shared_ptr<RunningTeardowns> jobs;
};

// Runs as the table's release step.
void end_sessions_on_stop(SessionTable& table);

// The end reason of the sessions the orchestrator's own end takes down.
inline constexpr std::string_view kOrchestratorEndReason = "agent_ended";

// The records of the sessions still in the table as the orchestrator ends,
// closed as every other end closes them: each one's journal entry (so the
// history shows it ended, with its reason) and its session log. Run before
// the table's release step, which ends the sessions themselves.
void close_records_of_sessions_left(Agent& agent);

// A first offer answered whose peer has not proven yet that the viewer
// holds the certificate the offer names: the viewer's candidates go to it,
// and nothing is opened on the PC for it until DTLS has checked that.
struct ProvingPeer {
    std::optional<transport::webrtc::SignalQueueHandle> signals;
    PeerCloseHandle close;
};

struct PendingRequest {
    std::int64_t telegram_user_id = 0;
    std::string name;
    base::Instant arrived{};
    std::vector<std::string> stun_servers;
    // The policy the session runs on, read from the request's quality
    // profile when it came (the built-in fallback without one or for a
    // refused one).
    quality::SessionPolicy quality = quality::fallback_quality_policy(quality::FallbackReason::Absent);
    // The share of waiting requests it takes (`AskingDevice::share_name`),
    // until its first offer came.
    std::string device_share = {};
    // Whether the person asking was bound as the PC's owner when it came.
    bool owner = false;
    bool offered = false;

    // A key the PC knows as the asking person's named the request.
    [[nodiscard]] bool known_device() const { return !device_share.empty() && device_share != "?"; }
};

// Requests waiting for their viewer's first offer: a page can send them by
// the thousand, and each is held until its offer is overdue. What those
// the PC cannot tell apart hold never takes the room of those it knows:
// - a device whose key the PC knows as the asking person's waits with at
//   most `kWaitingPerDevice` requests, and the person's known devices
//   together with at most `kWaitingPerPerson`; nothing else counts
//   against them;
// - every key id the PC does not know and every request that names none
//   share one small share of the person's, `kWaitingUnknownShare`;
// - the unknown shares of everyone together hold at most `kWaitingInAll`,
//   and that bound holds back only people who are not the PC's owner.
// The next is refused "busy" before anything is made for it.
inline constexpr std::size_t kWaitingPerDevice = 4;
inline constexpr std::size_t kWaitingPerPerson = 8;
inline constexpr std::size_t kWaitingUnknownShare = 4;
inline constexpr std::size_t kWaitingInAll = 32;

// Which bound a new request would pass ("device", "person", "unknown" or
// "in_all"); none when it may wait. `asking` is the new request as it
// would be kept.
[[nodiscard]] std::optional<std::string_view> waiting_bound_passed(const Agent& agent, const PendingRequest& asking);

// The quality policy of the request waiting under `session`, for the
// session's start to run on; none when no such request waits.
[[nodiscard]] const quality::SessionPolicy* pending_quality_policy(const Agent& agent, std::string_view session);

struct HeldCandidates {
    std::vector<transport::signaling::IceCandidate> kept;  // at most 32
    std::uint64_t dropped_over_cap = 0;
};

inline constexpr std::size_t kHeldCandidatesCap = 32;
inline constexpr base::Duration kRequestExpiry = std::chrono::seconds(30);


// Once the orchestrator's own books are clear of an ended id, the
// admission forgets it too: a requested session counts against the trust
// windows for as long as the admission lists it. A session whose first
// offer waited for its key's write is still in the waiting set: the loop's
// next turn clears what it holds of it and tells the admission then, once.
void tell_admission_ended(Agent& agent, std::string_view session);

// Takes a running session down (or cleans up after an id that is not
// running); see the table of reasons in the end paths' callers.
void end_session(Agent& agent, std::string_view session, bool notify_backend, std::string_view reason,
                 std::optional<std::string> ended_detail, const Outbox& outbox);

// Closes the books of a session refused before it ran.
void refuse_session(Agent& agent, std::string session, const Verdict& verdict, const Outbox& outbox);

// Ends every pending request (the owner's `kill_switch` or `owner_ended`);
// gives how many.
std::uint64_t end_pending_session_requests(Agent& agent, std::string_view reason, const Outbox& outbox);

// The pending requests to expire now: 30 whole seconds old, no offer
// waiting for its key's write, first offer not decided.
[[nodiscard]] std::vector<std::string> expired_session_requests(const Agent& agent, base::Instant now);
void expire_session_request(Agent& agent, base::Instant now, const Outbox& outbox);

// A start the session driver gave up before the session entered the table.
void give_up_session_setup(Agent& agent, std::string_view session, const PeerCloseHandle& peer_close,
                           SharedPathVerdict& path, std::string_view reason, const Outbox& outbox);

}  // namespace halvern::core::agent
