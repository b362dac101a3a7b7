#pragma once
// The orchestrator's narrow view of its neighbours: the session driver
// (its sessions' input, final report, blocking teardown jobs and game
// access), the peer's published path verdict, and the admission with its
// trust windows. Each holds exactly the operations the orchestrator calls;
// the real modules implement them, tests use the recording fakes of
// core/orchestrator/agent/testing.

#include <array>
#include <map>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/watch.hpp"
#include "base/time.hpp"
#include "core/admission/trusted/state.hpp"
#include "core/admission/viewer_keys/store_refusal.hpp"
#include "core/orchestrator/agent/admission_records.hpp"
#include "core/orchestrator/agent/commands.hpp"
#include "core/state/config/settings.hpp"
#include "core/state/records/journal/journal.hpp"
#include "transport/signaling/messages/agent_message.hpp"

namespace halvern::core::agent {

// A session's peer close watch: set to closed, the peer task ends.
using PeerCloseHandle = std::shared_ptr<base::rt::Watch<bool>>;
// Sets the session's close watch to closed.
void close_peer(const PeerCloseHandle& handle, std::string_view session);

using transport::signaling::AdmissionMode;
using transport::signaling::AgentToServer;
using transport::signaling::Role;
using Outbox = base::rt::Sender<AgentToServer>;

struct Agent;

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

// The per-session log files' hooks, installed by the start-up; called with
// no lock of the agent held, in this order for one session: accepted (the
// backend's request taken: its lines are held from here), admitted (its
// start took its place among the sessions the PC runs: its file opens with
// what was held), started, ended (every end, also of a request refused
// before it was accepted), and tail done (the session's last task, its
// telemetry, stopped; it may come before the end). A request refused before
// it was accepted is only counted (refused). What a request that is never
// admitted logged is not kept: the log says how many there were, from whom
// and why, once an interval. A message that comes for such a request after
// the PC refused or ended it writes no line and is counted there too, by
// its kind and the person who asked when the PC still knows them (late).
class SessionLogHooks {
public:
    virtual ~SessionLogHooks() = default;
    virtual void session_log_accepted(std::string_view session_id, std::int64_t telegram_user_id) = 0;
    virtual void session_log_admitted(std::string_view session_id) { (void)session_id; }
    virtual void session_log_refused(std::int64_t telegram_user_id, std::string_view reason) {
        (void)telegram_user_id;
        (void)reason;
    }
    virtual void session_log_late(std::optional<std::int64_t> telegram_user_id, std::string_view kind) {
        (void)telegram_user_id;
        (void)kind;
    }
    virtual void session_log_started(std::string_view session_id) = 0;
    virtual void session_log_ended(std::string_view session_id, std::string_view reason) = 0;
    virtual void session_log_tail_done(std::string_view session_id) = 0;
};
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
    // A session_stats that is not the final one, through the relay.
    virtual ReportOutcome stats_report(const Outbox& outbox, std::string_view session) = 0;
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
    // The "release-all" job (every key and button the input backend holds)
    // on a thread of its own; the orchestrator does not wait for it.
    virtual void release_all_input_detached(std::string_view why) = 0;
    // Starts an admitted session from its first offer: the peer, the answer
    // relayed, the live session registered; its failures are its own.
    [[nodiscard]] virtual base::rt::Awaitable<void> answer_offer(Agent& agent, std::string session,
                                                                 std::string offer) = 0;
    // Goes on with a session answered by `answer_offer` once its peer has
    // proven (DTLS checked the viewer's certificate): the capture, encoder
    // and input opened and the session registered; or, with `failed`, the
    // set-up ended on every side with that reason and nothing opened.
    [[nodiscard]] virtual base::rt::Awaitable<void> start_proven(Agent& agent, std::string session,
                                                                 std::optional<std::string_view> failed) = 0;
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
    // Drops the nonce book's batches and spent nonces; the counts before.
    struct NonceBookCounts {
        std::uint64_t batches = 0;
        std::uint64_t spent = 0;
    };
    virtual NonceBookCounts clear_nonce_book() = 0;
    // The removal's origin ("pc", "replaced", "server") of a removed key,
    // "pending" for a key whose removal is pending, none otherwise.
    [[nodiscard]] virtual std::optional<std::string> lookup_key_state(const text::KeyId& key) = 0;
    // A removed key's removal record: its origin and, for "pc", when.
    struct KeyRemoval {
        std::string origin;
        std::optional<std::uint64_t> at_ms;
    };
    [[nodiscard]] virtual std::optional<KeyRemoval> removal_record(const text::KeyId& key) = 0;
};

// The trust rule's current list: (Telegram user id, guest) sorted by id.
using TrustList = std::vector<std::pair<std::int64_t, bool>>;

