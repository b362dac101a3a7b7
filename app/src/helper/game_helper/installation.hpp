#pragma once
// The installation judged against the settings and the helper's own word,
// and the short texts the logs use.

#include <optional>
#include <string>

#include "app/src/helper/game_helper/launch.hpp"
#include "app/src/helper/game_helper/normal_forms.hpp"

namespace halvern::app::game_helper {

enum class InstallVerdict { NotInstalled, GameDiffers, LaunchDiffers, NeedsSetup, Matches };

struct InstallationView {
    InstallSnapshot snapshot;
    GameLaunch launch;
    std::optional<std::string> offered_launch;  // a learned launch the record does not name yet
    bool outdated = false;
    InstallVerdict verdict = InstallVerdict::NotInstalled;
};

// The caller copied the snapshot and holds the settings lock (and `forms`'
// own, when it passes the forms kept from earlier judgements).
[[nodiscard]] InstallationView judge_installation(InstallSnapshot snapshot, const core::config::Config& config,
                                                  std::optional<rec::HelperState> helper_state,
                                                  NormalForms* forms = nullptr);

// "none", "the helper is not installed", …
[[nodiscard]] std::string_view mismatch_text(InstallVerdict verdict);
// "task not running", "task running", "no task", "task not read".
[[nodiscard]] std::string_view task_state_text(TaskState task);
// "{record part}; {task text}".
[[nodiscard]] std::string describe_installation(const InstallSnapshot& snapshot);

}  // namespace halvern::app::game_helper
