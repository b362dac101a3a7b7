#pragma once
// The user's registry hive (HKEY_CURRENT_USER) as far as the program keeps
// values in it: keys opened by path, values read as their type and raw
// bytes, text values written, values deleted. Here the keys the autostart
// entry lives under (`Run` and Task Manager's `StartupApproved\Run`) are the
// XDG autostart folder (platform/autostart_entry.hpp); no other key is kept
// yet. The scripted form keeps keys in memory with raw types and bytes and
// fails as told.
//
// Texts read from values are UTF-16LE decoded with an unpaired surrogate as
// U+FFFD, trailing NULs dropped.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/env.hpp"

namespace halvern::platform::registry {

// Value types by their registry numbers.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

// "REG_SZ", "REG_BINARY", … or the number for another type.
[[nodiscard]] std::string value_type_name(std::uint32_t type);

struct RawValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const RawValue&, const RawValue&) = default;
};

// A failed registry call: whether the key or value was not there, and the
// system's text.
struct KeyError {
    bool not_found = false;
    std::string text;
};
template <class T>
using KeyResult = std::expected<T, KeyError>;

enum class Access { read, read_and_set, set };

class Key {
public:
    virtual ~Key() = default;
    [[nodiscard]] virtual KeyResult<RawValue> read(std::string_view name) = 0;
    [[nodiscard]] virtual KeyResult<void> set(std::string_view name, const RawValue& value) = 0;
    // Deletes the value; not_found when there was none.
    [[nodiscard]] virtual KeyResult<void> remove(std::string_view name) = 0;
};

struct OpenedKey {
    std::unique_ptr<Key> key;
    bool created = false;  // false: it existed already
};

class Hive {
public:
    virtual ~Hive() = default;
    // Opens an existing key; not_found when it is missing.
    [[nodiscard]] virtual KeyResult<std::unique_ptr<Key>> open(std::string_view path, Access access) = 0;
    // Creates the key with its missing parents, or opens it when present.
    [[nodiscard]] virtual KeyResult<OpenedKey> create(std::string_view path) = 0;
};

// --- text values ------------------------------------------------------------------

// UTF-16LE bytes as UTF-8: an unpaired surrogate as U+FFFD, an odd last byte
// dropped, trailing NULs dropped, and inner NULs as line feeds when
// `inner_nul_as_line_feed` (a REG_MULTI_SZ's list).
[[nodiscard]] std::string utf16le_text(const std::vector<std::uint8_t>& bytes, bool inner_nul_as_line_feed = false);
// UTF-8 text as UTF-16LE with its terminating NUL: what a REG_SZ holds.
[[nodiscard]] std::vector<std::uint8_t> utf16le_bytes(std::string_view text);
[[nodiscard]] RawValue text_value(std::string_view text, std::uint32_t type = kRegSz);

// A text value as read.
struct Absent {};
struct TextValue {
    std::string text;
    std::uint32_t type = kRegSz;  // kRegSz or kRegExpandSz
};
struct Unreadable {
    std::string reason;
};
using RegistryText = std::variant<Absent, TextValue, Unreadable>;

// Creates or opens the key under HKEY_CURRENT_USER, non-volatile, to set
// values in it.
[[nodiscard]] KeyResult<OpenedKey> open_hkcu_key_for_write(Hive& hive, std::string_view path);
// One value as a text: absent, its REG_SZ or REG_EXPAND_SZ text, or
// unreadable ("type {}" for another type, "not readable: {}" for a failed read).
[[nodiscard]] RegistryText read_registry_text(Key& key, std::string_view name);
// For log fields: "-" when absent, "<reason>" when unreadable, else the text,
// a blank and its type in parentheses ("REG_SZ" or "REG_EXPAND_SZ").
[[nodiscard]] std::string autostart_value_text(const RegistryText& value);

// --- the hives --------------------------------------------------------------------

// The user's hive on this machine, reading `env` at each call (key paths
// compare without regard to ASCII case, as the registry's do).
[[nodiscard]] std::unique_ptr<Hive> user_hive(const Environment& env = system_environment());

// Keys in memory, for tests. Paths are compared as given.
class SimHive final : public Hive {
public:
    KeyResult<std::unique_ptr<Key>> open(std::string_view path, Access access) override;
    KeyResult<OpenedKey> create(std::string_view path) override;

    // The keys that exist, each with its values by name.
    std::map<std::string, std::map<std::string, RawValue, std::less<>>, std::less<>> keys;
    // The next call of that kind on that key ("open", "create", "read",
    // "set", "remove" followed by a blank and the key's path) fails with it.
    std::map<std::string, KeyError> fail_next;
    // Every call, in order, as "{kind} {path}" or "{kind} {path} {value}".
    std::vector<std::string> calls;

    [[nodiscard]] std::optional<RawValue> value(std::string_view path, std::string_view name) const;

private:
    friend class SimKey;
    std::optional<KeyError> take_failure(const std::string& call);
};

}  // namespace halvern::platform::registry