// A bound person with a role, for the first-use snapshot.
struct SnapshotEntry {
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    Role role = Role::Guest;
};

// The key the admission took from a pairing request's key card.
struct HeldPairKey {
    text::KeyId key_id;
    std::array<std::uint8_t, 32> digest{};
    std::string kind;
    std::string platform;
    std::optional<std::string> rpk;
};

// A pairing request as the admission's book holds it: its person and key.
struct PairRequestHold {
    std::int64_t telegram_user_id = 0;
    std::optional<HeldPairKey> key;
};

enum class PcRole : std::uint8_t { Owner, Guest, Unknown };

// Who removed a person's binding: the owner at the PC or the server.
enum class UnbindBy : std::uint8_t { Pc, Server };

// The trusted-devices state as the request window's reading takes it.
struct TrustedDevicesState {
    bool available = false;
    bool keys_loaded = false;
    bool strict = true;  // strict also when unavailable
    std::set<std::int64_t> owners;
    std::uint64_t panel_token = 0;
    // Sessions not signed by a confirmed owner key since the panel opened.
    std::uint64_t unsigned_since_panel = 0;
};

// What the admission's allow step made of a «Разрешить» press.
struct AllowPairRecord {
    bool via_pc_allow = false;
    bool second_step = false;
    bool second_step_required = false;
    bool with_key = false;
    bool unconfirmed = false;
    bool refused = false;  // no such request waits
    bool role_refused = false;
    std::optional<std::uint64_t> staged_ticket;  // the staged write of the request's key
    std::optional<text::KeyId> key_id;
    std::array<std::uint8_t, 32> digest{};
};

// One ended viewer-key change, in the order the changes ended.
struct LandedChange {
    struct Installed {};
    struct KeyAdded {
        text::KeyId key_id;
        std::array<std::uint8_t, 32> digest{};
        std::int64_t telegram_user_id = 0;
        bool unconfirmed = false;
        bool rpk_dropped = false;
        bool guest_new_device = false;
    };
    struct KeyRestored {
        text::KeyId key_id;
        std::array<std::uint8_t, 32> digest{};
        std::vector<text::KeyId> removed;
    };
    using Outcome = std::variant<viewer_keys::StoreRefusal, Installed, KeyAdded, KeyRestored>;
    Outcome outcome = Installed{};
    std::uint64_t ticket = 0;
    bool slow = false;  // given up by the slow-job watch; its write may still land
};

// What one landing means for the orchestrator, applied before the next.
struct LandingEffects {
    struct ListedPairKey {
        text::KeyId key_id;
        bool unconfirmed = false;
        bool rpk = false;
    };
    struct SessionDecision {
        std::string session;
        Verdict verdict;
        bool admitted = false;
        std::optional<std::string> key_status;  // the viewer's `ks` text
        std::optional<std::string> note = std::nullopt;       // an extra text for the admission record
        std::optional<trusted::TrustedDevice> trusted_device = std::nullopt;  // the landed key's record, for the journal
    };
    struct Attempt {
        text::KeyId key;
        std::string reason;
        std::int64_t telegram_user_id = 0;
    };
    std::vector<AdmissionKeyEvent> journal_events;
    std::vector<EndedRecord> sessions_to_end;
    std::vector<Attempt> attempts;
    std::optional<ListedPairKey> listed_pairing_key;
    std::optional<SessionDecision> decision;
};

// The answer to a party join or leave: the trusted devices' record.
using trusted::PartyAck;

// What the admission made of a session request.
struct RequestNote {
    bool known = false;       // a repeat of a session it knows: nothing is stored
    bool want_batch = false;  // the backend wants fresh nonces
};

// The admission's decision on a viewer's first offer, with its by-products.
struct FirstOfferDecision {
    enum class Outcome : std::uint8_t { Admit, Refuse, AfterWrite };
    Outcome outcome = Outcome::Refuse;
    Verdict verdict;
    // The set-up record the session start reads: the admitted key and the
    // key record's person when the session takes it over.
    AdmissionRecord setup;
    // A staged change of the key list, for its file job.
    std::optional<std::uint64_t> staged_ticket;
    // A warning about the offer's identity ("identity_mismatch").
    std::optional<std::string> identity_warning;
    std::vector<AdmissionKeyEvent> events;
    std::vector<LandingEffects::Attempt> attempts;  // by another device
    // The key of the offer's proof, when it carried one that parsed.
    std::optional<text::KeyId> proof_key;
};

// The admission and its trust windows.
class Admission {
public:
    virtual ~Admission() = default;

