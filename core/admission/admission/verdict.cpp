/*
 * Turns the outcomes of key checks into the verdict codes and details that are reported, and
 * decides what a verdict means in strict and observe mode. Store refusals become a GroundRefusal,
 * whose kind is Stop, Refused or Noted. The verdict can then be weighed against the mode and the
 * binding, and written out as a key status message.
 */
#include "core/admission/admission/verdict.hpp"

#include <array>

#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"

namespace halvern::core::admission {

namespace {
using Code = viewer_keys::StoreRefusal::Code;
using Kind = GroundRefusal::Kind;

// The codes that is_refusal_code matches exactly. The success codes and "unbound" are not among
// them. The array size must follow the number of entries, since spare slots would be empty views
// that match an empty code.
constexpr std::array<std::string_view, 9> kRefusalCodes = {
    "nonce_stale",   "key_required",        "key_unknown",      "key_unconfirmed", "admit_refused",
    "key_revoked",   "proof_invalid",       "fingerprint_changed", "key_list_damaged",
};

GroundRefusal refused(std::string_view detail) { return {Kind::Refused, verdict("admit_refused", detail), {}}; }
// Keeps a second, finer reason in the note, beside the detail that goes into the verdict: an
// invite can be "invite_bad" with the note "binding" or "by".
GroundRefusal noted(std::string_view detail, std::string_view note) {
    return {Kind::Noted, verdict("admit_refused", detail), std::string(note)};
}
}  // namespace

Verdict verdict(std::string_view code) { return Verdict{std::string(code), std::nullopt}; }
Verdict verdict(std::string_view code, std::string_view detail) {
    return Verdict{std::string(code), std::string(detail)};
}

bool is_refusal_code(std::string_view code) {
    for (std::string_view c : kRefusalCodes) {
        if (c == code) return true;
    }
    return false;
}

Verdict unbound_if_success(Verdict v, AdmissionMode mode) {
    // A detail rules out success whatever the code. A plain key_unconfirmed is a success in
    // observe mode, where it becomes "unbound", and is returned unchanged in strict mode.
    const bool success = !v.detail && (v.code == "signed" || v.code == "unsigned" ||
                                       (mode == AdmissionMode::Observe && v.code == "key_unconfirmed"));
    if (!success) return v;
    HLOG_DEBUG(kAdmissionTarget, "admission: refused with a success verdict (observe, not bound): ends unbound",
               {"verdict", v.code}, {"mode", mode_name(mode)});
    return verdict("unbound");
}

const char* mode_name(AdmissionMode mode) { return mode == AdmissionMode::Strict ? "strict" : "observe"; }

GroundRefusal verdict_for_refusal(const viewer_keys::StoreRefusal& refusal, std::string_view ground) {
    // Grants and parties share their wording: Spent gives "grant_spent" for either and
    // "endorse_spent" for other grounds, and Invalid gives "grant_malformed" or "key_reg_bad".
    const bool grant_like = ground == "grant" || ground == "party";
    switch (refusal.code) {
        case Code::Removed:
            // A removed key is Stop on every ground but an endorsement, where it is Refused with
            // the same key_revoked verdict.
            return {ground == "endorse" ? Kind::Refused : Kind::Stop, verdict("key_revoked"), {}};
        case Code::AlreadyActive: return refused("key_reg_bad");
        case Code::Full: return refused("limit");
        case Code::Spent: return refused(grant_like ? "grant_spent" : "endorse_spent");
        case Code::InviteSpent: return refused("invite_spent");
        case Code::InviteIdMismatch: return noted("invite_bad", "binding");
        case Code::SignerUnknown: return refused("endorse_signer_unknown");
        case Code::SignerRemoved: return refused("endorse_signer_revoked");
        case Code::NotOwner: return refused("grant_not_owner");
        case Code::GrantRole: return noted("grant_role", "owner_on_pc");
        case Code::GrantStale: return refused("grant_stale");
        case Code::InviteMissing: return refused("invite_missing");
        case Code::InviteNotOwner: return noted("invite_bad", "by");
        case Code::InviteOwnerMismatch: return refused("invite_owner_mismatch");
        case Code::KeyUnconfirmed: return {Kind::Stop, verdict("key_unconfirmed"), {}};
        case Code::RpkConflict: return refused("rpk_conflict");
        case Code::FirstUseClosed:
        case Code::FirstUseAgain: return refused("first_use_closed");
        case Code::RecoverNoRecord: return refused("recover_no_record");
        case Code::RecoverAttestation: return refused("attest_bad");
        case Code::RecoverBadSig: return refused("recover_bad_sig");
        case Code::Invalid: return refused(grant_like ? "grant_malformed" : "key_reg_bad");
        case Code::PartyLeader: return refused("party_leader");
        // A code without a case of its own is reported as a damaged list and stops, so a newly
        // added code needs its own case to be told apart.
        default: return {Kind::Stop, verdict("key_list_damaged", "read_failed"), {}};
    }
}

bool admitted_by_mode(const Verdict& v, AdmissionMode mode, bool bound) {
    // Strict mode gives false even for a bound person; observe mode gives back whether the person
    // is bound. The verdict goes into the log and does not affect the result.
    const bool admitted = mode == AdmissionMode::Observe && bound;
    HLOG_DEBUG(kAdmissionTarget,
               mode == AdmissionMode::Strict ? "admission: no key record admits this offer; strict mode refuses"
                                             : "admission: no key record admits this offer; observe mode admits by the binding",
               {"verdict", v.code}, {"detail", v.detail.value_or("-")}, {"mode", mode_name(mode)},
               {"is_bound", bound}, {"admitted", admitted});
    return admitted;
}

// The members are written in alphabetical order, and the optional ones are left out when absent: a
// verdict without admit or detail gives just kid, mode, t and verdict. A new member should be
// placed to keep that order.
std::string key_status_text(const text::KeyId& key, const Verdict& v, std::optional<std::string_view> admit,
                            AdmissionMode mode) {
    base::json::Writer w;
    w.begin_object();
    if (admit) w.member("admit", *admit);
    if (v.detail) w.member("detail", *v.detail);
    w.member("kid", key.text).member("mode", protocol::wire_text(mode)).member("t", "ks").member("verdict", v.code);
    w.end_object();
    return w.take();
}

}  // namespace halvern::core::admission
