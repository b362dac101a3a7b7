#pragma once
// `check.json`: the last successful update check, so that the next start
// can show "up to date" before its own check. Only the update loop writes
// it, one check at a time; the set-up reads it once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/src/updater/state/updates_file.hpp"

namespace halvern::app::updater {

inline constexpr const char* kCheckFile = "check.json";

struct LastCheck {
    std::uint64_t at_ms = 0;
    std::string version;
    std::optional<std::string> latest;
    bool up_to_date = false;
    friend bool operator==(const LastCheck&, const LastCheck&) = default;
};

// The debug form of log fields: "LastCheck { at_ms: 1, version: \"1.0.0\",
// latest: None, up_to_date: true }"; a possibly absent one "None" or
// "Some(…)".
[[nodiscard]] std::string last_check_text(const LastCheck& last);
[[nodiscard]] std::string last_check_text(const std::optional<LastCheck>& last);

// None for a missing file; else the record or "read {}: {}" / "parse {}: {}".
[[nodiscard]] std::expected<std::optional<LastCheck>, std::string> read_last_check(const fs::path& dir,
                                                                                  UpdatesIo io = {});
[[nodiscard]] std::expected<void, std::string> write_last_check(const fs::path& dir, const LastCheck& last,
                                                                UpdatesIo io = {});

}  // namespace halvern::app::updater
