#pragma once
// `state.json`: the update in flight (`attempt`) and the versions that
// failed, each with its strikes. Every change takes `update_state_lock`
// from its read to its write and starts from what is on the disk; plain
// reads take no lock. All of it blocks: callers run it off the runtime's
// workers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/updater/state/updates_file.hpp"
#include "app/src/updater/version/semver.hpp"

namespace halvern::app::updater {

inline constexpr const char* kStateFile = "state.json";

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

// The debug forms of log fields: "Attempt { from: \"1.0.0\", … }", and
// "None" / "Some(Attempt { … })".
[[nodiscard]] std::string attempt_text(const Attempt& attempt);
[[nodiscard]] std::string attempt_text(const std::optional<Attempt>& attempt);

// Every read-change-write of state.json in this process holds it.
[[nodiscard]] std::mutex& update_state_lock();

// A missing file is the empty record; else the record or "read {}: {}" /
// "parse {}: {}".
[[nodiscard]] std::expected<UpdateState, std::string> read_update_state(const fs::path& dir, UpdatesIo io = {});
// The pretty form ("{}" when empty), or why a path member cannot be text.
[[nodiscard]] std::expected<std::string, std::string> serialize_update_state(const UpdateState& state);
[[nodiscard]] std::expected<void, std::string> write_update_state(const fs::path& dir, const UpdateState& state,
                                                                  UpdatesIo io = {});
// For a change, under the lock: a damaged file is warned about and taken
// as the empty record, which the change's write then replaces.
[[nodiscard]] UpdateState load_update_state(const fs::path& dir, UpdatesIo io = {});

// One more strike against `version`; its new count.
std::uint32_t record_strike(UpdateState& state, std::string_view version, std::string_view reason, bool unverified,
                            std::uint64_t now_ms);

// When a failed version may be offered again.
struct VersionRetry {
    enum class Kind { Now, At, Never };
    Kind kind = Kind::Now;
    std::uint64_t at_ms = 0;  // for `At`
    friend bool operator==(const VersionRetry&, const VersionRetry&) = default;
};
[[nodiscard]] std::string version_retry_text(const VersionRetry& retry);  // "Now", "At(123)", "Never"
[[nodiscard]] VersionRetry failed_version_retry(const UpdateState& state, std::string_view version,
                                                std::uint64_t now_ms);

// Removes every failure whose key is no version or one not newer than
// `up_to`; the removed keys in ascending order.
std::vector<std::string> prune_failures_up_to(UpdateState& state, const version::SemVer& up_to);

// The owner retries a version: its failure record removed (the file is
// written also when there was none).
[[nodiscard]] std::expected<void, std::string> forget_failed_version(const fs::path& dir, std::string_view version,
                                                                     UpdatesIo io = {});
// An install of the version failed: one more strike, verified, dated `now_ms`.
[[nodiscard]] std::expected<void, std::string> record_update_failure(const fs::path& dir, std::string_view version,
                                                                     std::string_view reason, std::uint64_t now_ms,
                                                                     UpdatesIo io = {});

}  // namespace halvern::app::updater
