#pragma once
// The trusted-devices state the orchestrator's task owns: the viewer-key
// store, the one queue of operations that change the list (one file job at
// a time), the window's token and the sessions that count against it, the
// bound owners and this connection's binding list. Nothing here locks.
//
// The queue's runner stages each operation in the store and hands its
// write to a file job on the blocking pool; the job's report comes back
// through `sink` and lands with `on_file_job_done` (job_done.hpp). The view
// publisher is set on the state by its owner (`publish`); until it is,
// nothing is published.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/runtime/oneshot.hpp"
#include "base/time.hpp"
#include "core/admission/trusted/guards.hpp"
#include "core/admission/trusted/job_result.hpp"
#include "core/admission/viewer_keys/store/admission_changes.hpp"
#include "core/admission/viewer_keys/store/changes.hpp"
#include "core/state/records/trusted_device.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::base::rt {
class BlockingPool;
}

namespace halvern::core::trusted {

namespace vk = viewer_keys;
using transport::signaling::PartyOp;
using transport::signaling::PartyResult;

inline constexpr std::string_view kTrustedTarget = "halvern_core::trusted";
inline constexpr std::uint64_t kParkedRetryMs = 60'000;

namespace op {
struct SetMode {
    bool on = false;
    std::optional<std::uint64_t> token;
};
struct Confirm {
    vk::KeyId key;
    std::uint64_t token = 0;
};
struct AttemptAllow {
    vk::KeyId key;
    std::int64_t telegram_user_id = 0;
    std::uint64_t token = 0;
    bool second_step = false;
    vk::Role role = vk::Role::Guest;
};
struct WriteMemory {
    std::string name;  // "attempt_hide", "rule"
};
struct RemoveTree {
    vk::KeyId key;
};
struct RemovePerson {
    std::int64_t telegram_user_id = 0;
};
struct RemoveKey {
    vk::KeyId key;
    vk::RemovalBy by = vk::RemovalBy::Pc;
};
struct RemoveGuest {
    std::int64_t telegram_user_id = 0;
    bool by_server = false;
};
struct Restore {
    std::uint64_t token = 0;
};
struct Reset {};
struct Reopen {};
struct Party {
    std::optional<std::string> party_id;
    bool leave = false;
    transport::signaling::PartyResult result = transport::signaling::PartyResult::Ok;
};
struct Admission {
    std::string name;  // "admit_add", …
    std::uint64_t ticket = 0;
};
}  // namespace op

using TrustedOp = std::variant<op::SetMode, op::Confirm, op::AttemptAllow, op::WriteMemory, op::RemoveTree,
                               op::RemovePerson, op::RemoveKey, op::RemoveGuest, op::Restore, op::Reset, op::Reopen,
                               op::Party, op::Admission>;

// The name logged as `op`.
[[nodiscard]] std::string op_name(const TrustedOp& op);
// The removals and party statements, which go ahead of the others.
[[nodiscard]] bool is_priority(const TrustedOp& op);
// The repairs of the key list (restore, reset, reopen): the only operations
// kept while the list is damaged.
[[nodiscard]] bool is_repair(const TrustedOp& op);

struct QueuedOp {
    std::optional<base::rt::OneshotSender<TrustedAnswer>> waiter;
    std::vector<vk::KeyId> keys;
    TrustedOp op;
    std::uint32_t attempt = 0;
};

// The answer of an admission's change: installed, or the store's refusal;
// an installed add or recovery with what its staging knew of the key.
struct AdmissionResult {
    std::uint64_t ticket = 0;
    std::optional<vk::StoreRefusal> refusal;
    bool still_in_flight = false;
    std::optional<vk::AddContext> added;
    std::optional<vk::RecoverContext> recovered;
};
[[nodiscard]] inline AdmissionResult admission_result(std::uint64_t ticket, std::optional<vk::StoreRefusal> refusal,
                                                      bool still_in_flight = false) {
    AdmissionResult r;
    r.ticket = ticket;
    r.refusal = std::move(refusal);
    r.still_in_flight = still_in_flight;
    return r;
}

// The answer to a party statement of the server, due once its write landed.
struct PartyAck {
    std::string party_id;
    PartyOp op = PartyOp::Join;
    PartyResult result = PartyResult::Ok;
    friend bool operator==(const PartyAck&, const PartyAck&) = default;
};

// Where and how long the file jobs run, and where their reports go.
struct FileJobs {
    // Null: every job runs in place on the calling thread.
    base::rt::BlockingPool* pool = nullptr;
    base::Duration limit = std::chrono::milliseconds(2000);
    std::shared_ptr<JobSink> sink;
};

// A listed key that a write removes, as the journal names it when the write
// lands.
struct LeavingKey {
    TrustedDevice device;
    vk::Person person;
};

// The one file job in flight: an operation's write, or a re-read of the list
// with the operation that waits on it (if any).
struct InFlight {
    enum class Kind : std::uint8_t { Change, Reopen };
    Kind kind = Kind::Change;
    std::optional<QueuedOp> op;
    std::vector<LeavingKey> leaving;
    std::uint64_t started_ms = 0;  // agent milliseconds
    std::uint64_t job = 0;
};

struct TrustedState {
    vk::ViewerKeyStore* store = nullptr;
    std::deque<QueuedOp> queue;
    std::optional<InFlight> in_flight;
    std::uint64_t next_job = 1;
    std::vector<QueuedOp> parked;
    std::optional<std::uint64_t> parked_since;  // agent milliseconds
    std::map<std::uint64_t, vk::AdmissionChange> admissions;
    std::vector<AdmissionResult> ended_admissions;
    std::vector<PartyAck> party_acks_due;
    FileJobs jobs;
    bool backup_restorable = false;
    std::uint64_t epoch = 1;  // the window token
    std::uint64_t live = 0;
    std::set<std::int64_t> bound_owners;
    // This connection's binding list: person to guest flag.
    std::optional<std::map<std::int64_t, bool>> current_list;
    std::optional<std::int64_t> due_at;  // Unix ms
    std::optional<std::int64_t> age_out_at;
    std::set<std::int64_t> taken;
    bool keys_denied = false;
    bool reopen_first = false;

