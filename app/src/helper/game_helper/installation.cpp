#include "app/src/helper/game_helper/installation.hpp"

#include <fmt/format.h>

#include "core/state/config/settings.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::game_helper {

InstallationView judge_installation(InstallSnapshot snapshot, const core::config::Config& config,
                                    std::optional<rec::HelperState> helper_state, NormalForms* forms) {
    auto same_path = [forms](std::string_view a, std::string_view b) {
        return forms ? forms->same_exe_path(a, b) : same_exe_path(a, b);
    };
    auto same_class = [forms](std::string_view a, std::string_view b) {
        return forms ? forms->same_window_class(a, b) : i18n::same_window_class(a, b);
    };
    InstallationView view;
    view.launch = resolve_launch_exe(config);
    view.outdated = outdated_reasons(snapshot).has_value();
    view.snapshot = std::move(snapshot);
    const auto& record = view.snapshot.record;
    auto verdict = [&]() {
        if (!record || view.snapshot.task == TaskState::NoTask) return InstallVerdict::NotInstalled;
        if (!config.game) return InstallVerdict::GameDiffers;
        if (!same_path(record->window_exe, config.game->exe_path)) return InstallVerdict::GameDiffers;
        if (!same_class(record->window_class, config.game->window_class)) return InstallVerdict::GameDiffers;
        if (!view.launch.path) return InstallVerdict::LaunchDiffers;
        bool learned_on = view.launch.source == LaunchSource::Learned && view.launch.helper_on;
        bool same_launch = same_path(record->launch_exe, *view.launch.path);
        if (!same_launch && !learned_on) return InstallVerdict::LaunchDiffers;
        if (helper_state == rec::HelperState::NeedsSetup) return InstallVerdict::NeedsSetup;
        if (learned_on && !same_launch) view.offered_launch = *view.launch.path;
        return InstallVerdict::Matches;
    };
    view.verdict = verdict();
    return view;
}

std::string_view mismatch_text(InstallVerdict verdict) {
    switch (verdict) {
        case InstallVerdict::Matches: return "none";
        case InstallVerdict::NotInstalled: return "the helper is not installed";
        case InstallVerdict::GameDiffers: return "it is installed for another game window";
        case InstallVerdict::LaunchDiffers: return "it is installed with another launch exe";
        case InstallVerdict::NeedsSetup: return "the helper asks for the setup again";
    }
    return "none";
}

std::string_view task_state_text(TaskState task) {
    switch (task) {
        case TaskState::NotRunning: return "task not running";
        case TaskState::Running: return "task running";
        case TaskState::NoTask: return "no task";
        case TaskState::NotRead: return "task not read";
    }
    return "task not read";
}

std::string describe_installation(const InstallSnapshot& snapshot) {
    std::string record_part;
    if (snapshot.record) {
        const auto& r = *snapshot.record;
        record_part = fmt::format("record: launch {}, game window {} class {}, run level {}, helper revision {}, exe {}",
                                  r.launch_exe, r.window_exe, r.window_class, rec::run_level_text(r.run_level),
                                  r.helper_revision ? std::to_string(*r.helper_revision) : std::string("- (none: 0)"),
                                  r.helper_sha256);
    } else if (snapshot.record_error) {
        record_part = fmt::format("record unreadable ({})", *snapshot.record_error);
    } else {
        record_part = "no record";
    }
    return fmt::format("{}; {}", record_part, task_state_text(snapshot.task));
}

}  // namespace halvern::app::game_helper
