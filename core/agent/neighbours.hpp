#pragma once
// The orchestrator's narrow view of its neighbours: the session driver
// (its sessions' input, final report, blocking teardown jobs and game
// access), the peer's published path verdict, and the admission with its
// trust windows. Each holds exactly the operations the orchestrator calls;
// the real modules implement them, tests use the recording fakes of
// core/agent/testing.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/channel.hpp"
#include "core/agent/admission_records.hpp"
#include "core/config/settings.hpp"
#include "core/records/journal/journal.hpp"
#include "transport/signaling/messages/agent_message.hpp"

namespace halvern::core::agent {

using transport::signaling::AdmissionMode;
using transport::signaling::AgentToServer;
using Outbox = base::rt::Sender<AgentToServer>;

// How far a session's peer got, as its peer task publishes it.
enum class PeerStage : std::uint8_t { New, Ice, Dtls, Connected };
[[nodiscard]] std::string_view peer_stage_text(PeerStage stage);

struct PeerPathVerdict {
    PeerStage stage = PeerStage::New;
    std::optional<std::string> verdict;
    std::optional<std::string> pair_local_kind;
    std::optional<std::string> pair_remote_kind;
    std::optional<std::string> relay_transport;
    std::optional<std::uint64_t> dtls_after_ice_ms;
};

// Shared with the peer task, which keeps it current.
struct SharedPathVerdict {
    std::mutex mutex;
    PeerPathVerdict value;
};

// What became of a session's final report.
enum class ReportOutcome : std::uint8_t { Sent, AfterFinal, OutboxGone };
[[nodiscard]] std::string_view report_outcome_text(ReportOutcome outcome);

// One offloaded job: whose it is ("-" when no session's), what it does and
// why ("-" when there is no cause).
struct JobInfo {
    std::string session = "-";
    std::string what;
    std::string why = "-";
};

// A job still followed: its record and its completion flag, set by the job.
struct TeardownEntry {
    JobInfo info;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// The blocking jobs of session teardowns still running, shared with the
// exit path and the session driver.
struct RunningTeardowns {
    std::mutex mutex;
    std::vector<TeardownEntry> entries;
};

// Under the list's lock: forgets the finished entries and appends `entry`.
void prune_ended_sessions(RunningTeardowns& jobs, TeardownEntry entry);
// The unfinished entries' labels in list order: "input-end (s1)", or
// "release-all (device_blocked)" for a job of no session.
[[nodiscard]] std::vector<std::string> running_job_labels(RunningTeardowns& jobs);

// The session driver's part of one live session: its input session, its
// stats source, its input-end payload and its capture handle.
class DriverSession {
public:
    virtual ~DriverSession() = default;
    // Refuses the session's input session for good (once; the first why is
    // logged).
    virtual void mark_input_refused(std::string_view why) = 0;
    // The final session_stats through the relay.
    virtual ReportOutcome final_report(const Outbox& outbox, std::string_view session) = 0;
    // The "input-end" job (warning at 5 s, stuck at 30 s) on a thread of its
    // own; its entry to follow.
    virtual TeardownEntry start_input_end(std::string_view session) = 0;
    // The "capture-stop" job, tracked by the driver in `jobs`.
    virtual void start_capture_stop(std::string_view session, RunningTeardowns& jobs) = 0;
};

// The game-only policy in force, read and changed by the sessions and the
// window's game-only commands.
struct GameOnlyPolicy {
    std::optional<config::GameBinding> game;
    bool game_only = false;
    bool game_only_for_guests = false;
};
struct SharedGameAccess {
    std::mutex mutex;
    GameOnlyPolicy policy;
};
class SessionDriver {
public:
    virtual ~SessionDriver() = default;
    // Re-evaluates the live sessions after the game-only settings changed.
    virtual void game_settings_changed(const GameOnlyPolicy& policy, std::string_view reason) = 0;
    virtual void game_access_session_ended(std::string_view session) = 0;
    virtual void session_connected(std::string_view session) = 0;
    // The session ended when the orchestrator did: input refused ("the
    // orchestrator ended"), peer already told to close, input-end and
    // capture-stop handed to threads of their own.
    virtual void offload_input_end(std::string_view session, std::int64_t telegram_user_id, DriverSession& parts,
                                   RunningTeardowns& jobs) = 0;
};

// A batch of four nonces from the nonce book.
struct NonceBatch {
    std::uint32_t batch = 0;
    std::vector<std::string> nonces;  // canonical unpadded base64url, 16 bytes each
};

// The person a device key belongs to, by the list's records.
struct KeyPerson {
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
};

// An active key's record as the journal and the toasts read it.
struct KeyRecord {
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    std::string device_kind;
    std::string platform;
    std::string source;                   // "pair", "endorse", "grant", "recover", "first_use", "party"
    std::optional<std::string> party_id;  // for a party source
};

// The viewer-key list as the device-key state reads it, and the nonce book.
class DeviceKeyStore {
public:
    virtual ~DeviceKeyStore() = default;
    [[nodiscard]] virtual bool loaded() = 0;
    [[nodiscard]] virtual bool damaged() = 0;
    // viewer_keys.mode as read when the store opened (strict when missing).
    [[nodiscard]] virtual AdmissionMode mode_file() = 0;
    // The readable list's switch `trusted_devices_mode` (true: strict).
    [[nodiscard]] virtual bool trusted_devices_mode() = 0;
    [[nodiscard]] virtual std::optional<std::array<std::uint8_t, 16>> grant_token() = 0;
    // The party delegations in list order: party id and leader key id.
    [[nodiscard]] virtual std::vector<transport::signaling::PartyEntry> delegations() = 0;
    // An active key's (or one whose removal is pending) record's person; a
    // removed key's person with the names of their latest active record;
    // none for a key the list does not hold.
    [[nodiscard]] virtual std::optional<KeyPerson> key_record_person(const text::KeyId& key) = 0;
    // The names of the person's active key record added last (the later
    // one on a tie); none without one or without a readable list.
    [[nodiscard]] virtual std::optional<KeyPerson> latest_record_names(std::int64_t telegram_user_id) = 0;
    // The record of an active key; none when the key is not active.
    [[nodiscard]] virtual std::optional<KeyRecord> active_record(const text::KeyId& key) = 0;
    // The list's delegation of a party: its own text; none when the list
    // holds none.
    [[nodiscard]] virtual std::optional<std::string> delegation_text(std::string_view party_id) = 0;
    enum class KeyLookup : std::uint8_t { Active, RemovalPending, Removed, Unknown, Damaged };
    [[nodiscard]] virtual KeyLookup lookup_key(const text::KeyId& key) = 0;
    // None when the system random source failed.
    [[nodiscard]] virtual std::optional<NonceBatch> issue_batch(std::uint64_t now_ms) = 0;
};

// The admission and its trust windows.
class Admission {
public:
    virtual ~Admission() = default;
    // Forgets the session; a key write in flight for it is detached.
    virtual void session_ended(std::string_view session) = 0;
    // The mode a refusal code was decided under; none for other codes.
    [[nodiscard]] virtual std::optional<AdmissionMode> refusal_key_mode(std::string_view code) = 0;
    // Whether the requested session's first offer was decided.
    [[nodiscard]] virtual bool first_offer_decided(std::string_view session) = 0;
    // Live sessions the admission does not know.
    [[nodiscard]] virtual std::uint64_t count_unknown_sessions() = 0;
    virtual void on_file_job_done(TrustedJobResult result, std::uint64_t unknown_sessions,
                                  journal::Journal* journal) = 0;
    // The pairing panel's state to the admission, the trust windows and the
    // own-window guard.
    virtual void set_pairing_panel_open(bool open, std::string_view why) = 0;
    // The admission's table of requests, which the mode-change rule walks.
    [[nodiscard]] virtual std::vector<AdmissionEntry>& table() = 0;
    // The count of requests against the trust window, recounted.
    virtual void sessions_changed(std::uint64_t counting) = 0;
    // Runs the binding list's rule; it fills the people it took and whether
    // it denied keys.
    virtual void binding_rule(std::string_view why, std::set<std::int64_t>& people_taken, bool& keys_denied) = 0;
};

}  // namespace halvern::core::agent
