#pragma once
// The orchestrator's admission state and the decision on every viewer's
// first offer: admit, refuse, or wait for a key write to land. Runs on the
// orchestrator's task, never blocks and does no I/O; what it decides reaches
// the files and the backend through its caller.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/admission/admission/offer_rate.hpp"
#include "core/admission/admission/pair_records.hpp"
#include "core/admission/admission/verdict.hpp"
#include "core/admission/viewer_keys/nonce/nonce_book.hpp"
#include "core/admission/viewer_keys/proof/offer_proof.hpp"
#include "core/admission/viewer_keys/store/admission_changes.hpp"
#include "core/admission/viewer_keys/store/attempts.hpp"
#include "core/admission/viewer_keys/store/store.hpp"
#include "platform/telegram.hpp"

namespace halvern::core::admission {

namespace vk = viewer_keys;
using Fingerprint = std::array<std::uint8_t, 32>;

struct SessionPerson {
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    vk::Role role = vk::Role::Guest;
    bool keyed = false;  // the key's person rather than the backend's
    friend bool operator==(const SessionPerson&, const SessionPerson&) = default;
};

struct ProvedKey {
    vk::KeyId key_id;
    vk::Nonce nonce{};
};

struct RequestedSession {
    SessionPerson requested;  // as the backend named it
    SessionPerson decided;    // as the admission decided it
    bool had_nonce = false;
    Verdict verdict{"unsigned", std::nullopt};
    std::optional<ProvedKey> proved;
    Fingerprint fingerprint{};
    bool fingerprint_read = false;
    bool decided_offer = false;
    bool admitted = false;
    bool counts = true;
    std::optional<std::uint64_t> waits_for;
};

// A journaled attempt kept until the list refuses its write.
struct HeldAttempt {
    vk::Attempt attempt;
    Verdict verdict;
    std::uint64_t at_ms = 0;
};

struct WaitingWrite {
    std::optional<std::string> session;  // none when pairing staged it
    vk::KeyId key_id;
    std::string ground;
    AdmissionMode mode = AdmissionMode::Strict;
    bool bound = false;
    std::optional<HeldAttempt> held;
    bool detached = false;
    // Given up as slow and its session refused; its late landing answers
    // no session.
    bool refused_slow = false;
};

// One admit ground's candidate: the change that admits the key once written,
// with the person, role and confirmation the store's vetting answered.
struct AdmitCandidate {
    vk::AdmissionChange change;
    std::string ground;
    std::int64_t telegram_user_id = 0;
    vk::Role role = vk::Role::Guest;
    bool unconfirmed = false;
};
using GroundOutcome = std::variant<AdmitCandidate, GroundRefusal>;

struct Admission;
struct GroundContext {
    Admission& admission;
    vk::ViewerKeyStore& store;
    const vk::OfferProof& proof;
    const vk::KeyCard* card;  // the offer's verified key card; null without one
    std::string_view session;
    AdmissionMode mode;
    std::uint64_t now_ms;
    std::vector<AdmissionKeyEvent>& events;
};
using GroundChecker = std::function<GroundOutcome(const vk::Ground&, GroundContext&)>;

// The ground's name: "endorse", "grant", "party", "first_use", "recover".
[[nodiscard]] const char* ground_name(const vk::Ground& ground);
// Whether a ground's refusal on a removed key is no ground at all rather
// than the offer's reason.
[[nodiscard]] bool counts_as_no_ground(std::string_view ground, const GroundRefusal& refusal);
// How many of the grounds can lift a removal of that origin.
[[nodiscard]] std::size_t count_lifting_grounds(const std::vector<vk::Ground>& grounds, const vk::Origin& origin);
[[nodiscard]] bool same_key(const vk::KeyId& a, const vk::KeyId& b);
// "owner" or "guest", as the admission's log lines name a role.
[[nodiscard]] inline const char* role_text(vk::Role role) { return role == vk::Role::Owner ? "owner" : "guest"; }
// A key that carries only its id: what the store's lookup by id takes.
[[nodiscard]] inline vk::ViewerKey key_of_id(const vk::KeyId& id) {
    vk::ViewerKey k;
    k.key_id = id;
    return k;
}

// The signature of a first offer, over the session, the PC, the key, the
// nonce and the offer's DTLS fingerprint.
[[nodiscard]] bool offer_signature_ok(const vk::OfferProof& proof, const vk::ViewerKey& key, std::string_view session,
                                      std::string_view device_id, const Fingerprint& fingerprint);

struct Admission {
    std::map<std::string, RequestedSession, std::less<>> requested;
    vk::NonceBook nonces;
    std::string device_id;
    std::uint64_t next_ticket = 0;
    std::map<std::uint64_t, WaitingWrite> waiting_writes;
    std::map<std::int64_t, std::vector<std::uint64_t>> attempt_person_times;
    std::uint64_t unknown_sessions = 0;
    OfferRateBucket rate;
    // Agent clock to Unix time; none: the wall clock is read.
    std::optional<std::int64_t> unix_offset_ms;
    // The check of one admit ground; none: `check_admit_ground`.
    GroundChecker check_ground;
    // Telegram's bot and key for recoveries; none: the process's.
    std::optional<platform::TelegramKeys> telegram;
    // Whether the trusted devices count the person an owner of this PC (a
    // bound owner); none: only the person's working owner-role keys count.
    std::function<bool(std::int64_t)> owner_on_pc;
    // The journal notes' last times, agent milliseconds.
    std::map<std::int64_t, std::uint64_t> recover_journal_times;
    std::map<std::pair<std::int64_t, std::string>, std::uint64_t> probe_key_times;
    std::map<std::int64_t, std::vector<std::uint64_t>> probe_person_times;
    std::map<std::int64_t, std::uint64_t> party_told_times;
    PairRequests pairs;
    // The PC's bound people from the server's last word: person to guest
    // flag (a binding without a role counts as a guest).
    std::map<std::int64_t, bool> bound_people;
    // Told the window count after every change of `requested`, with the
    // session whose request or end changed it (empty when none did).
    std::function<void(std::uint64_t, std::string_view)> sessions_changed;
    // Told "pending" and the session id when a session is requested.
    std::function<void(std::string_view, std::string_view)> session_began;

