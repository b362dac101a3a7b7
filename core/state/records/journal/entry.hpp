#pragma once
// One connection-journal entry and its line in `connections.jsonl`: compact
// JSON, keys in a fixed order, optional keys left out when absent and flags
// left out when false, then a line feed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/decode.hpp"
#include "core/state/records/trusted_device.hpp"

namespace halvern::core::journal {

using trusted::TrustedDevice;

enum class EntryKind {
    Session,
    Granted,
    Invited,
    Revoked,
    Paused,
    TrustedOn,
    TrustedOff,
    DeviceUntrusted,
    DeviceAdded,
    KeyRestored,
    DeclinedNoKey,
    DeclinedUntrusted,
    DeclinedUnknown,
    OtherDeviceAttempt,
    PartyAdded,
    PartyLeft,
    PartyLeader,
    PartyGuest,
};

const base::json::EnumTable<EntryKind>& json_enum(const EntryKind*);

// "session", "granted", … as the line holds it.
[[nodiscard]] std::string_view entry_kind_text(EntryKind kind);
// The kind of a `kind` text, or the reader's "unknown variant" error naming
// the 18 kinds.
[[nodiscard]] std::expected<EntryKind, std::string> parse_entry_kind(std::string_view text);

// Names, user names, session reasons and party names are kept to this many
// characters; a refusal's reason to 32.
inline constexpr std::size_t kMaxNameChars = 64;
inline constexpr std::size_t kMaxRefusalReasonChars = 32;

struct Entry {
    std::string id;
    EntryKind kind = EntryKind::Session;
    std::int64_t user = 0;
    std::string name;
    std::optional<std::string> username;
    std::int64_t at = 0;
    std::optional<std::int64_t> end;
    std::optional<std::string> reason;
    std::optional<std::string> platform;
    bool game_only = false;
    bool weak = false;
    std::optional<std::int64_t> seen;
    std::optional<TrustedDevice> trusted_device;
    bool guest_new_device = false;
    std::optional<TrustedDevice> by_device;
    std::optional<std::string> attempt_key;
    std::optional<std::string> party;

    friend bool operator==(const Entry&, const Entry&) = default;
};

const base::json::Fields<Entry>& json_fields(const Entry*);

// Appends the entry's line, line feed included. An entry holding a text that
// is not valid UTF-8 has no line (the error names the key); `out` is then
// left as it was.
std::expected<void, std::string> append_entry_line(std::string& out, const Entry& entry);
[[nodiscard]] std::expected<std::string, std::string> entry_line(const Entry& entry);

// Reads one line (white space around the object allowed; nothing else).
[[nodiscard]] std::expected<Entry, base::json::JsonError> read_entry_line(std::string_view line);

// The person an entry is about.
struct Person {
    std::string name;
    std::int64_t user = 0;
    std::optional<std::string> username;
};

// An event entry: a new UUID as its id, the person's texts cut to 64
// characters, `at` = now. Callers set `attempt_key`, `party` (cut with
// `cut_name`) or a refusal's `reason` (cut with `cut_refusal_reason`) on it.
[[nodiscard]] Entry new_journal_entry(EntryKind kind, const Person& person,
                                      std::optional<TrustedDevice> trusted_device, bool guest_new_device,
                                      std::optional<TrustedDevice> by_device, std::int64_t now);

[[nodiscard]] std::string cut_name(std::string_view text);
[[nodiscard]] std::string cut_refusal_reason(std::string_view text);

// A new version-4 UUID. Should the system's random source fail, the bytes
// come from a seeded generator instead, so that entries still get ids that
// differ (two lines with one id would merge at the next start).
[[nodiscard]] std::string new_entry_id();

}  // namespace halvern::core::journal
