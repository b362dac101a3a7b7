#pragma once
// The autostart entry's value under the `Run` key and Task Manager's record
// of it: the command the entry must hold, reading both, writing the entry
// and removing either.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/owner/autostart/seams.hpp"
#include "platform/registry.hpp"

namespace halvern::app::autostart {

inline constexpr std::string_view kEntryName = "Halvern";
inline constexpr std::string_view kLegacyName = "Vantrel";
inline constexpr std::string_view kTarget = "halvern_app_lib::autostart";

// The command this exe's entry holds, or why there is none.
[[nodiscard]] std::expected<std::string, std::string> autostart_command_line(const ResolvedSeams& seams);

// Byte for byte, or after full Unicode lower-casing of both.
[[nodiscard]] bool same_command(std::string_view a, std::string_view b);

// A value read as a text: REG_SZ, REG_EXPAND_SZ (not expanded) or
// REG_MULTI_SZ (its inner NULs as line feeds); another type is an error,
// not an absence.
[[nodiscard]] platform::registry::KeyResult<std::string> read_text_value(platform::registry::Key& key,
                                                                         std::string_view name);

struct EntryAbsent {};
struct EntryCommand {
    std::string text;
};
struct EntryUnreadable {
    std::string why;
};
using EntryState = std::variant<EntryAbsent, EntryCommand, EntryUnreadable>;
// "Absent", "Command(\"…\")", "Unreadable(\"…\")".
[[nodiscard]] std::string entry_debug(const EntryState& entry);

[[nodiscard]] EntryState read_entry(platform::registry::Hive& hive);

// Task Manager's record: none when its key or value is missing.
[[nodiscard]] platform::registry::KeyResult<std::optional<platform::registry::RawValue>> read_startup_record(
    platform::registry::Hive& hive, std::string_view name = kEntryName);

enum class Approval { no_record, enabled, disabled, unreadable };
[[nodiscard]] std::string_view approval_name(Approval approval);
// A REG_BINARY of at least 4 bytes: bit 0 of the first says disabled;
// anything else is unreadable.
[[nodiscard]] Approval approval_of(const platform::registry::RawValue& record);
// "03 00 00 00 …": two lowercase hex digits a byte.
[[nodiscard]] std::string hex_bytes(const std::vector<std::uint8_t>& bytes);

[[nodiscard]] platform::registry::KeyResult<void> write_autostart_entry(platform::registry::Hive& hive,
                                                                        std::string_view command);
// The removed entry's text, none when there was none, or the failure.
[[nodiscard]] platform::registry::KeyResult<std::optional<std::string>> remove_autostart_entry(
    platform::registry::Hive& hive);
// Logs its outcome; `why` goes into each line.
void remove_startup_record(platform::registry::Hive& hive, std::string_view why);

}  // namespace halvern::app::autostart