    // --- session requests and offers
    // `display_name`: the binding's; `role`: owner only for a bound owner.
    [[nodiscard]] virtual RequestNote session_requested(std::string_view session, std::int64_t telegram_user_id,
                                                        const std::optional<std::string>& display_name, Role role,
                                                        const std::optional<std::string>& username,
                                                        const std::optional<std::string>& nonce_pc) = 0;
    // `age_ms`: the milliseconds since the orchestrator's state was built.
    [[nodiscard]] virtual FirstOfferDecision decide_first_offer(std::string_view session, std::string_view sdp,
                                                                const std::optional<base::json::Value>& proof,
                                                                bool bound, std::uint64_t age_ms) = 0;
    // A later offer of a live session (or one whose first offer waits for
    // its key's write): none goes on, a verdict ends the session.
    [[nodiscard]] virtual std::optional<Verdict> decide_reoffer(std::string_view session, std::string_view sdp,
                                                                const std::optional<base::json::Value>& proof) = 0;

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
    // The trusted devices' timed upkeep: attempts older than 30 days leave
    // the view, a skipped person's grace ends, parked removals are retried.
    virtual void trusted_tick(base::Instant now) = 0;
    // Runs the binding list's rule; it fills the people it took and whether
    // it denied keys.
    virtual void binding_rule(std::string_view why, std::set<std::int64_t>& people_taken, bool& keys_denied) = 0;

    // --- pairing requests and «Разрешить»
    [[nodiscard]] virtual std::optional<PairRequestHold> pair_request_entry(std::string_view request_id) = 0;
    // The request among those waiting for the owner's answer.
    [[nodiscard]] virtual std::optional<PairRequestHold> waiting_pair_request(std::string_view request_id) = 0;
    [[nodiscard]] virtual TrustedDevicesState trusted_devices_state() = 0;
    [[nodiscard]] virtual PcRole person_role_on_pc(std::int64_t telegram_user_id) = 0;
    // Whether the person holds a working owner-role key; none when the list
    // is not loaded.
    [[nodiscard]] virtual std::optional<bool> has_working_owner_key(std::int64_t telegram_user_id) = 0;
    [[nodiscard]] virtual AllowPlan plan_allow_key_write(std::int64_t telegram_user_id,
                                                         const std::optional<HeldPairKey>& key, bool not_owner,
                                                         bool via) = 0;
    // Whether the request still waits for an answer.
    [[nodiscard]] virtual bool answer_pair_request(std::string_view request_id) = 0;
    [[nodiscard]] virtual AllowPairRecord allow_pair_request(std::string_view request_id,
                                                             std::optional<std::int64_t> person, Role role,
                                                             bool non_owner_connected, bool second_step) = 0;
    virtual void pairing_request_ended(std::string_view request_id) = 0;
    // Forgets the waiting pairing requests past their time.
    virtual void forget_expired_pair_request() = 0;
    // Which request the pairing prompt shows now (none: no prompt).
    virtual void pair_request_on_screen(std::optional<std::string_view> request_id) = 0;
    // A pairing request with its optional device key card; the key's fate:
    // "accepted", "ignored_no_panel", "ignored_window_used",
    // "ignored_repeat", "invalid" or "absent".
    [[nodiscard]] virtual std::string on_pair_request(std::string_view request_id, std::int64_t telegram_user_id,
                                                      const std::optional<std::string>& first_name,
                                                      const std::optional<std::string>& username,
                                                      const std::optional<base::json::Value>& viewer_key) = 0;
    // Forgets the pc_allow keys whose request expired with no binding.
    virtual void pc_allow_expired() = 0;
    // The backend's word on a pc_allow request; `left_ms`: the time left
    // to its deadline, when it named one.
    virtual void pc_allow_check(std::optional<std::string_view> request_id, std::int64_t telegram_user_id,
                                transport::signaling::OwnerRequestStatus state,
                                std::optional<std::uint64_t> left_ms) = 0;
    // The person's binding came: each pc_allow key held for them is taken
    // out and either forgotten (no list, strict mode, an owner here) or
    // staged as an unconfirmed key on the server's word; the tickets of the
    // staged writes.
    [[nodiscard]] virtual std::vector<std::uint64_t> bound_after_pc_allow(std::int64_t telegram_user_id) = 0;
    // The account named (none: no owner) is the owner, every other binding
    // a guest; the decided sessions no key signed take their person's new
    // role. Every decided session with its role, sorted by id.
    [[nodiscard]] virtual std::vector<std::pair<std::string, Role>> owners_changed(
        std::optional<std::int64_t> owner) = 0;
    // Has the key store's file job write the staged change of `ticket`.
    virtual void queue_admission_change(std::uint64_t ticket) = 0;
    // A person unbound at the PC (the owner's «Отвязать») or by the server
    // (`binding_removed`): `role` none when the bindings did not name them;
    // their keys' removal records say who removed them. True when something
    // changed.
    virtual bool person_unbound(std::int64_t telegram_user_id, std::optional<Role> role, UnbindBy by,
                                std::uint64_t unknown_sessions) = 0;
    // The admission's pending change for the landed ticket settled.
    [[nodiscard]] virtual LandingEffects settle_admission_landing(const LandedChange& landed) = 0;
    // The viewer-key changes that ended since the last call, in the order
    // they ended, and the party answers their writes made due.
    [[nodiscard]] virtual std::vector<LandedChange> take_landed_changes() = 0;
    [[nodiscard]] virtual std::vector<trusted::PartyAck> take_party_acks() = 0;

