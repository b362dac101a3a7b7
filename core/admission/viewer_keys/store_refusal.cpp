/*
 * Gives each refusal code two forms: a fixed short name through code_name and an English sentence
 * through display. Both are switches over the same code, so a new code needs a case in each. The
 * sentence may take in text, whose meaning depends on the code: a key id, a ground id, the name of
 * a limit or a free reason. A refusal must therefore be built with the text that its code expects.
 */
#include "core/admission/viewer_keys/store_refusal.hpp"

#include <string_view>

#include <fmt/format.h>

namespace halvern::core::viewer_keys {

namespace {

// Returns a view into the argument, so the string must outlive the use; here it is always a member
// read within one format call. An id shorter than eight characters comes back whole and an empty
// one stays empty, while "abcdefghijkl" gives "abcdefgh".
std::string_view shortened(const std::string& key_id) { return std::string_view(key_id).substr(0, 8); }

}  // namespace

// The names are string literals, so the pointer stays valid after the refusal is gone. The vetting
// log lines quote some of them, such as grant_stale and invite_missing, so a renamed code should
// be changed there too.
const char* StoreRefusal::code_name() const {
    switch (code) {
        case Code::Damaged: return "damaged";
        case Code::NotDamaged: return "not_damaged";
        case Code::Unreadable: return "unreadable";
        case Code::NewerVersion: return "newer_version";
        case Code::ChangedOnDisk: return "changed_on_disk";
        case Code::StaleBase: return "stale_base";
        case Code::Busy: return "busy";
        case Code::NeedsReopen: return "needs_reopen";
        case Code::NotInFlight: return "not_in_flight";
        case Code::Removed: return "removed";
        case Code::AlreadyActive: return "already_active";
        case Code::OtherPerson: return "other_person";
        case Code::NotFound: return "not_found";
        case Code::Full: return "full";
        case Code::Spent: return "spent";
        case Code::InviteSpent: return "invite_spent";
        case Code::InviteIdMismatch: return "invite_id_mismatch";
        case Code::SignerUnknown: return "signer_unknown";
        case Code::SignerRemoved: return "signer_removed";
        case Code::NotOwner: return "not_owner";
        case Code::GrantRole: return "grant_role";
        case Code::GrantStale: return "grant_stale";
        case Code::InviteMissing: return "invite_missing";
        case Code::InviteNotOwner: return "invite_not_owner";
        case Code::InviteOwnerMismatch: return "invite_owner_mismatch";
        case Code::KeyUnconfirmed: return "key_unconfirmed";
        case Code::RpkConflict: return "rpk_conflict";
        case Code::ServerRemovesOwner: return "server_removes_owner";
        case Code::RoleChanged: return "role_changed";
        case Code::FirstUseClosed: return "first_use_closed";
        case Code::FirstUseAgain: return "first_use_again";
        case Code::RecoverNoRecord: return "recover_no_record";
        case Code::RecoverAttestation: return "recover_attestation";
        case Code::RecoverBadSig: return "recover_bad_sig";
        case Code::Invalid: return "invalid";
        case Code::BackupUnusable: return "backup_unusable";
        case Code::Write: return "write";
        case Code::PartyLeader: return "party_leader";
        case Code::PartyLimit: return "party_limit";
    }
    // Reached only by a value that has no case above. With no default label, a compiler that warns
    // about switches can point out an enumerator left without a name.
    return "invalid";
}

// Builds a new string on each call from code, text and origin. Codes with a fixed sentence ignore
// text, so a detail put there for them does not show.
std::string StoreRefusal::display() const {
    switch (code) {
        case Code::Damaged: return "the trusted-keys file is damaged; only reopening, restoring the backup or resetting works";
        case Code::NotDamaged: return "the store is not damaged: nothing to restore";
        case Code::Unreadable: return "the trusted-keys file could not be read, which may pass: reopen instead of repairing";
        case Code::NewerVersion: return "the trusted-keys file is of a newer version: an older backup is not restored over it";
        case Code::ChangedOnDisk: return "the trusted-keys file changed on disk since this store read it; reloaded, try again";
        case Code::StaleBase: return "the store changed after this change was staged; reloaded from the file";
        case Code::Busy: return "another change to the trusted-keys file is not finished yet; try again after it";
        case Code::NeedsReopen: return "the trusted-keys store may be behind its file: reopen it first";
        case Code::NotInFlight: return "not this store's change in flight";
        // The only sentence that uses origin as well as text; check_add fills both from the
        // tombstone that stopped the key.
        case Code::Removed: return fmt::format("key {} was removed ({}) and this ground cannot bring it back", shortened(text), origin);
        case Code::AlreadyActive: return fmt::format("key {} is already in the list", shortened(text));
        // Covers a listed key and a tombstone alike, because pairing compares the person with
        // whichever of the two it finds.
        case Code::OtherPerson: return fmt::format("key {} is at another person (active or removed)", shortened(text));
        case Code::NotFound: return fmt::format("key {} is not in the list", shortened(text));
        // Here text is the name of the limit that was hit. A person who already has 16 keys gives
        // "the list is full (per_person)".
        case Code::Full: return fmt::format("the list is full ({})", text);
        // Ground and invitation ids are printed whole, unlike key ids, which are cut to eight
        // characters.
        case Code::Spent: return fmt::format("ground {} is spent", text);
        case Code::InviteSpent: return fmt::format("invitation {} is spent", text);
        case Code::InviteIdMismatch: return "the invitation is for another inv_id than the grant's";
        case Code::SignerUnknown: return fmt::format("the signing key {} is not in the list", shortened(text));
        case Code::SignerRemoved: return fmt::format("the signing key {} was removed", shortened(text));
        // One sentence for several causes: check_add returns this code when the signing key is
        // unknown, denied or a guest's.
        case Code::NotOwner: return "the granting key is not an active owner's";
        case Code::GrantRole: return "the person of the grant is an owner on this PC";
        case Code::GrantStale: return "the grant was signed over an older grant token";
        case Code::InviteMissing: return "a grant without a signed invitation: refused in trusted devices mode";
        case Code::InviteNotOwner: return "the invitation's signing key is not an active owner's";
        case Code::InviteOwnerMismatch: return "the invitation and the grant are signed by different people";
        case Code::KeyUnconfirmed: return "the key would be unconfirmed, and trusted devices mode is on";
        case Code::RpkConflict: return "the recovery key is already on another person's key";
        case Code::ServerRemovesOwner: return "the server never removes an owner's key";
        case Code::RoleChanged: return "the role derived now is not the one the press named";
        // The text after the colon tells apart the ways first use can be closed, for example "no
        // snapshot taken yet" or "the person has a key"; the code alone does not.
        case Code::FirstUseClosed: return fmt::format("first_use is closed: {}", text);
        case Code::FirstUseAgain: return "first_use is closed: the person already has a first_use key";
        case Code::RecoverNoRecord: return "recovery: no active key of the attested person with this recovery key";
        case Code::RecoverAttestation: return "recovery: Telegram attested another key than the new one";
        case Code::RecoverBadSig: return "recovery: the recovery signature does not verify";
        case Code::Invalid: return fmt::format("not valid: {}", text);
        case Code::BackupUnusable: return fmt::format("the backup cannot be used ({})", text);
        case Code::Write: return fmt::format("not saved: {}", text);
        // check_add also gives this when the delegation exists but the owner key that signed it no
        // longer works, so the leader need not be the cause.
        case Code::PartyLeader: return "no delegation of this party with this leader";
        case Code::PartyLimit: return "the PC is in as many parties as it keeps";
    }
    // A code without a sentence still shows its raw text, which may be empty.
    return text;
}

}  // namespace halvern::core::viewer_keys
