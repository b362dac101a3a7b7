#pragma once
// The launch exe in force, path comparison, and the installed helper's age.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/helper/game_helper/handle.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::config {
struct Config;
}

namespace halvern::app::game_helper {

// This build's helper revision and the priority it registers its task with.
inline constexpr std::uint32_t kCarriedRevision = 2;
inline constexpr std::uint32_t kTaskPriority = 5;

enum class LaunchSource { Chosen, Learned, Guessed };

struct GameLaunch {
    std::optional<std::string> path;
    bool helper_on = false;
    std::optional<LaunchSource> source;
};

// None without a bound game; the owner's choice; the learned launcher; the
// game's exe when it ends in ".exe", or the same path with the extension
// "exe" when such a plain file exists.
[[nodiscard]] GameLaunch resolve_launch_exe(const core::config::Config& config);
// "-", or "{path} ({source words})".
[[nodiscard]] std::string describe_game_launch(const GameLaunch& launch);

// Trimmed, "/" made "\", lower-cased by the full Unicode rules, then equal.
using i18n::same_exe_path;
// The folder names of a path, normalised as `same_exe_path` does; the file name dropped.
[[nodiscard]] std::vector<std::string> folder_chain(std::string_view path);

// Why the installed helper is older than this build's, joined with "; ";
// none when it is not (or there is no record).
[[nodiscard]] std::optional<std::string> outdated_reasons(const InstallSnapshot& snapshot);

// The SHA-256 of the helper this build carries (64 lower-case hex digits).
[[nodiscard]] std::string_view carried_helper_sha256();
// The helper program's bytes, as the build took them in.
[[nodiscard]] std::string_view carried_helper_bytes();

}  // namespace halvern::app::game_helper
