#pragma once
// The PC's settings in a report: a copy taken under the settings' lock at
// gathering time, and the "config.json" entry made from it at packing time:
// the file on disk first (at most 1 MiB), else the copy in memory; only the
// report's 15 members kept, the account folder in the game paths written
// as "<user>", the text through the secrets mask; with a summary of how it
// was made for report.json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace halvern::core::agent {
struct SharedSettings;
}

namespace halvern::app::diagnostics::package {

inline constexpr std::uint64_t kConfigReadLimit = 1'048'576;

struct ConfigForReport {
    std::string device_id;
    std::string server_url;
    std::optional<std::filesystem::path> config_path;
    base::json::Value config;  // null when it could not be serialised
};

struct ReportConfigEntry {
    std::string text;            // the masked, pretty settings
    base::json::Object summary;  // fields_left_out, source, user_folder_masked
};

[[nodiscard]] ConfigForReport config_for_report(core::agent::SharedSettings& settings);

[[nodiscard]] ReportConfigEntry config_json_for_report(const std::optional<std::filesystem::path>& config_path,
                                                       const base::json::Value& config);

struct MaskedText {
    std::string text;
    bool changed = false;
};
// Each path component after "\users\" (any case, either slash) or
// "/home/" becomes "<user>".
[[nodiscard]] MaskedText mask_account_folder(std::string_view text);

// An object with its members sorted by name (byte order), at every level.
[[nodiscard]] base::json::Value sorted_members(base::json::Value value);

}  // namespace halvern::app::diagnostics::package
