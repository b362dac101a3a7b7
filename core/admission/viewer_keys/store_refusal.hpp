#pragma once
// The key store's refusal of a change: a code, the value it names (a key id,
// a ground id, a limit's kind or a reason text) and its display text. A
// plain value: copied, compared whole, moved with a job's outcome.

#include <string>

namespace halvern::core::viewer_keys {

struct StoreRefusal {
    enum class Code {
        Damaged,
        NotDamaged,
        Unreadable,
        NewerVersion,
        ChangedOnDisk,
        StaleBase,
        Busy,
        NeedsReopen,
        NotInFlight,
        Removed,
        AlreadyActive,
        OtherPerson,
        NotFound,
        Full,
        Spent,
        InviteSpent,
        InviteIdMismatch,
        SignerUnknown,
        SignerRemoved,
        NotOwner,
        GrantRole,
        GrantStale,
        InviteMissing,
        InviteNotOwner,
        InviteOwnerMismatch,
        KeyUnconfirmed,
        RpkConflict,
        ServerRemovesOwner,
        RoleChanged,
        FirstUseClosed,
        FirstUseAgain,
        RecoverNoRecord,
        RecoverAttestation,
        RecoverBadSig,
        Invalid,
        BackupUnusable,
        Write,
        PartyLeader,
        PartyLimit,
    };
    Code code = Code::Invalid;
    // The key id (in full), the ground id, the kind or the text the display
    // text shows; for `Removed` also the origin's name in `origin`.
    std::string text;
    std::string origin;

    [[nodiscard]] static StoreRefusal of(Code code) { return {code, {}, {}}; }
    [[nodiscard]] static StoreRefusal with(Code code, std::string text) { return {code, std::move(text), {}}; }
    [[nodiscard]] static StoreRefusal removed(std::string key_id, std::string origin) {
        return {Code::Removed, std::move(key_id), std::move(origin)};
    }
    [[nodiscard]] static StoreRefusal invalid(std::string text) { return with(Code::Invalid, std::move(text)); }
    [[nodiscard]] static StoreRefusal write(std::string text) { return with(Code::Write, std::move(text)); }
    [[nodiscard]] static StoreRefusal changed_on_disk() { return of(Code::ChangedOnDisk); }

    // The snake_case code: "damaged", "busy", "removed", ...
    [[nodiscard]] const char* code_name() const;
    // The display text; key ids shortened to their first 8 characters.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const StoreRefusal&, const StoreRefusal&) = default;
};

[[nodiscard]] inline const char* refusal_code(const StoreRefusal& r) { return r.code_name(); }
[[nodiscard]] inline std::string store_refusal_text(const StoreRefusal& r) { return r.display(); }

}  // namespace halvern::core::viewer_keys
