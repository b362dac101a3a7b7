#pragma once
// The registry as far as the program keeps values in it: the user's hive
// (HKEY_CURRENT_USER) and the machine's (HKEY_LOCAL_MACHINE), keys opened or
// created by path ("Software\Classes\AppUserModelId\com.halvern.agent"),
// their values read as their type number and raw bytes as Windows stores
// them, set and deleted. Texts (REG_SZ, REG_EXPAND_SZ) are UTF-16LE with
// their terminating NUL, DWORDs four bytes in their stored order, any other
// type raw bytes.
//
// Here, in the user's hive, the keys the autostart entry lives under (`Run`
// and Task Manager's `StartupApproved\Run`) are the XDG autostart folder
// (platform/autostart_entry.hpp). Every other key is kept by the folder
// store: {config}/halvern-registry/ with one folder a hive ("HKCU", "HKLM")
// and one file a key along the key's path
// ("HKLM/SOFTWARE/Microsoft/Windows NT/CurrentVersion"), each line one value,
// "name=type:value": `dword` and `dword_be` in decimal, `sz` and `expand_sz`
// as text (a backslash escapes a backslash, a line feed as \n, a carriage
// return as \r, and in the name an equals sign as \=), `binary` and `typeN`
// (any other type number N) in hexadecimal. A key that holds values is a
// file, so it holds no subkeys there. Files are written whole (a temporary
// file moved into place), 0600, in folders of 0700.
//
// Two settings the desktop keeps itself are answered from GSettings when the
// user's store holds no value of its own: "SystemUsesLightTheme" of the
// taskbar's theme (color-scheme "prefer-light" gives 1, anything else 0) and
// Accessibility's "TextScaleFactor" (text-scaling-factor in percent).
//
// The scripted hive keeps keys in memory with raw types and bytes, records
// its calls and fails as told.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace halvern::platform::registry {

// --- values -----------------------------------------------------------------------

// Value types by their registry numbers.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegMultiSz = 7;

// "REG_SZ", "REG_BINARY", … or the number for another type.
[[nodiscard]] std::string value_type_name(std::uint32_t type);

struct RawValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const RawValue&, const RawValue&) = default;
};

// UTF-16LE bytes as UTF-8: an unpaired surrogate as U+FFFD, an odd last byte
// dropped, trailing NULs dropped, and inner NULs as line feeds when
// `inner_nul_as_line_feed` (a REG_MULTI_SZ's list).
[[nodiscard]] std::string utf16le_text(const std::vector<std::uint8_t>& bytes, bool inner_nul_as_line_feed = false);
// UTF-8 text as UTF-16LE with its terminating NUL: what a REG_SZ holds.
[[nodiscard]] std::vector<std::uint8_t> utf16le_bytes(std::string_view text);
[[nodiscard]] RawValue text_value(std::string_view text, std::uint32_t type = kRegSz);
[[nodiscard]] RawValue dword_value(std::uint32_t number);
[[nodiscard]] RawValue dword_big_endian_value(std::uint32_t number);
// The number of a four-byte DWORD value in its stored order (0 for another size).
[[nodiscard]] std::uint32_t dword_of(const RawValue& value);

// --- failures ---------------------------------------------------------------------

// Windows' codes for the failures the stores report.
inline constexpr int kFileNotFound = 2;
inline constexpr int kAccessDenied = 5;
inline constexpr int kInvalidData = 13;
inline constexpr int kBadPathname = 161;
inline constexpr int kBadFileType = 222;

// A failed registry call: whether the key or value was not there, the
// system's text, and Windows' code where one is known (0 when not).
struct KeyError {
    bool not_found = false;
    std::string text;
    int code = 0;
};
template <class T>
using KeyResult = std::expected<T, KeyError>;

// The error of a code as Windows words it: "The data is invalid. (os error 13)".
[[nodiscard]] KeyError system_error(int code);
// Whether the error is Windows' `code`.
[[nodiscard]] bool is_code(const KeyError& error, int code);

// --- keys and hives ---------------------------------------------------------------

enum class Access { read, read_and_set, set };