    // --- the binding list of each connection
    // The PC's bindings (the trust rule's current list: guest flags by id,
    // sorted by id, one entry an id) to the admission and the trusted devices.
    virtual void bindings_changed(std::string_view why, const TrustList& current) = 0;
    // The link went: the trust rule's current list is forgotten.
    virtual void forget_binding_list() = 0;
    // Stages the first-use snapshot (`admit_snapshot`) under the next ticket
    // and queues it.
    virtual void queue_first_use_snapshot(std::vector<SnapshotEntry> people) = 0;

    // --- the window's trusted-devices dialog
    // Whether this agent keeps a trusted-devices list at all.
    [[nodiscard]] virtual bool keeps_trusted_list() = 0;
    struct TrustedQueue {
        std::uint64_t queued = 0;
        bool in_flight = false;
    };
    [[nodiscard]] virtual TrustedQueue trusted_queue() = 0;
    // Sessions live or pending that no confirmed owner key signed.
    [[nodiscard]] virtual std::uint64_t unsigned_sessions() = 0;
    // Refused `session` when a session went on since the dialog opened (its
    // token), or one is live or pending now.
    [[nodiscard]] virtual std::optional<TrustedRefusal> refuse_session_window(std::optional<std::uint64_t> token,
                                                                              std::string_view op) = 0;
    // Refused `no_owner_device` when no working, confirmed owner-role key exists.
    [[nodiscard]] virtual std::optional<TrustedRefusal> check_owner_device(std::string_view op) = 0;
    // «Удалить» at the PC: the key's walk denied at once, the pending
    // removals carried, the grant token replaced, the parties of a removed
    // signer added; the store's refusal when the key is in neither list.
    [[nodiscard]] virtual std::optional<viewer_keys::StoreRefusal> remove_key_at_pc(const text::KeyId& key) = 0;
    struct PersonKeys {
        bool owner_key_works = false;  // a working owner-role key
        bool owner_keys = false;       // any owner-role key
    };
    [[nodiscard]] virtual std::expected<PersonKeys, viewer_keys::StoreRefusal> person_keys(
        std::int64_t telegram_user_id) = 0;
    // Whether the list's latest known binding list names the person the owner.
    [[nodiscard]] virtual bool stored_list_owner(std::int64_t telegram_user_id) = 0;
    // The person's walk denied at once; true when the list changed.
    [[nodiscard]] virtual std::expected<bool, viewer_keys::StoreRefusal> remove_person_at_pc(
        std::int64_t telegram_user_id) = 0;
    [[nodiscard]] virtual std::optional<TrustedRefusal> allow_attempt(std::int64_t telegram_user_id,
                                                                      const text::KeyId& key, bool owner_here,
                                                                      Role pressed, bool second_step) = 0;
    enum class AttemptDrop : std::uint8_t { Dropped, NotFound, NotOpen };
    [[nodiscard]] virtual AttemptDrop drop_attempt(std::int64_t telegram_user_id, const text::KeyId& key) = 0;
    virtual void publish_view(std::string_view why) = 0;
    // A party statement judged and, when taken, its write queued; the
    // refusal's answer (none: taken, its `ok` goes when its write lands, or
    // no readable party id to answer).
    [[nodiscard]] virtual std::optional<PartyAck> party_join(const base::json::Value& join) = 0;
    [[nodiscard]] virtual std::optional<PartyAck> party_leave(std::string_view party_id) = 0;
    // The PC leaves the party: true when it changed, false when not in it.
    [[nodiscard]] virtual std::expected<bool, viewer_keys::StoreRefusal> store_leave_party(std::string_view party_id,
                                                                                           std::string_view why) = 0;
    // Queued behind the operation in flight (merged with a queued one of the
    // same kind); `reply` is answered when its file job ends.
    virtual void enqueue_op(std::string_view op, TrustedAsk ask, base::rt::OneshotSender<TrustedAnswer> reply) = 0;
};

}  // namespace halvern::core::agent