    // The agent clock and the wall clock in milliseconds; none: the
    // system's.
    std::function<std::uint64_t()> agent_now;
    std::function<std::int64_t()> unix_now;
    // Put in place of the runner by a test that only counts its starts.
    std::function<void()> run;
    // Rebuilds and publishes the window's view, with the reason and the
    // session that moved it, when one did (empty otherwise).
    std::function<void(std::string_view, std::string_view)> publish;
};

// Removals and party statements behind those at the front; every other
// operation to the back.
void enqueue_op(TrustedState& state, QueuedOp op);
// A retried operation ahead of its peers.
void requeue_front(TrustedState& state, QueuedOp op);
// Answers the waiter once; the waiter is taken.
void answer_op(QueuedOp& op, TrustedAnswer answer);
// Runs queued operations while no file job is in flight (runner.cpp).
void run_trusted_op(TrustedState& state);
[[nodiscard]] std::uint64_t agent_now_ms(const TrustedState& state);
[[nodiscard]] std::int64_t unix_now_ms(const TrustedState& state);
void publish_view(TrustedState& state, std::string_view reason, std::string_view session = {});

// The next guest removal of the person, the queue front to back, then the
// parked ones; `cursor` continues after the one given.
[[nodiscard]] QueuedOp* next_queued_guest_removal(TrustedState& state, std::size_t& cursor,
                                                  std::int64_t telegram_user_id);

// The window's count and token. `session` is the one whose request or end
// moved the count, when one did: the lines name it, so that a request the
// PC never admits keeps them with its own (out of system.log).
void sessions_changed(TrustedState& state, std::uint64_t counting, std::string_view session = {});
void session_began(TrustedState& state, std::string_view what, std::string_view session);
// `session` when the window moved since the request's window opened or a
// session counts against it now.
[[nodiscard]] std::optional<TrustedRefusal> refuse_session_window(const TrustedState& state,
                                                                  std::optional<std::uint64_t> token,
                                                                  std::string_view op);

// Whether the person is a bound owner or holds a working owner-role key.
[[nodiscard]] bool owner_on_pc(const TrustedState& state, std::int64_t telegram_user_id);

// The binding list's rule and its one write of memory.
void run_binding_rule(TrustedState& state, std::string_view why, std::int64_t now_unix_ms);
void forget_binding_list(TrustedState& state);
// `now_ms` agent milliseconds for the parked retry, `now_unix_ms` for the
// age-out and the grace.
void trusted_tick(TrustedState& state, std::uint64_t now_ms, std::int64_t now_unix_ms);
void requeue_parked_removals(TrustedState& state, std::uint64_t now_ms);
void queue_admission_change(TrustedState& state, std::uint64_t ticket, vk::AdmissionChange change);
// "admit_add", "admit_recover", "admit_touch", "admit_snapshot", "admit_notes".
[[nodiscard]] const char* admission_change_name(const vk::AdmissionChange& change);

}  // namespace halvern::core::trusted
