#pragma once
// The updater's records in the updates folder: `state.json` (the update in
// flight and the versions that failed, each with its strikes) and
// `check.json` (the last check). Both are written whole through the durable
// writer: the data on the disk before the rename, the folder after it, so a
// power cut never leaves an empty record behind and a failed version keeps
// its strikes. Every change of `state.json` runs under one process-wide
// lock, from its read to its write. All of it blocks: callers run it on the
// blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvern::app::updater {

namespace fs = std::filesystem;

inline constexpr const char* kStateFile = "state.json";
inline constexpr const char* kCheckFile = "check.json";

struct Attempt {
    std::string from;
    std::string to;
    std::string exe;
    std::string backup;
    std::string backup_sha256;
    std::string new_sha256;
    std::uint64_t started_at_ms = 0;
    friend bool operator==(const Attempt&, const Attempt&) = default;
};

struct Failure {
    std::uint32_t strikes = 0;
    std::uint64_t last_at_ms = 0;
    std::string reason;
    bool unverified = false;
    friend bool operator==(const Failure&, const Failure&) = default;
};

struct UpdateState {
    std::optional<Attempt> attempt;
    std::map<std::string, Failure> failures;  // keys in byte order
    friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// A missing file is the empty record; else the record or "read {}: {}" /
// "parse {}: {}".
[[nodiscard]] std::expected<UpdateState, std::string> read_update_state(const fs::path& dir);
[[nodiscard]] std::string serialize_update_state(const UpdateState& state);
[[nodiscard]] std::expected<void, std::string> write_update_state(const fs::path& dir, const UpdateState& state);

// The owner retries a version: its failure record removed (the file is
// written also when there was none).
[[nodiscard]] std::expected<void, std::string> forget_failed_version(const fs::path& dir, std::string_view version);
// An install of the version failed: one more strike, dated `now_ms`.
[[nodiscard]] std::expected<void, std::string> record_update_failure(const fs::path& dir, std::string_view version,
                                                                     std::string_view reason, std::uint64_t now_ms);

// The last check, `check.json`.
struct LastCheck {
    std::uint64_t at_ms = 0;
    std::string version;
    bool up_to_date = false;
    std::optional<std::string> latest;
    friend bool operator==(const LastCheck&, const LastCheck&) = default;
};
[[nodiscard]] std::string last_check_text(const LastCheck& last);  // the debug form of log fields
// None for a missing file; else the record or "read {}: {}" / "parse {}: {}".
[[nodiscard]] std::expected<std::optional<LastCheck>, std::string> read_last_check(const fs::path& dir);
[[nodiscard]] std::expected<void, std::string> write_last_check(const fs::path& dir, const LastCheck& last);

// Unix milliseconds now; 0 before 1970.
[[nodiscard]] std::uint64_t wall_ms_now();

}  // namespace halvern::app::updater