    // The last batch issued; the book itself keeps them for the lookups.
    std::optional<vk::IssuedBatch> newest_batch;

    // A new batch of nonces for the backend (none when the random source
    // failed).
    [[nodiscard]] std::optional<vk::IssuedBatch> issue_batch(std::uint64_t now_ms);
    [[nodiscard]] std::uint64_t take_ticket() { return ++next_ticket; }
    [[nodiscard]] std::uint64_t window_count() const;
    void hand_on_window_count(std::string_view session = {}) const;
};

struct SessionRequest {
    std::string session;
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    std::optional<std::string> nonce_pc;
    vk::Role role = vk::Role::Guest;
};

struct RequestAnswer {
    bool repeated = false;
    bool want_batch = false;
};
[[nodiscard]] RequestAnswer session_requested(Admission& admission, const SessionRequest& request,
                                              std::uint64_t now_ms);

struct FirstOffer {
    std::string session;
    std::string sdp;
    std::optional<base::json::Value> proof;
    bool bound = false;
};

struct StagedChange {
    std::uint64_t ticket = 0;
    vk::AdmissionChange change;
};

struct OfferDecision {
    enum class Outcome : std::uint8_t { Admit, Refuse, AfterWrite };
    Outcome outcome = Outcome::Refuse;
    std::optional<vk::KeyId> key_id;
    Verdict verdict;
    std::optional<std::string> ground;
    AdmissionMode mode = AdmissionMode::Strict;
    // The viewer's `ks` text: for a session that goes on (admitted, or
    // waiting for its key's write) with a key; none otherwise.
    std::optional<std::string> key_status{};
    std::optional<SessionPerson> person;
    std::optional<StagedChange> staged;
    std::optional<std::string> note;  // "identity_mismatch"
    std::vector<AdmissionKeyEvent> events;
    std::optional<vk::AttemptJournalItem> attempt;
};
[[nodiscard]] const char* outcome_name(OfferDecision::Outcome outcome);

[[nodiscard]] OfferDecision decide_first_offer(Admission& admission, vk::ViewerKeyStore& store,
                                               const FirstOffer& offer, std::uint64_t now_ms);

// Whether the attempt is journaled: at most three a person in any 24 hours.
[[nodiscard]] std::optional<vk::AttemptJournalItem> journal_attempt(Admission& admission,
                                                                    vk::AttemptJournalItem attempt,
                                                                    std::uint64_t now_ms);

// A re-offer goes on (no `end`) or ends the session with `end`.
struct ReofferOutcome {
    std::optional<Verdict> end;
};
[[nodiscard]] ReofferOutcome decide_reoffer(const Admission& admission, std::string_view session,
                                            std::string_view sdp, const std::optional<base::json::Value>& proof);

// The mode a refused session's end reports with a refusal code; none for
// any other reason.
[[nodiscard]] std::optional<AdmissionMode> refusal_key_mode(const vk::ViewerKeyStore* store, std::string_view reason);

// Forgets the session; its key writes in flight are detached.
void session_ended(Admission& admission, std::string_view session);

struct EndedSession {
    std::string session;
    Verdict verdict;
};
// Ends the requested sessions proved with one of the keys, ordered by id.
[[nodiscard]] std::vector<EndedSession> end_sessions_of_removed_keys(Admission& admission,
                                                                     const std::vector<vk::KeyId>& removed);

// `running`: the ids of the orchestrator's pending and started sessions.
// Answers the count against the window.
[[nodiscard]] std::uint64_t count_unknown_sessions(Admission& admission, const std::vector<std::string>& running);

[[nodiscard]] std::optional<std::string> identity_mismatch(std::string_view session, const SessionPerson& server,
                                                           std::int64_t record_user_id);

}  // namespace halvern::core::admission
