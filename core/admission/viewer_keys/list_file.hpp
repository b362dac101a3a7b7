#pragma once
// viewer_keys.json: the list turned into the file's bytes and back. The
// reader is strict (unknown, repeated and missing members refused, every
// id in its canonical form) and then checks the list's limits and rules; a
// file that fails any of it is damaged, never half used.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/error.hpp"
#include "core/admission/viewer_keys/key_list.hpp"
#include "core/admission/viewer_keys/store_refusal.hpp"
#include "core/state/config/disk.hpp"

namespace halvern::core::viewer_keys {

namespace fs = std::filesystem;

// The most a list file may hold; one byte more is read to see it is longer.
inline constexpr std::size_t kMaxListFileBytes = 16'777'216;

enum class DamageKind { Unreadable, TooLarge, NotParsable, BadVersion, NewerVersion, Invariant, PrimaryMissing };

// "unreadable", "too_large", …
[[nodiscard]] const char* damage_kind_name(DamageKind kind);

struct Damage {
    DamageKind kind = DamageKind::Unreadable;
    std::string message;
    // Unreadable because what stands at the list's name is no file of this
    // user's: reading again reads the same, so only a restore or a reset,
    // which set it aside, repair it.
    bool not_own = false;
    // "kind: message".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const Damage&, const Damage&) = default;
};

struct ListLoad {
    struct Absent {};
    struct Damaged {
        Damage damage;
    };
    struct Loaded {
        KeyList list;
        std::string bytes;  // exactly as read
    };
    std::variant<Absent, Damaged, Loaded> outcome;
};

// "{category} at line {line} column {column}".
[[nodiscard]] std::string describe_json_error(const base::json::JsonError& error);

// What crashed writes of a key file (the list, its backup, the mode file)
// left beside it goes, at the file's first read in this process
// (`platform::clear_on_first_read`).
void clear_on_first_read(const fs::path& path, platform::FileSystem& files);

// A read of a key file that failed: its text ("open: {}" / "read: {}"), and
// whether what stands at the name is no file of this user's (a link, a
// pipe, another user's file, a second name, a folder: never read, and not
// a failure that may pass).
struct FileUnread {
    std::string text;
    bool not_own = false;
};

// A file's bytes (at most `limit`), nothing when it does not exist, or why
// not. The one read of the key files: the first of a file clears what
// crashed writes left beside it.
using FileBytes = std::expected<std::optional<std::string>, FileUnread>;
[[nodiscard]] FileBytes read_file_bytes(const fs::path& path, platform::FileSystem& files,
                                        std::size_t limit = kMaxListFileBytes + 1);

[[nodiscard]] ListLoad load_viewer_keys_file(const fs::path& path, platform::FileSystem& files);
[[nodiscard]] std::expected<KeyList, Damage> read_viewer_keys_file(std::string_view bytes);
[[nodiscard]] std::expected<std::string, StoreRefusal> serialize_viewer_keys_file(const KeyList& list);

// A person from raw fields, the names cleaned; refused when the id is not in
// 1..=2^53-1.
[[nodiscard]] std::expected<Person, StoreRefusal> telegram_user_id_in_range(std::optional<std::string_view> first_name,
                                                                            std::optional<std::string_view> username,
                                                                            std::int64_t telegram_user_id);

}  // namespace halvern::core::viewer_keys
