/*
 * Decides from a session's first offer whether the session gets in, using the offer's key proof,
 * the stored key list and the admission mode. A session request first puts a pending record into
 * the Admission object; the first offer finds that record, runs the steps and writes the result
 * back, and a refusal erases it. The same object also holds the nonces, the waiting writes, the
 * rate bound and the times of journaled attempts. Key changes are not written here: they go back
 * to the caller as a staged change with a ticket, and some sessions wait for that write.
 */
#include "core/admission/admission/admission.hpp"

#include <chrono>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "base/log/log.hpp"
#include "core/admission/admission/grounds.hpp"
#include "core/admission/trusted/records.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/sdp/sdp_fingerprint.hpp"

namespace halvern::core::admission {

namespace {

using Outcome = OfferDecision::Outcome;

constexpr std::uint64_t kAttemptDayMs = 86'400'000;
// The bound is per person and over a sliding day, as `journal_attempt` applies it, not per
// calendar day.
constexpr std::size_t kAttemptsADay = 3;

// 16 bytes are 128 bits, which take 22 base64url characters without padding. The decoded size is
// checked as well, because std::copy does not check the room in `n`.
std::optional<vk::Nonce> usable_nonce(const std::optional<std::string>& text) {
    if (!text || text->size() != 22) return std::nullopt;
    auto bytes = base::base64url_decode(*text);
    if (!bytes || bytes->size() != 16) return std::nullopt;
    vk::Nonce n{};
    std::copy(bytes->begin(), bytes->end(), n.begin());
    return n;
}

// With an offset set, the result follows the caller's clock: 5,000 with an offset of 1,000 gives
// 6,000. Without one, the system clock is read and `now_ms` plays no part.
std::int64_t unix_ms(const Admission& a, std::uint64_t now_ms) {
    if (a.unix_offset_ms) return static_cast<std::int64_t>(now_ms) + *a.unix_offset_ms;
    return static_cast<std::int64_t>(base::unix_ms_now());
}

// Tells whether a ground can bring back a removed key. A replaced key is lifted by none; for other
// origins endorse and grant do it, and party does it just for a removal of Server origin. First
// use and recover never lift.
bool lifts(const vk::Ground& g, const vk::Origin& origin) {
    if (std::holds_alternative<vk::origin::Replaced>(origin)) return false;
    const std::string_view name = ground_name(g);
    if (name == "endorse" || name == "grant") return true;
    if (name == "party") return std::holds_alternative<vk::origin::Server>(origin);
    return false;
}

// A decision in the making: what the steps found, and the closing.
struct Draft {
    OfferDecision d;
    std::optional<vk::KeyCard> attempt_card;  // an unknown key's verified card
    // Set only after the offer's signature has verified, so a key that was merely named in a proof
    // does not get into the session's record.
    std::optional<ProvedKey> proved;
    std::optional<vk::Nonce> nonce;
};

// Closes a decision whose outcome depends on the mode. Admission gives the session the person
// passed in and leaves the key id as the steps set it; a refusal clears both. The verdict is moved
// last, since the mode check reads it first.
void by_mode(Draft& draft, Verdict v, bool bound, const SessionPerson& person) {
    if (admitted_by_mode(v, draft.d.mode, bound)) {
        draft.d.outcome = Outcome::Admit;
        draft.d.person = person;
    } else {
        draft.d.outcome = Outcome::Refuse;
        draft.d.person.reset();
        draft.d.key_id.reset();
    }
    draft.d.verdict = std::move(v);
}

// The steps of a first offer's decision; the closing follows in the caller.
void decide_steps(Admission& a, vk::ViewerKeyStore& store, const FirstOffer& offer, RequestedSession& entry,
                  const std::optional<Fingerprint>& fp, std::uint64_t now_ms, Draft& draft) {
    const std::string& session = offer.session;
    const SessionPerson& person = entry.requested;
    const bool bound = offer.bound;
    // Without a loaded list no key can be looked up, so the proof is not examined at all.
    if (store.loaded() == nullptr) {
        HLOG_DEBUG(kAdmissionTarget, "admission: step 1: the list is damaged or absent", {"session", session});
        return by_mode(draft, verdict("key_list_damaged", "read_failed"), bound, person);
    }
    if (!offer.proof) {
        // Outside Observe the verdict depends on whether the request carried a nonce text. With
        // one, the viewer could have signed, so a key is required; without one, the nonce is what
        // is missing.
        Verdict v = draft.d.mode == AdmissionMode::Observe ? verdict("unsigned")
                    : entry.had_nonce                      ? verdict("key_required", "no_proof")
                                                           : verdict("nonce_stale", "no_nonce");
        HLOG_DEBUG(kAdmissionTarget, "admission: step 2: no proof", {"session", session},
                   {"had_nonce", entry.had_nonce}, {"verdict", v.code});
        return by_mode(draft, std::move(v), bound, person);
    }
    // Taken before the parse and the signature checks, so it bounds that work. Offers without a
    // proof have returned above and use up nothing.
    if (!a.rate.take(now_ms)) return by_mode(draft, verdict("proof_invalid", "busy"), bound, person);
    auto parsed = vk::parse_offer_proof(*offer.proof);
    if (!parsed) {
        HLOG_DEBUG(kAdmissionTarget, "admission: step 3: proof malformed", {"session", session},
                   {"why", parsed.error()});
        return by_mode(draft, verdict("proof_invalid", "malformed"), bound, person);
    }
    const vk::OfferProof& proof = *parsed;
    const std::string kid = vk::short_kid(proof.key_id.text);
    // From here an admission by mode carries the key id that the proof names, even when a later
    // step fails.
    draft.d.key_id = proof.key_id;
    // The signature covers the fingerprint, so without one there is nothing to verify it against.
    if (!fp) {
        HLOG_DEBUG(kAdmissionTarget, "admission: step 4: fp_bad", {"session", session}, {"kid", kid});
        return by_mode(draft, verdict("proof_invalid", "fp_bad"), bound, person);
    }
    // The nonce is only looked up here. It is spent when an active key is admitted or a ground
    // yields a candidate, so an offer that fails in between does not use it up.
    const vk::NonceCheck nonce = a.nonces.find(proof.nonce_pc, now_ms);
    if (nonce.kind != vk::NonceCheck::Kind::Fresh) {
        HLOG_DEBUG(kAdmissionTarget, "admission: step 5: nonce refused", {"session", session}, {"kid", kid},
                   {"detail", nonce.detail()});
        return by_mode(draft, verdict("nonce_stale", nonce.detail()), bound, person);
    }
    const vk::KeyLookup looked = vk::lookup_key(store, key_of_id(proof.key_id));
    if (std::holds_alternative<vk::KeyLookup::Damaged>(looked.answer)) {
        return by_mode(draft, verdict("key_list_damaged", "read_failed"), bound, person);
    }
    // Points into `card` for an unknown key and into the looked-up record otherwise, so its target
    // must stay in place until the signature check below.
    const vk::ViewerKey* key = nullptr;
    std::optional<vk::KeyCard> card;
    if (std::holds_alternative<vk::KeyLookup::Unknown>(looked.answer)) {
        if (!proof.key_reg) {
            HLOG_DEBUG(kAdmissionTarget, "admission: step 6: unknown key, no card", {"session", session},
                       {"kid", kid});
            return by_mode(draft, verdict("key_unknown"), bound, person);
        }
        // The list has no public key for an unknown key id, so the card supplies it and must
        // verify first.
        auto verified = vk::verify_key_card(*proof.key_reg);
        if (!verified) {
            HLOG_DEBUG(kAdmissionTarget, "admission: step 6: key card refused", {"session", session}, {"kid", kid},
                       {"why", verified.error()});
            return by_mode(draft, verdict("admit_refused", "key_reg_bad"), bound, person);
        }
        card = std::move(*verified);
        key = &card->key;
    } else if (const auto* active = std::get_if<vk::KeyLookup::Active>(&looked.answer)) {
        key = &active->key->key;
    } else if (const auto* pending = std::get_if<vk::KeyLookup::RemovalPending>(&looked.answer)) {
        key = &pending->key->key;
    } else {
        // A removed key also has to prove itself before its grounds are considered. `std::get`
        // throws on any other kind, so a new kind of answer needs its own branch above.
        key = &std::get<vk::KeyLookup::Removed>(looked.answer).tombstone->key;
    }
    // Stops a valid card of one key from standing in for a proof that names another.
    if (!same_key(key->key_id, proof.key_id)) {
        HLOG_DEBUG(kAdmissionTarget, "admission: step 6: the card is another key", {"session", session},
                   {"kid", kid}, {"card", vk::short_kid(key->key_id.text)});
        return by_mode(draft, verdict("proof_invalid", "key_mismatch"), bound, person);
    }
    // At this point `card` is set for unknown keys only, so the card of a returning removed key
    // does not become an attempt. It is kept before the signature check; the caller decides by the
    // verdict whether to note it.
    if (card) draft.attempt_card = card;
    if (!offer_signature_ok(proof, *key, session, a.device_id, *fp)) {
        HLOG_DEBUG(kAdmissionTarget, "admission: step 7: bad_sig", {"session", session}, {"kid", kid});
        return by_mode(draft, verdict("proof_invalid", "bad_sig"), bound, person);
    }
    HLOG_DEBUG(kAdmissionTarget, "admission: step 7: the offer's signature verifies", {"session", session},
               {"kid", kid});
    draft.proved = ProvedKey{proof.key_id, proof.nonce_pc};

    if (const auto* active = std::get_if<vk::KeyLookup::Active>(&looked.answer)) {
        const vk::ListedKey& rec = *active->key;
        Verdict v = rec.unconfirmed ? verdict("key_unconfirmed") : verdict("signed");
        // In Strict the key's confirmation decides and `bound` does not count; in the other modes
        // `bound` alone decides. An unconfirmed key in a bound session is thus refused in Strict
        // and admitted elsewhere.
        const bool admitted = draft.d.mode == AdmissionMode::Strict ? !rec.unconfirmed : bound;
        HLOG_DEBUG(kAdmissionTarget, "admission: step 8: an active key", {"session", session}, {"kid", kid},
                   {"unconfirmed", rec.unconfirmed}, {"role", role_text(rec.role)}, {"admitted", admitted});
        draft.d.verdict = std::move(v);
        // Refused without `by_mode`, so the verdict can still read "signed" here. The caller puts
        // such a verdict through `unbound_if_success` at its end. The nonce stays unspent.
        if (!admitted) {
            draft.d.outcome = Outcome::Refuse;
            draft.d.person.reset();
            draft.d.key_id.reset();
            return;
        }
        a.nonces.spend(proof.nonce_pc, session);
        draft.d.note = identity_mismatch(session, person, rec.person.telegram_user_id);
        draft.d.outcome = Outcome::Admit;
        // The person and role come from the key's record, not from the server's request. The
        // closing `true` sets it apart from the person built in `session_requested`, which ends in
        // `false`.
        draft.d.person =
            SessionPerson{rec.person.telegram_user_id, rec.person.first_name, rec.person.username, rec.role, true};
        draft.d.staged = StagedChange{a.take_ticket(), vk::admission_change::Touch{proof.key_id}};
        return;
    }
    // While a removal is pending the grounds are not looked at, so none can lift it.
    if (std::holds_alternative<vk::KeyLookup::RemovalPending>(looked.answer)) {
        HLOG_DEBUG(kAdmissionTarget, "admission: step 8: removal pending", {"session", session}, {"kid", kid});
        return by_mode(draft, verdict("key_revoked"), bound, person);
    }
    const vk::RemovedKey* removed = nullptr;
    if (const auto* r = std::get_if<vk::KeyLookup::Removed>(&looked.answer)) {
        removed = r->tombstone;
        const std::size_t lifters = count_lifting_grounds(proof.admit, removed->origin);
        HLOG_DEBUG(kAdmissionTarget, "admission: step 8: a removed key", {"session", session}, {"kid", kid},
                   {"origin", vk::origin_name(removed->origin)}, {"grounds", proof.admit.size()},
                   {"lifters", lifters});
        // With nothing that could lift the removal, the card is not even verified.
        if (lifters == 0) return by_mode(draft, verdict("key_revoked"), bound, person);
        std::string why;
        // The signature was checked with the tombstone's key, but the grounds below are given a
        // card, so a returning key must bring one that verifies and is its own. An empty `why`
        // means that `card` is now set.
        if (!proof.key_reg) {
            why = "missing";
        } else if (auto verified = vk::verify_key_card(*proof.key_reg); !verified) {
            why = std::string(verified.error());
        } else if (!same_key(verified->key.key_id, proof.key_id)) {
            why = "other_key";
        } else {
            card = std::move(*verified);
        }
        if (!why.empty()) {
            HLOG_DEBUG(kAdmissionTarget, "admission: step 8: a returning key needs its own valid card",
                       {"session", session}, {"kid", kid}, {"why", why});
            return by_mode(draft, verdict("admit_refused", "key_reg_bad"), bound, person);
        }
    }

    // The grounds.
    std::optional<Verdict> reason;
    std::size_t no_grounds = 0;
    // Grounds are tried in the order of the offer. The first candidate ends the loop, a Stop
    // refusal ends the offer, and other refusals let the next ground be tried.
    for (const vk::Ground& g : proof.admit) {
        const char* name = ground_name(g);
        // A skipped ground leaves no reason behind, so it does not affect the final verdict.
        if (removed != nullptr && !lifts(g, removed->origin)) {
            HLOG_DEBUG(kAdmissionTarget, "admission: step 8: a removed key: this ground lifts no removal, skipped",
                       {"session", session}, {"kid", kid}, {"ground", name});
            continue;
        }
        GroundContext ctx{a, store, proof, card ? &*card : nullptr, session, draft.d.mode, now_ms, draft.d.events};
        // A `check_ground` set on the Admission object replaces the built-in check for every
        // ground.
        GroundOutcome out = a.check_ground ? a.check_ground(g, ctx) : check_admit_ground(g, ctx);
        if (auto* cand = std::get_if<AdmitCandidate>(&out)) {
            // Spent now, although the write is still to come, so the same nonce cannot yield a
            // second candidate meanwhile.
            a.nonces.spend(proof.nonce_pc, session);
            draft.d.verdict = cand->unconfirmed ? verdict("key_unconfirmed") : verdict("signed");
            draft.d.note = identity_mismatch(session, person, cand->telegram_user_id);
            const std::uint64_t ticket = a.take_ticket();
            // Filed under the ticket that the staged change and the session's `waits_for` also
            // carry; this number ties the three together. It keeps the mode and `bound` as they
            // were at the decision, and the caller may add a held attempt.
            a.waiting_writes[ticket] = WaitingWrite{session, proof.key_id, cand->ground, draft.d.mode, bound, {}, false};
            HLOG_DEBUG(kAdmissionTarget, "admission: step 9: a candidate; the session waits for its write",
                       {"session", session}, {"kid", kid}, {"ground", cand->ground},
                       {"user_id", cand->telegram_user_id}, {"role", role_text(cand->role)},
                       {"unconfirmed", cand->unconfirmed}, {"ticket", ticket});
            draft.d.outcome = Outcome::AfterWrite;
            draft.d.ground = cand->ground;
            // The names stay empty: the candidate gives an id and a role, and the server's names
            // are not taken in their place.
            draft.d.person = SessionPerson{cand->telegram_user_id, std::nullopt, std::nullopt, cand->role, true};
            draft.d.staged = StagedChange{ticket, std::move(cand->change)};
            return;
        }
        const GroundRefusal& refusal = std::get<GroundRefusal>(out);
        if (refusal.kind == GroundRefusal::Kind::Stop) {
            HLOG_DEBUG(kAdmissionTarget, "admission: step 8: ground stops the offer", {"session", session},
                       {"kid", kid}, {"ground", name}, {"verdict", refusal.verdict.code});
            return by_mode(draft, refusal.verdict, bound, person);
        }
        // Only for a removed key can a refusal count as no ground. For an unknown key each refusal
        // is a possible reason.
        const bool no_ground = removed != nullptr && counts_as_no_ground(name, refusal);
        HLOG_DEBUG(kAdmissionTarget,
                   no_ground ? "admission: step 8: ground refused (a removed key: a refusal from the «no ground» "
                               "list — any endorse's, a spent or orphaned grant's — is no ground, not the offer's "
                               "reason)"
                             : "admission: step 8: ground refused",
                   {"session", session}, {"kid", kid}, {"ground", name}, {"verdict", refusal.verdict.code},
                   {"detail", refusal.verdict.detail.value_or("-")}, {"why", refusal.note.value_or("-")});
        if (no_ground) {
            ++no_grounds;
        } else if (!reason) {
            // The first reason is kept and later ones appear only in the log.
            reason = refusal.verdict;
        }
    }
    // Example for a removed key: a spent grant followed by a grant refused for a reason outside
    // the «no ground» list gives the second one's verdict, while two spent grants leave no reason
    // and give "key_revoked".
    Verdict v = reason ? *reason : verdict(removed != nullptr ? "key_revoked" : "key_unknown");
    if (removed != nullptr) {
        HLOG_DEBUG(kAdmissionTarget, "admission: step 8: a removed key: nothing returns it", {"session", session},
                   {"kid", kid}, {"no_grounds", no_grounds}, {"verdict", v.code}, {"detail", v.detail.value_or("-")});
    }
    by_mode(draft, std::move(v), bound, person);
}

}  // namespace

// These strings are more than log text: `lifts` and `counts_as_no_ground` compare them, so
// changing one here changes decisions.
const char* ground_name(const vk::Ground& ground) {
    struct {
        const char* operator()(const vk::ground::Endorse&) const { return "endorse"; }
        const char* operator()(const vk::ground::Grant&) const { return "grant"; }
        const char* operator()(const vk::ground::Party&) const { return "party"; }
        const char* operator()(const vk::ground::FirstUse&) const { return "first_use"; }
        const char* operator()(const vk::ground::Recover&) const { return "recover"; }
    } visit;
    return std::visit(visit, ground.kind);
}

// Separates refusals that say nothing about a removed key's return from those worth reporting. An
// endorse counts unless it stops the offer. Grant and party need the code "admit_refused" and a
// listed detail: a refused grant with "grant_spent" counts, one with "grant_role" counts only as
// Noted with the owner's note.
bool counts_as_no_ground(std::string_view ground, const GroundRefusal& r) {
    using Kind = GroundRefusal::Kind;
    if (ground == "endorse") return r.kind != Kind::Stop;
    if (r.kind == Kind::Stop || r.verdict.code != "admit_refused" || !r.verdict.detail) return false;
    const std::string_view detail = *r.verdict.detail;
    const bool owner_noted = r.kind == Kind::Noted && detail == "grant_role" && r.note == "owner_on_pc";
    if (ground == "grant") {
        return owner_noted || (r.kind == Kind::Refused &&
                               (detail == "grant_not_owner" || detail == "invite_spent" || detail == "grant_spent"));
    }
    if (ground == "party") {
        return owner_noted || (r.kind == Kind::Refused && (detail == "party_leader" || detail == "grant_spent"));
    }
    return false;
}

// Uses the same test as the loop over the grounds, so 0 means that the loop would skip them all.
std::size_t count_lifting_grounds(const std::vector<vk::Ground>& grounds, const vk::Origin& origin) {
    std::size_t n = 0;
    for (const vk::Ground& g : grounds) n += lifts(g, origin) ? 1 : 0;
    return n;
}

// Both forms must agree, since logs show the text while the signed message holds the bytes.
bool same_key(const vk::KeyId& a, const vk::KeyId& b) { return a.text == b.text && a.bytes == b.bytes; }

// The signer must build the message from the same fields in the same order. As it includes the
// session, the device and the fingerprint, a proof copied to another session or connection does
// not verify.
bool offer_signature_ok(const vk::OfferProof& proof, const vk::ViewerKey& key, std::string_view session,
                        std::string_view device_id, const Fingerprint& fingerprint) {
    const vk::Bytes message =
        vk::signed_message({vk::kOfferTag, session, device_id, proof.key_id.bytes, proof.nonce_pc, fingerprint});
    return vk::verify_signature(key, message, proof.sig) == vk::SignatureCheck::Verified;
}

std::optional<vk::IssuedBatch> Admission::issue_batch(std::uint64_t now_ms) {
    auto batch = nonces.issue_batch(now_ms);
    // A failed issue leaves the previous batch in place as the newest, which `session_requested`
    // compares nonces with.
    if (batch) newest_batch = batch;
    return batch;
}

// Counted afresh at each call, so there is no counter to keep in step. With 2 unknown sessions and
// 3 requested ones, of which one does not count, the result is 4.
std::uint64_t Admission::window_count() const {
    std::uint64_t n = unknown_sessions;
    for (const auto& [id, s] : requested) n += s.counts ? 1 : 0;
    return n;
}

void Admission::hand_on_window_count(std::string_view session) const {
    // Callers change `requested` first, so the count handed on is the new one.
    if (sessions_changed) sessions_changed(window_count(), session);
}

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Admit: return "admit";
        case Outcome::Refuse: return "refuse";
        case Outcome::AfterWrite: return "after_write";
    }
    // Reached only by a value outside the enum, which is then named as a refusal.
    return "refuse";
}

