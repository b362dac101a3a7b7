/*
 * Judges a single ground of an offer and answers with either a candidate change to the key list or
 * a refusal. The entry point picks a check by the ground's kind. That check reads the JSON fields,
 * ties them to the offered key, and verifies the signatures or attestation the kind calls for,
 * before or while the store plans the change. The candidate takes its person, role and unconfirmed
 * flag from that plan, not from the raw ground. State between calls sits in Admission: time stamps
 * there limit how often a repeated refusal becomes an event for the caller.
 */
#include "core/admission/admission/grounds.hpp"

#include <algorithm>
#include <string_view>

#include "base/log/log.hpp"
#include "core/admission/admission/fields.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/telegram/attestation.hpp"

namespace halvern::core::admission {

namespace {

using base::json::Value;
using Kind = GroundRefusal::Kind;
using Code = vk::StoreRefusal::Code;

// The code is admit_refused for every refusal built here, so the detail is what tells one cause
// from another.
GroundRefusal refused(std::string_view detail) { return {Kind::Refused, verdict("admit_refused", detail), {}}; }
// Same verdict as a plain refusal, with a note beside it. The note keeps apart causes that share a
// detail, such as grant_role for a wrong role and grant_role for a person who is an owner.
GroundRefusal noted(std::string_view detail, std::string_view note) {
    return {Kind::Noted, verdict("admit_refused", detail), std::string(note)};
}

// Out of line: GCC 12 sees the moved-from alternatives of an inline
// temporary as uninitialised.
template <class E>
[[gnu::noinline]] void push_event(std::vector<AdmissionKeyEvent>& events, E event) {
    events.push_back(AdmissionKeyEvent{std::move(event)});
}

// ---- field readers: a failure names the field

using fields::is_one;
using fields::non_negative;
using fields::text;

// Overloads the imported reader for a named member. The lookup can yield a null pointer for a
// missing field, and that pointer goes on to fields::non_negative as it is.
std::optional<std::uint64_t> non_negative(const Value& o, std::string_view name) {
    return non_negative(vk::member(o, name));
}

// Accepts 1 up to kMaxTelegramUserId inclusive. The range test runs on the unsigned value, before
// the cast to a signed one. Zero gives nullopt, just as a missing field does.
std::optional<std::int64_t> user_id(const Value& o, std::string_view name) {
    auto v = non_negative(o, name);
    if (!v || *v < 1 || *v > vk::kMaxTelegramUserId) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

// A required text that may be null; `max_chars` 0 puts no bound on it.
bool optional_text(const Value& o, std::string_view name, std::size_t max_chars, std::optional<std::string>& out) {
    const Value* v = vk::member(o, name);
    if (v == nullptr) return false;
    if (v->is_null()) {
        out.reset();
        return true;
    }
    if (!v->is_string()) return false;
    if (max_chars != 0 && fields::chars(v->as_string()) > max_chars) return false;
    out = v->as_string();
    return true;
}

// The empty text is no token; anything else is 16 bytes.
bool grant_token(const Value& o, std::optional<vk::Id16>& out) {
    const std::string* token = text(o, "grant_token");
    if (token == nullptr) return false;
    if (token->empty()) {
        out.reset();
        return true;
    }
    auto bytes = vk::read_id16_member(o, "grant_token");
    if (!bytes) return false;
    out = *bytes;
    return true;
}

using ReadResult = std::expected<GrantStatement, std::string_view>;

// The grant's fields in the order the guest grant lists them; a party grant
// reads `party_id` into `inv_id` and has no `inv_id` of its own.
ReadResult read_grant(const Value& g, bool party) {
    if (!g.is_object()) return std::unexpected("not_object");
    GrantStatement s;
    if (!is_one(vk::member(g, "v"))) return std::unexpected("v");
    if (!party) {
        const Value* inv = vk::member(g, "inv_id");
        if (inv == nullptr) return std::unexpected("inv_id");
        // A null inv_id is well formed and leaves the optional empty. check_invitation later
        // refuses such a grant if an invitation comes with it, as there is no id to match.
        if (!inv->is_null()) {
            auto id = vk::read_id16_member(g, "inv_id");
            if (!id) return std::unexpected("inv_id");
            s.inv_id = *id;
        }
    }
    const std::string* device = text(g, "device_id");
    if (device == nullptr) return std::unexpected("device_id");
    s.device_id = *device;
    auto key = vk::read_id32_member(g, "key_id");
    if (!key) return std::unexpected("key_id");
    s.key_id = std::move(*key);
    auto user = user_id(g, "telegram_user_id");
    if (!user) return std::unexpected("telegram_user_id");
    s.telegram_user_id = *user;
    // The bounds apply to party grants only: 128 for the name and 64 for the username. A guest
    // grant passes 0, which means no bound, so a 200-character name is read there but fails a
    // party grant with "name".
    if (!optional_text(g, "name", party ? kPartyNameChars : 0, s.name)) return std::unexpected("name");
    if (!optional_text(g, "username", party ? kPartyUsernameChars : 0, s.username)) return std::unexpected("username");
    const std::string* role = text(g, "role");
    if (role == nullptr) return std::unexpected("role");
    s.role = *role;
    // party_id is mandatory, unlike inv_id, and null is refused. After a successful party read
    // inv_id therefore holds a value, and check_party relies on that when it dereferences it.
    if (party) {
        auto id = vk::read_id16_member(g, "party_id");
        if (!id) return std::unexpected("party_id");
        s.inv_id = *id;
    }
    auto grant_id = vk::read_id16_member(g, "grant_id");
    if (!grant_id) return std::unexpected("grant_id");
    s.grant_id = *grant_id;
    if (!grant_token(g, s.grant_token)) return std::unexpected("grant_token");
    auto issued = non_negative(g, "issued_at");
    if (!issued) return std::unexpected("issued_at");
    s.issued_at = *issued;
    auto by = vk::read_id32_member(g, "by");
    if (!by) return std::unexpected("by");
    s.by = std::move(*by);
    auto sig = vk::read_sig_member(g, "sig");
    if (!sig) return std::unexpected("sig");
    s.sig = *sig;
    return s;
}

vk::NewKey new_key_of(const vk::KeyCard& card) { return vk::NewKey{card.key, card.kind, card.platform, card.rpk}; }

bool same(const vk::KeyId& a, const vk::KeyId& b) { return same_key(a, b); }

// The active listed key `by`, of the owner role when `owner` is set.
const vk::ListedKey* active_key(const vk::ViewerKeyStore& store, const vk::KeyId& by, bool owner) {
    const vk::KeyLookup looked = vk::lookup_key(store, key_of_id(by));
    const auto* active = std::get_if<vk::KeyLookup::Active>(&looked.answer);
    if (active == nullptr) return nullptr;
    if (owner && active->key->role != vk::Role::Owner) return nullptr;
    return active->key;
}

// An unloaded list answers false, which means "not known to be spent", not "unspent". The grant
// checks still fail in that state, because token_current needs a loaded list.
bool spent_grant(const vk::ViewerKeyStore& store, const vk::Id16& id) {
    const vk::KeyList* list = store.loaded();
    return list != nullptr && list->spent.grant_ids.contains(vk::GroundId{vk::id16_text(id)});
}

// Two sources can make a person an owner: keys in the store, or the owner_on_pc callback. The
// callback is optional, and it is asked only when the store shows no owner key.
bool owner_here(const GroundContext& ctx, std::int64_t user) {
    if (auto keys = vk::person_keys(ctx.store, user); keys && !keys->owner_all.empty()) return true;
    return ctx.admission.owner_on_pc && ctx.admission.owner_on_pc(user);
}

// The list's grant token against the grant's: two absent tokens are equal.
bool token_current(const vk::ViewerKeyStore& store, const std::optional<vk::Id16>& token) {
    const vk::KeyList* list = store.loaded();
    return list != nullptr && list->notes.grant_token == token;
}

// Only picks the wording of a debug line in the grant checks. It has no part in the decision.
bool known_guest(const vk::ViewerKeyStore& store, std::int64_t user) {
    auto keys = vk::person_keys(store, user);
    return keys && !keys->guest_all.empty();
}

vk::Person person_of(const GrantStatement& s) { return vk::Person{s.telegram_user_id, s.name, s.username}; }

// The person, role and unconfirmed flag come from the store's plan, so the candidate reports what
// the write would record.
AdmitCandidate candidate_of(vk::AdmissionChange change, std::string ground, const vk::AddContext& c) {
    return AdmitCandidate{std::move(change), std::move(ground), c.user_id, c.role, c.unconfirmed};
}

// ---- the grounds

GroundOutcome check_endorse(const Value& e, GroundContext& ctx) {
    const vk::KeyCard& card = *ctx.card;
    const std::string kid = vk::short_kid(ctx.proof.key_id.text);
    auto malformed = [&](std::string_view why) {
        HLOG_DEBUG(kAdmissionTarget, "admission: endorse malformed", {"kid", kid}, {"why", why});
        return refused("endorse_malformed");
    };
    if (!e.is_object()) return malformed("not_object");
    if (!is_one(vk::member(e, "v"))) return malformed("v");
    auto key_id = vk::read_id32_member(e, "key_id");
    if (!key_id) return malformed("key_id");
    auto by = vk::read_id32_member(e, "by");
    if (!by) return malformed("by");
    auto endorse_id = vk::read_id16_member(e, "endorse_id");
    if (!endorse_id) return malformed("endorse_id");
    auto issued = non_negative(e, "issued_at");
    if (!issued) return malformed("issued_at");
    auto sig = vk::read_sig_member(e, "sig");
    if (!sig) return malformed("sig");

    // The endorsement names the key it vouches for. Without this match, one made for another key
    // would serve the key offered now.
    if (!same(*key_id, ctx.proof.key_id)) return refused("endorse_key_mismatch");
    const vk::KeyLookup looked = vk::lookup_key(ctx.store, key_of_id(*by));
    const vk::ListedKey* signer = nullptr;
    if (const auto* active = std::get_if<vk::KeyLookup::Active>(&looked.answer)) {
        signer = active->key;
    } else if (std::holds_alternative<vk::KeyLookup::Unknown>(looked.answer)) {
        return refused("endorse_signer_unknown");
    } else if (std::holds_alternative<vk::KeyLookup::Damaged>(looked.answer)) {
        // A damaged list is a Stop and not a plain refusal, since the trouble lies with the list
        // and not with this endorsement.
        return GroundRefusal{Kind::Stop, verdict("key_list_damaged", "read_failed"), {}};
    } else {
        // What remains after active, unknown and damaged is reported as a revoked signer. A new
        // lookup alternative would land here too unless it gets a branch of its own.
        return refused("endorse_signer_revoked");
    }
    const vk::GroundId eid{vk::id16_text(*endorse_id)};
    // An endorsement id counts once: an id among the list's spent ones is refused even if its
    // signature is good.
    if (const vk::KeyList* list = ctx.store.loaded(); list != nullptr && list->spent.endorse_ids.contains(eid)) {
        return refused("endorse_spent");
    }
    if (!endorse_signature_ok(Endorsement{*key_id, *by, *endorse_id, *issued, *sig}, signer->key)) {
        return refused("endorse_bad_sig");
    }
    const vk::NewKey nk = new_key_of(card);
    const vk::AddGround ground =
        vk::add_ground::Endorse{*by, eid, static_cast<std::int64_t>(std::min<std::uint64_t>(*issued, INT64_MAX))};
    // A rehearsal of the add against the present list. The refusal code is mapped to a verdict,
    // and a plan with `lifted` set means the later write would also undo a removal of this key.
    auto plan = vk::check_add(ctx.store, nk, ground, 0);
    if (!plan) {
        HLOG_DEBUG(kAdmissionTarget, "admission: the list refuses the endorse's key", {"kid", kid},
                   {"by", vk::short_kid(by->text)}, {"reason", plan.error().code_name()},
                   {"error", plan.error().display()});
        return verdict_for_refusal(plan.error(), "endorse");
    }
    HLOG_DEBUG(kAdmissionTarget,
               plan->lifted ? "admission: the endorse gives a candidate (its write would lift the key's removal)"
                            : "admission: the endorse gives a candidate",
               {"kid", kid}, {"by", vk::short_kid(by->text)}, {"user_id", plan->user_id},
               {"role", role_text(plan->role)}, {"unconfirmed", plan->unconfirmed},
               {"known_person", plan->known_person}, {"lifted", plan->lifted.has_value()});
    return candidate_of(vk::admission_change::Add{nk, ground}, "endorse", *plan);
}

// The grant's invitation: what the add records of it, or the refusal.
std::expected<vk::add_ground::InvitationSeen, GroundRefusal> check_invitation(const Value& invite,
                                                                             const GrantStatement& grant,
                                                                             const vk::ListedKey& granter,
                                                                             const GroundContext& ctx) {
    auto refuse = [](std::string_view detail) { return std::unexpected(refused(detail)); };
    auto inv = vk::parse_invitation(invite);
    if (!inv) {
        HLOG_DEBUG(kAdmissionTarget, "admission: invitation malformed", {"why", inv.error()});
        return refuse("invite_missing");
    }
    // The invitation must be for this PC, and the grant must name one. This test also has to
    // precede the dereference of grant.inv_id below.
    if (inv->device_id != ctx.admission.device_id || !grant.inv_id) return refuse("invite_bad");
    const vk::ListedKey* inviter = active_key(ctx.store, inv->by, true);
    if (inviter == nullptr || inv->inv_id != *grant.inv_id) return refuse("invite_bad");
    if (!invite_signature_ok(*inv, inviter->key)) return refuse("invite_bad");
    // Invitation and grant may be signed by two different keys, for example an owner's phone and
    // desktop, but both keys must belong to one Telegram person.
    if (inviter->person.telegram_user_id != granter.person.telegram_user_id) return refuse("invite_owner_mismatch");
    // Both times are below 2^63 once read as JSON integers of a proof.
    const std::int64_t skew = static_cast<std::int64_t>(grant.issued_at) - static_cast<std::int64_t>(inv->issued_at);
    if (skew < -kInviteAfterGrantMs || skew > kInviteBeforeGrantMs) {
        HLOG_DEBUG(kAdmissionTarget, "admission: invitation out of the grant's window", {"skew_ms", skew});
        return refuse("invite_expired");
    }
    return vk::add_ground::InvitationSeen{vk::GroundId{vk::id16_text(inv->inv_id)}, inv->by};
}

// The owner's statement that a person may enter as a guest. The sequence sets which detail a grant
// with several problems reports: shape, PC, key, signer, role, spent id, owner, signature, token,
// then invitation. The list has its say last, through check_add.
GroundOutcome check_grant(const vk::ground::Grant& g, GroundContext& ctx) {
    const std::string kid = vk::short_kid(ctx.proof.key_id.text);
    auto read = read_grant(g.grant, false);
    if (!read) {
        HLOG_DEBUG(kAdmissionTarget, "admission: grant malformed", {"kid", kid}, {"why", read.error()});
        return refused("grant_malformed");
    }
    const GrantStatement& s = *read;
    if (s.device_id != ctx.admission.device_id) return refused("grant_device");
    if (!same(s.key_id, ctx.proof.key_id)) return refused("grant_key_mismatch");
    const vk::ListedKey* granter = active_key(ctx.store, s.by, true);
    if (granter == nullptr) return refused("grant_not_owner");
    // grant_payload signs the fixed word "guest" and not this field, so the signature would not
    // notice another role here. This comparison ties the field to the signed message.
    if (s.role != "guest") {
        HLOG_DEBUG(kAdmissionTarget, "admission: the grant names a role other than guest: grant_role",
                   {"role_len", s.role.size()});
        return refused("grant_role");
    }
    if (spent_grant(ctx.store, s.grant_id)) return refused("grant_spent");
    // A guest grant is not used for someone who is already an owner here. The detail is the same
    // as for a wrong role, and the note owner_on_pc carries the difference.
    if (owner_here(ctx, s.telegram_user_id)) {
        HLOG_DEBUG(kAdmissionTarget, "admission: the grant's person is an owner on this PC: grant_role (owner_on_pc)",
                   {"user_id", s.telegram_user_id});
        return noted("grant_role", "owner_on_pc");
    }
    if (!grant_signature_ok(s, granter->key)) return refused("grant_bad_sig");
    // A grant is bound to the token the list held when it was made. Changing the list's token
    // makes earlier grants stale, whatever their signature says.
    if (!token_current(ctx.store, s.grant_token)) {
        HLOG_DEBUG(kAdmissionTarget,
                   "admission: the grant carries another grant token than the PC's current one: grant_stale",
                   {"kid", kid}, {"by", vk::short_kid(s.by.text)});
        return refused("grant_stale");
    }
    std::optional<vk::add_ground::InvitationSeen> seen;
    // A missing invitation ends the check in strict mode only. Otherwise the grant goes on with
    // `seen` empty, and check_add receives an add that has no invitation.
    if (!g.invite) {
        if (ctx.mode == AdmissionMode::Strict) return refused("invite_missing");
        HLOG_DEBUG(kAdmissionTarget, "admission: a grant without an invitation (observe): the key is unconfirmed",
                   {"kid", kid});
    } else {
        auto inv = check_invitation(*g.invite, s, *granter, ctx);
        if (!inv) return inv.error();
        seen = std::move(*inv);
    }
    vk::add_ground::Grant add;
    add.by = s.by;
    add.grant_id = vk::GroundId{vk::id16_text(s.grant_id)};
    if (s.inv_id) add.inv_id = vk::GroundId{vk::id16_text(*s.inv_id)};
    add.invitation = seen;
    add.person = person_of(s);
    add.grant_token = s.grant_token;
    const vk::NewKey nk = new_key_of(*ctx.card);
    const bool guest_here = known_guest(ctx.store, s.telegram_user_id);
    // `add` is moved into the candidate only after this call, so the change that later gets
    // written is the one checked here.
    auto plan = vk::check_add(ctx.store, nk, add, 0);
    if (!plan) {
        HLOG_DEBUG(kAdmissionTarget, "admission: the list refuses the grant's key", {"user_id", s.telegram_user_id},
                   {"reason", plan.error().code_name()}, {"error", plan.error().display()});
        return verdict_for_refusal(plan.error(), "grant");
    }
    HLOG_DEBUG(kAdmissionTarget,
               guest_here ? "admission: the grant gives a candidate (a new device of a guest this PC has)"
                          : "admission: the grant gives a candidate (a new guest)",
               {"user_id", s.telegram_user_id}, {"known_guest", guest_here}, {"lifted", plan->lifted.has_value()});
    return candidate_of(vk::admission_change::Add{nk, std::move(add)}, "grant", *plan);
}

// Runs the same steps as check_grant with two differences: the right to sign comes from a party's
// delegation instead of an owner key in the list, and there is no invitation to check.
GroundOutcome check_party(const Value& grant, GroundContext& ctx) {
    const std::string kid = vk::short_kid(ctx.proof.key_id.text);
    auto malformed = [&](std::string_view why) {
        HLOG_DEBUG(kAdmissionTarget, "admission: party grant malformed", {"kid", kid}, {"why", why});
        return refused("grant_malformed");
    };
    // The size and shape limits of the object are tested before any field is read. A failure here
    // is reported like a bad field, as grant_malformed.
    if (auto limits = vk::check_json_object_limits(grant); !limits) return malformed(limits.error());
    auto read = read_grant(grant, true);
    if (!read) return malformed(read.error());
    const GrantStatement& s = *read;
    if (s.device_id != ctx.admission.device_id) return refused("grant_device");
    if (!same(s.key_id, ctx.proof.key_id)) return refused("grant_key_mismatch");
    const vk::GroundId party_id{vk::id16_text(*s.inv_id)};
    // The delegation is looked up by the party's id, and the grant's signer must be the leader it
    // names. An absent delegation and a different leader both give party_leader; the log line
    // keeps them apart.
    auto delegation = vk::check_delegation_signer(ctx.store, party_id);
    if (!delegation || !same(delegation->delegation->leader.key.key_id, s.by)) {
        HLOG_DEBUG(kAdmissionTarget, "admission: no delegation of the party names this signer its leader: party_leader",
                   {"party", party_id.text}, {"by", vk::short_kid(s.by.text)}, {"delegation", delegation.has_value()});
        return refused("party_leader");
    }
    if (s.role != "guest") {
        HLOG_DEBUG(kAdmissionTarget, "admission: the party grant names a role other than guest: grant_role",
                   {"role_len", s.role.size()});
        return refused("grant_role");
    }
    if (spent_grant(ctx.store, s.grant_id)) return refused("grant_spent");
    if (owner_here(ctx, s.telegram_user_id)) {
        HLOG_DEBUG(kAdmissionTarget,
                   "admission: the party grant's person is an owner on this PC: grant_role (owner_on_pc)",
                   {"user_id", s.telegram_user_id});
        return noted("grant_role", "owner_on_pc");
    }
    // The leader's key is taken from the delegation, so the leader does not need to be found as an
    // active key in this list.
    if (!party_grant_signature_ok(s, delegation->delegation->leader.key)) return refused("grant_bad_sig");
    if (!token_current(ctx.store, s.grant_token)) {
        HLOG_DEBUG(kAdmissionTarget, "admission: the party grant carries another grant token than the PC's: grant_stale",
                   {"kid", kid}, {"by", vk::short_kid(s.by.text)});
        return refused("grant_stale");
    }
    vk::add_ground::Party add{party_id, s.by, vk::GroundId{vk::id16_text(s.grant_id)}, person_of(s), s.grant_token};
    const vk::NewKey nk = new_key_of(*ctx.card);
    const bool guest_here = known_guest(ctx.store, s.telegram_user_id);
    auto plan = vk::check_add(ctx.store, nk, add, 0);
    if (!plan) {
        HLOG_DEBUG(kAdmissionTarget, "admission: the list refuses the party grant's key",
                   {"user_id", s.telegram_user_id}, {"reason", plan.error().code_name()},
                   {"error", plan.error().display()});
        // Only a full list is brought to notice. By now the grant's signature and token have
        // passed, so a malformed or badly signed grant never causes the event.
        if (plan.error().code == Code::Full) {
            note_party_past_limit(ctx.admission, s.telegram_user_id, party_id.text, ctx.now_ms, ctx.events);
        }
        return verdict_for_refusal(plan.error(), "party");
    }
    HLOG_DEBUG(kAdmissionTarget,
               guest_here ? "admission: the party grant gives a candidate (a new device of a guest this PC has)"
                          : "admission: the party grant gives a candidate (a new guest)",
               {"user_id", s.telegram_user_id}, {"known_guest", guest_here}, {"unconfirmed", plan->unconfirmed},
               {"lifted", plan->lifted.has_value()});
    return candidate_of(vk::admission_change::Add{nk, std::move(add)}, "party", *plan);
}

// Brings back a person through a Telegram attestation together with a signature by the card's
// recovery key. The attestation is checked here; rsig is only read here, and check_recovery
// reports a bad one as RecoverBadSig.
GroundOutcome check_recover(const Value& ground, GroundContext& ctx) {
    const vk::KeyCard& card = *ctx.card;
    // A card without a recovery key cannot use this ground. The test also guards the dereference
    // of card.rpk when the request is built.
    if (!card.rpk) return refused("recover_malformed");
    const std::string kid = vk::short_kid(ctx.proof.key_id.text);
    auto malformed = [&](std::string_view why) {
        HLOG_DEBUG(kAdmissionTarget, "admission: recovery malformed", {"kid", kid}, {"why", why});
        return refused("recover_malformed");
    };
    const Value* attest = vk::member(ground, "attest");
    if (attest == nullptr || !attest->is_object()) return malformed("attest");
    const std::string* init_data = text(*attest, "init_data");
    if (init_data == nullptr) return malformed("attest");
    auto rsig = vk::read_sig_member(ground, "rsig");
    if (!rsig) return malformed("rsig");

    // Keys set on the Admission take precedence; the process-wide ones are the fallback.
    const platform::TelegramKeys& keys =
        ctx.admission.telegram ? *ctx.admission.telegram : vk::process_telegram_keys();
    // The offered key's id goes into the check with init_data, and the same id is recorded below
    // as attested_key_id. The attestation is thus judged for this key.
    auto user = vk::check_telegram_attestation(*init_data, ctx.proof.key_id.text, keys);
    if (!user) {
        // An attestation refused for carrying a hash has its own detail; other reasons are folded
        // into attest_bad.
        return refused(user.error().reason == vk::TelegramRefusal::Reason::HasHash ? "attest_has_hash" : "attest_bad");
    }
    vk::RecoveryRequest request;
    request.key = new_key_of(card);
    request.recovery_key = *card.rpk;
    request.attested_key_id = ctx.proof.key_id.text;
    request.attested = vk::Person{static_cast<std::int64_t>(user->id), user->first_name, user->username};
    request.device_id = ctx.admission.device_id;
    // Session, device and nonce come from this offer and not from the ground, so the recovery
    // signature is judged against the present exchange.
    request.session_id = std::string(ctx.session);
    request.rsig = *rsig;
    request.nonce = ctx.proof.nonce_pc;
    auto plan = vk::check_recovery(ctx.store, request, 0);
    if (!plan) {
        // A bad recovery signature after a good attestation is worth an event: the person was
        // attested, yet the recovery key did not fit.
        if (plan.error().code == Code::RecoverBadSig) {
            const std::int64_t uid = request.attested.telegram_user_id;
            auto last = ctx.admission.recover_journal_times.find(uid);
            // Journals at most once an hour for a person. With a last time of 5,000,000, now =
            // 8,599,999 stays silent and 8,600,000 journals. A last time ahead of now also
            // journals, so a clock set back does not mute the event.
            const bool journal = last == ctx.admission.recover_journal_times.end() ||
                                 ctx.now_ms < last->second || ctx.now_ms - last->second >= kJournalHourMs;
            HLOG_DEBUG(kAdmissionTarget, "admission: recovery signature refused after a valid attestation",
                       {"user_id", uid}, {"journal", journal});
            if (journal) {
                // The stamp moves only when an event is pushed. Repeated attempts inside the hour
                // do not extend the silence.
                ctx.admission.recover_journal_times[uid] = ctx.now_ms;
                push_event(ctx.events, AdmissionKeyEvent::RecoverAttempt{uid});
            }
        }
        return verdict_for_refusal(plan.error(), "recover");
    }
    return AdmitCandidate{vk::admission_change::Recover{std::move(request)}, "recover", plan->user_id, plan->role,
                          plan->unconfirmed};
}

// The offered key signs for itself here; no listed key vouches for it. Whether a first use is
// still open is for check_add to say.
GroundOutcome check_first_use(const Value& ground, GroundContext& ctx) {
    const vk::KeyCard& card = *ctx.card;
    const std::string kid = vk::short_kid(ctx.proof.key_id.text);
    auto bad = [&](std::string_view why) {
        HLOG_DEBUG(kAdmissionTarget, "admission: first_use signature refused", {"kid", kid}, {"why", why});
        // Missing fields and a failed signature share one detail, and only the debug line tells
        // them apart.
        return refused("first_use_bad_sig");
    };
    auto uid = user_id(ground, "uid");
    if (!uid) return bad("uid");
    auto sig = vk::read_sig_member(ground, "sig");
    if (!sig) return bad("sig");
    // The message covers the tag, this PC, the key and the user id as decimal text, so 42 is
    // signed as "42". A signer must build the same parts in the same order.
    const vk::Bytes message = vk::signed_message(
        {vk::kFirstUseTag, ctx.admission.device_id, card.key.key_id.bytes, std::to_string(*uid)});
    if (vk::verify_signature(card.key, message, *sig) != vk::SignatureCheck::Verified) return bad("signature");
    const vk::NewKey nk = new_key_of(card);
    const vk::AddGround add = vk::add_ground::FirstUse{*uid};
    auto plan = vk::check_add(ctx.store, nk, add, 0);
    if (!plan) {
        // FirstUseAgain alone is noted as a probe. The verdict stays the same whether or not the
        // note becomes an event.
        if (plan.error().code == Code::FirstUseAgain) note_first_use_probe(ctx.admission, *uid, card, ctx.now_ms, ctx.events);
        return verdict_for_refusal(plan.error(), "first_use");
    }
    return candidate_of(vk::admission_change::Add{nk, add}, "first_use", *plan);
}

// No earlier time means due, and so does an earlier time that lies ahead of now. Exactly `spacing`
// milliseconds later is due as well.
bool due(const std::optional<std::uint64_t>& last, std::uint64_t now_ms, std::uint64_t spacing) {
    return !last || now_ms < *last || now_ms - *last >= spacing;
}

}  // namespace

// Twelve parts in a fixed order. An absent name, username, id or token keeps its place as an empty
// part, so the parts after it do not shift: user 42 with no name and username "ann" gives "42",
// "", "ann", "guest". A change of order or encoding makes signatures already given fail.
vk::Bytes grant_payload(std::string_view tag, const GrantStatement& g, const std::optional<vk::Id16>& extra) {
    const std::string user = std::to_string(g.telegram_user_id);
    const std::string name = g.name.value_or("");
    const std::string username = g.username.value_or("");
    const vk::ByteView none;
    const std::array<std::uint8_t, 8> at = vk::be64(g.issued_at);
    // The role is written as a constant, so callers must have compared the statement's role with
    // "guest" before they rely on the signature.
    return vk::signed_message({tag, g.device_id, g.key_id.bytes, user, name, username, "guest",
                               extra ? vk::ByteView(*extra) : none, g.grant_id,
                               g.grant_token ? vk::ByteView(*g.grant_token) : none, at, g.by.bytes});
}

// Signs over the time as it was read, as eight bytes, before any clamping for the list.
bool endorse_signature_ok(const Endorsement& e, const vk::ViewerKey& by) {
    const vk::Bytes message =
        vk::signed_message({vk::kEndorseTag, e.key_id.bytes, e.by.bytes, e.endorse_id, vk::be64(e.issued_at)});
    return vk::verify_signature(by, message, e.sig) == vk::SignatureCheck::Verified;
}

bool grant_signature_ok(const GrantStatement& grant, const vk::ViewerKey& by) {
    return vk::verify_signature(by, grant_payload(vk::kGrantTag, grant, grant.inv_id), grant.sig) ==
           vk::SignatureCheck::Verified;
}

// Differs from the guest form in the tag alone. The inv_id passed here holds the party's id, put
// there by read_grant.
bool party_grant_signature_ok(const GrantStatement& grant, const vk::ViewerKey& leader) {
    return vk::verify_signature(leader, grant_payload(vk::kPartyGrantTag, grant, grant.inv_id), grant.sig) ==
           vk::SignatureCheck::Verified;
}

bool invite_signature_ok(const vk::Invitation& inv, const vk::ViewerKey& by) {
    const vk::Bytes message =
        vk::signed_message({vk::kInvitationTag, inv.device_id, inv.inv_id, vk::be64(inv.issued_at), inv.by.bytes});
    return vk::verify_signature(by, message, inv.sig) == vk::SignatureCheck::Verified;
}

GroundOutcome check_admit_ground(const vk::Ground& ground, GroundContext& ctx) {
    // The checks dereference ctx.card without a test of their own, so this one has to stay ahead
    // of the dispatch.
    if (ctx.card == nullptr) return refused("key_reg_bad");
    // One overload for each kind and no catch-all, so a kind added to the variant fails to compile
    // until it gets a check.
    struct {
        GroundContext& ctx;
        GroundOutcome operator()(const vk::ground::Endorse& g) const { return check_endorse(g.endorse, ctx); }
        GroundOutcome operator()(const vk::ground::Grant& g) const { return check_grant(g, ctx); }
        GroundOutcome operator()(const vk::ground::Party& g) const { return check_party(g.grant, ctx); }
        GroundOutcome operator()(const vk::ground::FirstUse& g) const { return check_first_use(g.ground, ctx); }
        GroundOutcome operator()(const vk::ground::Recover& g) const { return check_recover(g.ground, ctx); }
    } visit{ctx};
    return std::visit(visit, ground.kind);
}

// Two limits must both allow the event: an hour since the last one for this person and key, and
// fewer than three for the person in the past 24 hours. The day is a sliding window, not a
// calendar day.
void note_first_use_probe(Admission& a, std::int64_t user, const vk::KeyCard& card, std::uint64_t now_ms,
                          std::vector<AdmissionKeyEvent>& events) {
    const auto key = std::make_pair(user, card.key.key_id.text);
    std::optional<std::uint64_t> last;
    if (auto it = a.probe_key_times.find(key); it != a.probe_key_times.end()) last = it->second;
    const bool per_key = due(last, now_ms, kJournalHourMs);
    auto& times = a.probe_person_times[user];
    // Drops times a full day old. A time ahead of now is kept; without the first comparison the
    // unsigned difference would wrap to a huge number and drop it.
    std::erase_if(times, [&](std::uint64_t t) { return now_ms >= t && now_ms - t >= kJournalDayMs; });
    // Three remaining times block the next event. With events at 0 h, 2 h and 5 h, a probe at 23 h
    // is held back; at 24 h the first one is dropped, two remain, and the probe is journaled.
    const bool rate_limited = times.size() > 2;
    const bool journaled = per_key && !rate_limited;
    HLOG_DEBUG(kAdmissionTarget,
               journaled ? "admission: first_use_closed with a first_use key already: probe journaled"
                         : "admission: first_use_closed with a first_use key already: probe rate-limited",
               {"user_id", user}, {"kid", vk::short_kid(card.key.key_id.text)}, {"per_key", per_key},
               {"today", times.size()});
    if (!journaled) return;
    // Both stamps are written only for a journaled probe, so held-back probes use up neither
    // limit.
    times.push_back(now_ms);
    a.probe_key_times[key] = now_ms;
    push_event(events, AdmissionKeyEvent::FirstUseProbe{user, card.key.key_id, card.kind, card.platform});
}

// The hour is counted for the person, not for the party. A second party's refusal of the same
// person within the hour is logged but pushes no event.
void note_party_past_limit(Admission& a, std::int64_t user, const std::string& party_id, std::uint64_t now_ms,
                           std::vector<AdmissionKeyEvent>& events) {
    std::optional<std::uint64_t> last;
    if (auto it = a.party_told_times.find(user); it != a.party_told_times.end()) last = it->second;
    const bool told = due(last, now_ms, kJournalHourMs);
    HLOG_DEBUG(kAdmissionTarget,
               told ? "admission: a party member's device past the list's limit: told"
                    : "admission: a party member's device past the list's limit: told within the hour already",
               {"user_id", user}, {"party", party_id}, {"told", told});
    if (!told) return;
    a.party_told_times[user] = now_ms;
    push_event(events, AdmissionKeyEvent::PartyDeviceLimit{party_id, user});
}

}  // namespace halvern::core::admission
