#include "app/src/helper/game_helper/buttons.hpp"

#include <fmt/format.h>

#include "app/src/helper/game_helper/installation.hpp"
#include "app/src/helper/game_helper/launch.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::game_helper {

namespace {

void log_press(HelperAsk ask, const InstallationView& judged, bool enabled) {
    const auto& record = judged.snapshot.record;
    std::string revision = "- (no record)";
    if (record) revision = record->helper_revision ? std::to_string(*record->helper_revision) : std::string("none (0)");
    HLOG_INFO(kTarget, fmt::format("game helper: the owner pressed {}", helper_ask_text(ask)), {"enabled", enabled},
              {"installed_revision", revision}, {"carried_revision", std::uint64_t{kCarriedRevision}},
              {"installed_exe", record ? record->helper_sha256 : std::string("- (no record)")},
              {"carried_exe", carried_helper_sha256()},
              {"installed_launch", record ? record->launch_exe : std::string("-")}, {"outdated", judged.outdated},
              {"mismatch", mismatch_text(judged.verdict)}, {"launch", describe_game_launch(judged.launch)},
              {"found", judged.offered_launch.value_or("-")});
}

}  // namespace

std::expected<GameOnlyView, std::string> press_helper_button(std::optional<std::uintptr_t> owner,
                                                             GameHelperHandle& handle, HelperAsk ask) {
    TurnOnResult result;
    {
        std::lock_guard change(handle.installation_change_lock);
        std::optional<rec::HelperState> state;
        if (auto seen = handle.helper_state.copy()) state = seen->state;
        auto snapshot = handle.install.copy();
        InstallationView judged;
        bool enabled = false;
        {
            std::lock_guard lock(handle.config->mutex);
            judged = judge_installation(std::move(snapshot), handle.config->settings.config, state);
            enabled = handle.config->settings.config.game_helper;
        }
        log_press(ask, judged, enabled);
        result = turn_game_helper_on(handle, owner, ask);
    }
    if (!result) return std::unexpected(result.error());
    return game_only_view(handle);
}

}  // namespace halvern::app::game_helper