// A mismatch does not refuse the offer. The returned text goes into the decision's note.
std::optional<std::string> identity_mismatch(std::string_view session, const SessionPerson& server,
                                             std::int64_t record_user_id) {
    if (server.telegram_user_id == record_user_id) return std::nullopt;
    HLOG_WARN(kAdmissionTarget,
              "admission: identity_mismatch: the server names another person than the key's record; the record's "
              "person and role are the session's",
              {"session", session}, {"server_user_id", server.telegram_user_id}, {"record_user_id", record_user_id});
    return std::string("identity_mismatch");
}

RequestAnswer session_requested(Admission& a, const SessionRequest& request, std::uint64_t now_ms) {
    (void)now_ms;
    // Ignored, so that a repeat cannot reset a record that may already hold a decision.
    if (a.requested.contains(request.session)) {
        HLOG_WARN(kAdmissionTarget, "admission: a repeated session_request of a known session; ignored",
                  {"session", request.session});
        return {true, false};
    }
    const std::optional<vk::Nonce> nonce = usable_nonce(request.nonce_pc);
    bool in_newest = false;
    if (nonce && a.newest_batch && a.nonces.batches() > 0) {
        for (const std::string& n : a.newest_batch->nonces) in_newest = in_newest || n == *request.nonce_pc;
    }
    // A missing or unusable nonce asks for a new batch, and so does one from the newest batch. A
    // usable nonce that is not in that batch asks for none.
    const RequestAnswer answer{false, nonce ? in_newest : true};
    RequestedSession s;
    s.requested = SessionPerson{request.telegram_user_id, request.first_name, request.username, request.role, false};
    s.decided = s.requested;
    // True for any nonce text, even an unusable one: a text of 5 characters sets it, although
    // `usable_nonce` gives nothing.
    s.had_nonce = request.nonce_pc.has_value();
    // Stored before the callbacks below run, so the window count they hand on includes this
    // session.
    a.requested.emplace(request.session, std::move(s));
    HLOG_DEBUG(kAdmissionTarget, "admission: session requested; pending (counts against the window)",
               {"session", request.session}, {"user_id", request.telegram_user_id}, {"role", role_text(request.role)},
               {"nonce", nonce.has_value()}, {"want_batch", answer.want_batch});
    if (a.session_began) a.session_began("pending", request.session);
    a.hand_on_window_count(request.session);
    return answer;
}

