#include "app/src/helper/game_helper/launch.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/state/config/settings.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/files.hpp"

namespace halvern::app::game_helper {

namespace {

bool ends_with_exe(std::string_view text) {
    return text.size() >= 4 && i18n::ascii_lower(text.substr(text.size() - 4)) == ".exe";
}

}  // namespace

GameLaunch resolve_launch_exe(const core::config::Config& config) {
    GameLaunch launch;
    launch.helper_on = config.game_helper;
    if (!config.game) return launch;
    if (config.game_launch_exe) {
        launch.path = *config.game_launch_exe;
        launch.source = LaunchSource::Chosen;
    } else if (config.game_launch_learned) {
        launch.path = *config.game_launch_learned;
        launch.source = LaunchSource::Learned;
    } else {
        std::string exe(i18n::trim_unicode(config.game->exe_path));
        if (ends_with_exe(exe)) {
            launch.path = exe;
            launch.source = LaunchSource::Guessed;
        } else {
            auto beside = std::filesystem::path(exe).replace_extension("exe");
            // A regular file there, or one a link there names.
            auto st = platform::real_files().status(beside);
            if (!exe.empty() && st && st->is_regular) {
                launch.path = beside.string();
                launch.source = LaunchSource::Guessed;
            }
        }
    }
    return launch;
}

std::string describe_game_launch(const GameLaunch& launch) {
    if (!launch.path || !launch.source) return "-";
    std::string_view words;
    switch (*launch.source) {
        case LaunchSource::Chosen: words = "chosen by the owner"; break;
        case LaunchSource::Learned: words = "learned from the game's parent process"; break;
        case LaunchSource::Guessed: words = "guessed beside the game's exe"; break;
    }
    return fmt::format("{} ({})", *launch.path, words);
}

std::vector<std::string> folder_chain(std::string_view path) {
    std::string text = i18n::normal_exe_path(path);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\\', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (!pieces.empty()) pieces.pop_back();
    return pieces;
}


std::optional<std::string> outdated_reasons(const InstallSnapshot& snapshot) {
    if (!snapshot.record) return std::nullopt;
    const auto& r = *snapshot.record;
    std::vector<std::string> reasons;
    std::uint32_t revision = r.helper_revision.value_or(0);
    if (revision != kCarriedRevision) {
        reasons.push_back(fmt::format("its helper is of revision {}{} (exe {}), this app carries revision {}", revision,
                                      r.helper_revision ? "" : " (a setup from before revisions)", r.helper_sha256,
                                      kCarriedRevision));
    }
    if (!r.task_priority) {
        reasons.push_back(fmt::format("its task registered by an older setup that set no priority, at Task Scheduler's "
                                      "default priority 7 (below normal; this build registers {}, normal)",
                                      kTaskPriority));
    } else if (*r.task_priority != kTaskPriority) {
        reasons.push_back(fmt::format("its task registered at priority {} (this build registers {}, normal)",
                                      static_cast<unsigned>(*r.task_priority), kTaskPriority));
    }
    if (reasons.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(reasons, "; "));
}

}  // namespace halvern::app::game_helper
