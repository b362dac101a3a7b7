#pragma once
// The files in the helper's install folder that the agent and the helper
// share: `record.json`, written by the elevated set-up, and `state.json`,
// written by the helper. Both are pretty JSON objects written whole by
// `platform::replace_record` (a temporary of the write's own beside them,
// moved over the old one), so a reader sees one whole file or the other.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/random.hpp"

namespace halvern::platform {
class FileSystem;
}

namespace halvern::game_helper {

// The format both files are written and read in.
inline constexpr std::uint32_t kRecordFormat = 1;
inline constexpr std::uint32_t kStateFormat = 1;
// Neither file is read past this many bytes: both are a few hundred.
inline constexpr std::size_t kRecordFileCap = 65'536;
// The Allow event's name in the user's runtime folder: the agent sets it
// while a game-only session is live, the helper reads it every pass.
inline constexpr std::string_view kAllowEventName = "Halvern.GameHelper.Allow";

enum class RunLevel { Highest, Lua };
enum class HelperState { Idle, Waiting, Launching, Running, GaveUp, NeedsSetup };

// "highest", "lua".
[[nodiscard]] std::string_view run_level_text(RunLevel level);
// "idle", "waiting", "launching", "running", "gave_up", "needs_setup".
[[nodiscard]] std::string_view helper_state_text(HelperState state);

struct Record {
    std::uint32_t format = kRecordFormat;
    std::string helper_sha256;
    std::string sid;
    std::string launch_exe;
    std::string window_exe;
    std::string window_class;
    RunLevel run_level = RunLevel::Lua;
    std::string run_level_why;
    std::uint64_t written_ms = 0;
    std::optional<std::uint8_t> task_priority;
    std::optional<std::uint32_t> helper_revision;

    bool operator==(const Record&) const = default;
};

struct StateFile {
    std::uint32_t format = kStateFormat;
    HelperState state = HelperState::Idle;
    std::string reason;
    std::uint64_t since_ms = 0;
    std::uint64_t updated_ms = 0;
    std::uint32_t pid = 0;
    bool elevated = false;
    std::uint32_t launches = 0;
    std::uint32_t failed_starts = 0;
    std::uint32_t focus_set_foreground = 0;
    std::uint32_t focus_uia = 0;
    std::uint32_t focus_refused = 0;
    bool launch_pending = false;
    std::optional<std::uint64_t> failed_launch_since_ms;

    bool operator==(const StateFile&) const = default;
};

// `record.json` in `folder`: the record, none when the file does not exist,
// or why it cannot be used ("record.json not read: {}",
// "record.json unreadable: {}", "record.json has format {}, this build reads
// {}", or the text of `check_record`).
[[nodiscard]] std::expected<std::optional<Record>, std::string> read_record(const std::filesystem::path& folder);
// A `state.json`: the state, none when the file does not exist, or the
// system's text, "state.json unreadable: {}", "state.json has format {}".
[[nodiscard]] std::expected<std::optional<StateFile>, std::string> read_state_file(const std::filesystem::path& path);

// The texts as read from bytes (the same rules as the readers above).
[[nodiscard]] std::expected<Record, std::string> parse_record(std::string_view bytes);
[[nodiscard]] std::expected<StateFile, std::string> parse_state_file(std::string_view bytes);

// The pretty forms with every member, in the order of the definitions.
[[nodiscard]] std::string serialize_record(const Record& record);
[[nodiscard]] std::string serialize_state_file(const StateFile& state);

// Each replaces its file whole; the record passes `check_record` first, is
// readable by all (0644: the helper reads it without rights of its own)
// and is written only into a folder that is not a link. The error is a
// text.
[[nodiscard]] std::expected<void, std::string> write_record(const std::filesystem::path& folder, const Record& record);
[[nodiscard]] std::expected<void, std::string> write_state_file(const std::filesystem::path& folder,
                                                                const StateFile& state);
// The same through `files`, its temporary's name drawn from `random`.
[[nodiscard]] std::expected<void, std::string> write_state_file(platform::FileSystem& files,
                                                                const std::filesystem::path& folder,
                                                                const StateFile& state,
                                                                base::RandomSource& random = base::system_random());

}  // namespace halvern::game_helper