std::optional<vk::AttemptJournalItem> journal_attempt(Admission& a, vk::AttemptJournalItem attempt,
                                                      std::uint64_t now_ms) {
    // Old times are dropped for every person, not just this one, so people without recent attempts
    // leave the map.
    for (auto it = a.attempt_person_times.begin(); it != a.attempt_person_times.end();) {
        auto& times = it->second;
        // The first comparison keeps the unsigned subtraction from wrapping when `t` is later than
        // now. A time exactly 86,400,000 ms old is dropped; one of 86,399,999 ms stays.
        std::erase_if(times, [&](std::uint64_t t) { return now_ms > t && now_ms - t > kAttemptDayMs - 1; });
        it = times.empty() ? a.attempt_person_times.erase(it) : std::next(it);
    }
    auto& mine = a.attempt_person_times[attempt.telegram_user_id];
    const std::size_t today = mine.size();
    const bool journaled = today < kAttemptsADay;
    HLOG_DEBUG(kAdmissionTarget,
               journaled ? "admission: another device tried to get in as this person: journaled"
                         : "admission: another device tried to get in as this person: kept for the window, not "
                           "journaled (a day's bound)",
               {"user_id", attempt.telegram_user_id}, {"reason", attempt.refusal},
               {"kid", vk::short_kid(attempt.key.text)}, {"today", today});
    // Times are stored for journaled attempts only, so refused ones do not prolong the bound.
    // After attempts at hours 0, 1 and 2, one at hour 3 is not journaled, and one at hour 24 is,
    // because the first has expired.
    if (!journaled) return std::nullopt;
    mine.push_back(now_ms);
    return attempt;
}