class Key {
public:
    virtual ~Key() = default;
    // The value; not_found when it does not exist.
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

// --- helpers over a hive ----------------------------------------------------------

// Creates or opens the key under HKEY_CURRENT_USER, non-volatile, to set
// values in it.
[[nodiscard]] KeyResult<OpenedKey> open_hkcu_key_for_write(Hive& hive, std::string_view path);

// One value: none when the key or the value does not exist.
[[nodiscard]] KeyResult<std::optional<RawValue>> read_value(Hive& hive, std::string_view path, std::string_view name);

// A DWORD setting: none when the key or the value does not exist; REG_DWORD
// or REG_DWORD_BIG_ENDIAN of four bytes give their number; another size is
// an invalid-data error (13), another type a bad-file-type error (222).
[[nodiscard]] KeyResult<std::optional<std::uint32_t>> read_dword(Hive& hive, std::string_view path,
                                                                 std::string_view name);

// A text value as read.
struct Absent {
    friend bool operator==(const Absent&, const Absent&) = default;
};
struct TextValue {
    std::string text;
    std::uint32_t type = kRegSz;  // kRegSz or kRegExpandSz
    friend bool operator==(const TextValue&, const TextValue&) = default;
};
struct Unreadable {
    std::string reason;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
using RegistryText = std::variant<Absent, TextValue, Unreadable>;

// One value as a text: absent, its REG_SZ or REG_EXPAND_SZ text, or
// unreadable ("type {}" for another type, "not readable: {}" for a failed read).
[[nodiscard]] RegistryText read_registry_text(Key& key, std::string_view name);
// For log fields: "-" when absent, "<reason>" when unreadable, else the text,
// a blank and its type in parentheses ("REG_SZ" or "REG_EXPAND_SZ").
[[nodiscard]] std::string autostart_value_text(const RegistryText& value);

// --- the hives --------------------------------------------------------------------

// The settings the desktop answers for when the user's store has none of its own.
struct DesktopAnswers {
    // color-scheme of org.gnome.desktop.interface; none when not known here.
    std::function<std::optional<std::string>()> color_scheme;
    // text-scaling-factor in percent; none when not known, an error when unreadable.
    std::function<base::Result<std::optional<std::uint32_t>>()> text_scale_percent;
};
// GSettings' answers.
[[nodiscard]] DesktopAnswers gsettings_answers();

// {config}/halvern-registry of the environment (the folder holding "HKCU"
// and "HKLM"), or why it has no place.
[[nodiscard]] base::Result<std::filesystem::path> store_root(const Environment& env = system_environment());
// The folder store of one hive, its keys under `folder` ({store root}/HKCU
// or /HKLM); `answers` serve the user's hive.
[[nodiscard]] std::unique_ptr<Hive> folder_hive(std::filesystem::path folder, DesktopAnswers answers = {});

// The user's hive on this machine, reading `env` at each call (key paths
// compare without regard to ASCII case, as the registry's do, for the
// autostart keys).
[[nodiscard]] std::unique_ptr<Hive> user_hive(const Environment& env = system_environment(),
                                              DesktopAnswers answers = gsettings_answers());
// The machine's hive: the folder store's HKLM.
[[nodiscard]] std::unique_ptr<Hive> machine_hive(const Environment& env = system_environment());
// The process's user hive, over the real environment with GSettings' answers.
[[nodiscard]] Hive& system_user_hive();

// Keys in memory, for tests. Paths are compared as given.
class SimHive final : public Hive {
public:
    KeyResult<std::unique_ptr<Key>> open(std::string_view path, Access access) override;
    KeyResult<OpenedKey> create(std::string_view path) override;

    // The keys that exist, each with its values by name.
    std::map<std::string, std::map<std::string, RawValue, std::less<>>, std::less<>> keys;
    // The next call of that kind on that key ("open", "create", "read",
    // "set", "remove" followed by a blank and the key's path, and for a
    // value's call optionally a blank and the value's name) fails with it.
    std::map<std::string, KeyError, std::less<>> fail_next;
    // Every call, in order, as "{kind} {path}" or "{kind} {path} {value}".
    std::vector<std::string> calls;

    // Sets a value, creating its key.
    void put(std::string_view path, std::string_view name, RawValue value);
    [[nodiscard]] std::optional<RawValue> value(std::string_view path, std::string_view name) const;

private:
    friend class SimKey;
    std::optional<KeyError> take_failure(const std::string& call);
};

}  // namespace halvern::platform::registry
