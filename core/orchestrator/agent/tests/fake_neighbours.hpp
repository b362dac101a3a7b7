#pragma once
// Recording, scriptable stand-ins for the orchestrator's neighbours (the
// session driver with its sessions' parts, and the admission), with exactly
// the operations of their interfaces. Tests script answers and read back
// what was called, in order.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/oneshot.hpp"
#include "base/runtime/watch.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "transport/webrtc/viewer_signal.hpp"

namespace halvern::core::agent::testing {

// One shared record of calls, so that tests can check the order across
// the fakes: "mark_input_refused s1 kill_switch", "final_report s1", …
// The fakes add from the runtime's threads while a test polls `count`, so
// both take the lock; `calls` itself is read only once the agent is still.
struct CallLog {
    std::vector<std::string> calls;
    void add(std::string call);
    [[nodiscard]] std::size_t count(std::string_view prefix) const;

private:
    mutable std::mutex mutex_;
};

class FakeDriverSession final : public DriverSession {
public:
    explicit FakeDriverSession(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    void mark_input_refused(std::string_view why) override;
    ReportOutcome final_report(const Outbox& outbox, std::string_view session) override;
    ReportOutcome stats_report(const Outbox& outbox, std::string_view session) override;
    TeardownEntry start_input_end(std::string_view session) override;
    void start_capture_stop(std::string_view session, RunningTeardowns& jobs) override;

    bool refused = false;
    bool reported = false;  // a final report was made already
    // Set by the test to finish the jobs the session started.
    std::vector<std::shared_ptr<std::atomic<bool>>> jobs_done;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeSessionDriver final : public SessionDriver {
public:
    explicit FakeSessionDriver(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void game_settings_changed(const GameOnlyPolicy& policy, std::string_view reason) override;
    void game_access_session_ended(std::string_view session) override;
    void session_connected(std::string_view session) override;
    void offload_input_end(std::string_view session, std::int64_t telegram_user_id, DriverSession& parts,
                           RunningTeardowns& jobs) override;
    void release_all_input_detached(std::string_view why) override;
    // Claims the request, registers a live session with a signal queue (its
    // peer end kept in `peers`), its parts and a close watch, lists it for
    // the window and relays "answer:<offer>" as the answer;
    // with `fail_start` it gives the start up instead. With `hold` it first
    // waits for the hold's word.
    base::rt::Awaitable<void> answer_offer(Agent& agent, std::string session, std::string offer) override;
    // Logs "start_proven <session> <failed or ->".
    base::rt::Awaitable<void> start_proven(Agent& agent, std::string session,
                                           std::optional<std::string_view> failed) override;

    bool fail_start = false;
    std::shared_ptr<base::rt::OneshotReceiver<bool>> hold;
    std::map<std::string, transport::webrtc::SignalQueueReceiver> peers;
    // Each started session's parts and its peer's end of the close watch.
    std::map<std::string, std::shared_ptr<FakeDriverSession>> parts_of;
    std::map<std::string, std::shared_ptr<base::rt::WatchReceiver<bool>>> closes;
    std::size_t signal_cap = 256;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeAdmission final : public Admission {
public:
    explicit FakeAdmission(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    RequestNote session_requested(std::string_view session, std::int64_t telegram_user_id,
                                  const std::optional<std::string>& display_name, Role role,
                                  const std::optional<std::string>& username,
                                  const std::optional<std::string>& nonce_pc) override;
    FirstOfferDecision decide_first_offer(std::string_view session, std::string_view sdp,
                                          const std::optional<base::json::Value>& proof, bool bound,
                                          std::uint64_t age_ms) override;
    std::optional<Verdict> decide_reoffer(std::string_view session, std::string_view sdp,
                                          const std::optional<base::json::Value>& proof) override;

    // The next first offer's decision (admit "signed" when none is scripted);
    // a re-offer's verdict (none: it goes on).
    std::optional<FirstOfferDecision> next_decision;
    std::optional<Verdict> reoffer_verdict;
    bool want_batch = false;

    void session_ended(std::string_view session) override;
    std::optional<AdmissionMode> refusal_key_mode(std::string_view code) override;
    bool first_offer_decided(std::string_view session) override;
    std::uint64_t count_unknown_sessions() override;
    void on_file_job_done(TrustedJobResult result, std::uint64_t unknown_sessions, journal::Journal* journal) override;
    void set_pairing_panel_open(bool open, std::string_view why) override;
    std::vector<AdmissionEntry>& table() override { return entries; }
    void sessions_changed(std::uint64_t counting) override { counted.push_back(counting); }
    void binding_rule(std::string_view why, std::set<std::int64_t>& people_taken, bool& keys_denied) override;
    void trusted_tick(base::Instant) override { ++trusted_ticks; }
    void forget_expired_pair_request() override;
    void pair_request_on_screen(std::optional<std::string_view> request_id) override;
    std::string on_pair_request(std::string_view request_id, std::int64_t user,
                                const std::optional<std::string>& first_name,
                                const std::optional<std::string>& username,
                                const std::optional<base::json::Value>& viewer_key) override;
    void pc_allow_expired() override;
    void pc_allow_check(std::optional<std::string_view> request_id, std::int64_t user,
                        transport::signaling::OwnerRequestStatus state, std::optional<std::uint64_t> left_ms) override;
    std::vector<std::uint64_t> bound_after_pc_allow(std::int64_t user) override;
    std::vector<std::pair<std::string, Role>> owners_changed(std::optional<std::int64_t> owner) override;
    std::optional<PartyAck> party_join(const base::json::Value& join) override;
    std::optional<PartyAck> party_leave(std::string_view party_id) override;

    // The next pair request's key fate; pc_allow keys' tickets by person;
    // the next party answers (none: taken).
    std::string key_fate = "absent";
    std::map<std::int64_t, std::vector<std::uint64_t>> pc_allow_keys;
    std::optional<PartyAck> party_answer;
    std::uint64_t trusted_ticks = 0;

    std::optional<PairRequestHold> pair_request_entry(std::string_view request_id) override;
    std::optional<PairRequestHold> waiting_pair_request(std::string_view request_id) override;
    TrustedDevicesState trusted_devices_state() override { return trusted; }
    PcRole person_role_on_pc(std::int64_t user) override;
    std::optional<bool> has_working_owner_key(std::int64_t user) override;
    AllowPlan plan_allow_key_write(std::int64_t user, const std::optional<HeldPairKey>& key, bool not_owner,
                                   bool via) override;
    bool answer_pair_request(std::string_view request_id) override;
    AllowPairRecord allow_pair_request(std::string_view request_id, std::optional<std::int64_t> person, Role role,
                                       bool non_owner_connected, bool second_step) override;
    void pairing_request_ended(std::string_view request_id) override;
    void queue_admission_change(std::uint64_t ticket) override;
    bool person_unbound(std::int64_t user, std::optional<Role> role, UnbindBy by, std::uint64_t unknown_sessions) override;
    LandingEffects settle_admission_landing(const LandedChange& landed) override;
    std::vector<LandedChange> take_landed_changes() override { return std::exchange(landed_changes, {}); }
    std::vector<trusted::PartyAck> take_party_acks() override { return std::exchange(party_acks, {}); }
    std::vector<LandedChange> landed_changes;  // handed over after the next file job's report
    std::vector<trusted::PartyAck> party_acks;
    void bindings_changed(std::string_view why, const TrustList& current) override;
    void forget_binding_list() override { trust_list.reset(); }
    void queue_first_use_snapshot(std::vector<SnapshotEntry> people) override;

    std::optional<TrustList> trust_list;
    std::vector<std::vector<SnapshotEntry>> snapshots;

    bool keeps_trusted_list() override { return keeps_list; }
    TrustedQueue trusted_queue() override { return {static_cast<std::uint64_t>(ops.size()), false}; }
    std::uint64_t unsigned_sessions() override { return unsigned_live; }
    std::optional<TrustedRefusal> refuse_session_window(std::optional<std::uint64_t> token, std::string_view op) override;
    std::optional<TrustedRefusal> check_owner_device(std::string_view op) override;
    std::optional<viewer_keys::StoreRefusal> remove_key_at_pc(const text::KeyId& key) override;
    std::expected<PersonKeys, viewer_keys::StoreRefusal> person_keys(std::int64_t user) override;
    bool stored_list_owner(std::int64_t user) override { return stored_owners.contains(user); }
    std::expected<bool, viewer_keys::StoreRefusal> remove_person_at_pc(std::int64_t user) override;
    std::optional<TrustedRefusal> allow_attempt(std::int64_t user, const text::KeyId& key, bool owner_here, Role pressed,
                                                bool second_step) override;
    AttemptDrop drop_attempt(std::int64_t user, const text::KeyId& key) override;
    void publish_view(std::string_view why) override;
    std::expected<bool, viewer_keys::StoreRefusal> store_leave_party(std::string_view party_id,
                                                                     std::string_view why) override;
    void enqueue_op(std::string_view op, TrustedAsk ask, base::rt::OneshotSender<TrustedAnswer> reply) override;

    bool keeps_list = true;
    std::uint64_t unsigned_live = 0;
    std::optional<std::uint64_t> window_token;  // the dialog's; another token is refused session
    bool owner_device = true;
    std::set<std::string> listed_keys;           // keys in the active or removed records
    std::map<std::int64_t, PersonKeys> keys_of;  // people the list knows
    bool list_readable = true;
    std::set<std::int64_t> stored_owners;
    std::set<std::pair<std::int64_t, std::string>> attempts;
    std::set<std::string> parties;
    std::vector<std::string> ops;  // queued operations by name
    std::vector<base::rt::OneshotSender<TrustedAnswer>> replies;

    // Pairing requests by id; `waiting` those still waiting for an answer.
    std::map<std::string, PairRequestHold> pair_requests;
    std::set<std::string> waiting;
    TrustedDevicesState trusted;
    std::map<std::int64_t, PcRole> roles;  // unknown when absent
    std::set<std::int64_t> owner_keys;     // people with a working owner-role key
    std::optional<AllowPlan> plan;         // the next plan; none: writes
    // What the next allow step gives, on top of what it derives.
    AllowPairRecord allow;
    std::uint64_t next_ticket = 1;
    std::vector<std::uint64_t> queued;
    std::map<std::uint64_t, LandingEffects> landings;  // effects by ticket
    std::vector<std::uint64_t> settled_tickets;

    std::vector<AdmissionEntry> entries;
    std::vector<std::uint64_t> counted;
    // What the next binding rule takes.
    std::set<std::int64_t> rule_takes;
    bool rule_denies = false;

    // The requested sessions it keeps (they count against the trust window).
    std::set<std::string> sessions;
    std::set<std::string> decided;
    std::map<std::string, AdmissionMode> modes;  // by refusal code
    std::uint64_t unknown = 0;
    std::vector<std::uint64_t> jobs_done;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeKeyStore final : public DeviceKeyStore {
public:
    bool loaded() override { return is_loaded; }
    bool damaged() override { return is_damaged; }
    AdmissionMode mode_file() override { return file_mode; }
    bool trusted_devices_mode() override { return strict_switch; }
    std::optional<std::array<std::uint8_t, 16>> grant_token() override { return token; }
    std::vector<transport::signaling::PartyEntry> delegations() override { return parties; }
    std::optional<NonceBatch> issue_batch(std::uint64_t now_ms) override;
    std::optional<KeyPerson> key_record_person(const text::KeyId& key) override {
        auto found = people.find(key.text);
        if (found == people.end()) return std::nullopt;
        return found->second;
    }
    std::map<std::string, KeyPerson> people;  // by key id text
    std::optional<KeyPerson> latest_record_names(std::int64_t user) override {
        for (const auto& [kid, person] : people) {
            if (person.telegram_user_id == user) return person;
        }
        return std::nullopt;
    }
    std::optional<KeyRecord> active_record(const text::KeyId& key) override {
        auto found = records.find(key.text);
        if (found == records.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::string> delegation_text(std::string_view party_id) override {
        for (const auto& [id, text] : party_texts) {
            if (id == party_id) return text;
        }
        return std::nullopt;
    }
    std::map<std::string, KeyRecord> records;                        // active keys by id text
    std::vector<std::pair<std::string, std::string>> party_texts;    // party id, its text
    KeyLookup lookup_key(const text::KeyId& key) override {
        auto found = lookups.find(key.text);
        return found == lookups.end() ? KeyLookup::Unknown : found->second;
    }
    std::map<std::string, KeyLookup> lookups;  // by key id text

    bool is_loaded = true;
    bool is_damaged = false;
    AdmissionMode file_mode = AdmissionMode::Strict;
    bool strict_switch = true;
    std::optional<std::array<std::uint8_t, 16>> token;
    std::vector<transport::signaling::PartyEntry> parties;
    NonceBookCounts clear_nonce_book() override {
        NonceBookCounts before{batches, spent};
        ++clears;
        spent = 0;
        return before;
    }
    std::optional<std::string> lookup_key_state(const text::KeyId& key) override {
        auto found = states.find(key.text);
        if (found == states.end()) return std::nullopt;
        return found->second;
    }
    std::optional<KeyRemoval> removal_record(const text::KeyId& key) override {
        auto found = removals.find(key.text);
        if (found == removals.end()) return std::nullopt;
        return found->second;
    }
    std::map<std::string, std::string> states;     // lookup_key_state by key id text
    std::map<std::string, KeyRemoval> removals;    // by key id text
    std::uint64_t spent = 0;
    std::uint64_t clears = 0;
    bool random_fails = false;
    std::uint32_t batches = 0;
    std::vector<std::uint64_t> asked_at_ms;
};

}  // namespace halvern::core::agent::testing