OfferDecision decide_first_offer(Admission& a, vk::ViewerKeyStore& store, const FirstOffer& offer,
                                 std::uint64_t now_ms) {
    Draft draft;
    // Read once, so the whole decision and the waiting write use the same mode.
    draft.d.mode = trusted::admission_mode(&store);
    std::optional<Fingerprint> fp;
    // An unreadable fingerprint is no failure yet: it matters in the steps only when the offer has
    // a proof.
    if (auto read = vk::sdp_fingerprint(offer.sdp)) fp = *read;

    auto found = a.requested.find(offer.session);
    if (found == a.requested.end()) {
        HLOG_WARN(kAdmissionTarget, "admission: a first offer without a session_request; refused",
                  {"session", offer.session});
        draft.d.verdict = verdict("nonce_stale", "no_nonce");
        return std::move(draft.d);
    }
    RequestedSession& entry = found->second;
    // The session ends here whatever the re-offer check says. If that check gives no end of its
    // own, the verdict is "fingerprint_changed".
    if (entry.decided_offer) {
        const ReofferOutcome again = decide_reoffer(a, offer.session, offer.sdp, offer.proof);
        Verdict v = again.end ? *again.end : verdict("fingerprint_changed");
        HLOG_WARN(kAdmissionTarget,
                  "admission: a second first offer of a session not routed as a re-offer; never decided again: the "
                  "session ends",
                  {"session", offer.session}, {"reoffer", again.end ? "End" : "Continue"}, {"verdict", v.code},
                  {"detail", v.detail.value_or("-")});
        // The re-offer check looks the session up in the same object, so the erase comes after it.
        // `entry` refers into the erased element and must not be used from here on.
        a.requested.erase(found);
        a.hand_on_window_count(offer.session);
        draft.d.verdict = std::move(v);
        return std::move(draft.d);
    }

    // `found` and `entry` are held across this call, so nothing run from the steps, a
    // `check_ground` hook included, may erase this session.
    decide_steps(a, store, offer, entry, fp, now_ms, draft);
    OfferDecision& d = draft.d;

    // The attempt of an unknown key's verified card.
    std::optional<vk::AttemptJournalItem> to_journal;
    if (store.loaded() != nullptr && draft.attempt_card) {
        const std::int64_t at = unix_ms(a, now_ms);
        vk::Attempt attempt;
        attempt.telegram_user_id = entry.requested.telegram_user_id;
        attempt.role = entry.requested.role;
        attempt.key = draft.attempt_card->key;
        attempt.kind = draft.attempt_card->kind;
        attempt.platform = draft.attempt_card->platform;
        attempt.rpk = draft.attempt_card->rpk;
        attempt.first_at = at;
        attempt.last_at = at;
        // The verdict decides here, not the outcome, so an offer that the mode let in can be noted
        // too. A "proof_invalid" for a bad signature is not noted.
        const bool noted_refusal =
            d.verdict.code == "admit_refused" || (d.verdict.code == "key_unknown" && !d.verdict.detail);
        if (d.outcome == Outcome::AfterWrite) {
            // Finds the entry that the steps filed under this ticket. The attempt is held there,
            // because whether the key gets in is known only after the write.
            WaitingWrite& w = a.waiting_writes[d.staged->ticket];
            w.held = HeldAttempt{std::move(attempt), d.verdict, now_ms};
            HLOG_DEBUG(kAdmissionTarget,
                       "admission: an unknown key's write waits: an attempt only if the list refuses it at its turn "
                       "(held until then)",
                       {"user_id", entry.requested.telegram_user_id}, {"kid", vk::short_kid(d.key_id->text)},
                       {"ticket", d.staged->ticket});
        } else if (noted_refusal) {
            to_journal = vk::note_attempt(&store, offer.bound, attempt, vk::RefusalVerdict{d.verdict.code, d.verdict.detail},
                                          [](std::int64_t, const vk::KeyId&, bool, std::int64_t) {});
        }
    }
    // A write of the list's notes alone when nothing else was staged.
    if (!d.staged) {
        // Checked after `note_attempt`, which is given the store, so a change it makes to the
        // notes is seen here.
        if (const vk::KeyList* list = store.loaded(); list != nullptr && list->notes != store.written_notes) {
            d.staged = StagedChange{a.take_ticket(), vk::admission_change::Notes{}};
            HLOG_DEBUG(kAdmissionTarget, "admission: the list's notes changed; a write queued",
                       {"session", offer.session}, {"ticket", d.staged->ticket});
        }
    }
    if (to_journal) d.attempt = journal_attempt(a, std::move(*to_journal), now_ms);

    entry.decided_offer = true;
    entry.fingerprint_read = fp.has_value();
    if (fp) entry.fingerprint = *fp;
    entry.verdict = d.verdict;
    // A proved key that got in by mode under another verdict, such as "key_revoked", is not
    // recorded as proved.
    if ((d.verdict.code == "signed" || d.verdict.code == "key_unconfirmed") && draft.proved) entry.proved = draft.proved;
    if (d.person) entry.decided = *d.person;
    switch (d.outcome) {
        case Outcome::Admit:
            entry.admitted = true;
            // An owner with a confirmed key stops counting against the window. An unconfirmed one
            // has the verdict "key_unconfirmed" and goes on counting.
            if (d.verdict == verdict("signed") && entry.decided.role == vk::Role::Owner && entry.decided.keyed) {
                entry.counts = false;
            }
            break;
        // Not marked as admitted here: the session waits for the write with this ticket.
        case Outcome::AfterWrite: entry.waits_for = d.staged->ticket; break;
        // `entry` is gone after this, so the code below uses `d` and `offer` only.
        case Outcome::Refuse: a.requested.erase(found); break;
    }
    a.hand_on_window_count(offer.session);
    if (d.key_id && d.outcome != Outcome::Refuse) d.key_status = key_status_text(*d.key_id, d.verdict, d.ground, d.mode);
    HLOG_INFO(kAdmissionTarget, "admission: first offer decided", {"session", offer.session},
              {"verdict", d.verdict.code}, {"detail", d.verdict.detail.value_or("-")},
              {"admit", d.ground.value_or("-")}, {"mode", mode_name(d.mode)}, {"outcome", outcome_name(d.outcome)});
    // Comes after the log line, which therefore shows the verdict as the steps reached it.
    if (d.outcome == Outcome::Refuse) d.verdict = unbound_if_success(std::move(d.verdict), d.mode);
    return std::move(draft.d);
}

}  // namespace halvern::core::admission
