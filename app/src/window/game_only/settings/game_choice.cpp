#include "app/src/window/game_only/settings/game_choice.hpp"

#include <fmt/format.h>

#include "app/src/helper/game_helper/launch.hpp"
#include "app/src/helper/game_helper/refresh.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/settings_save.hpp"
#include "core/state/config/settings_writer.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::game_only {

namespace {

using core::agent::kAgentTarget;

bool same_bytes(const core::config::GameBinding& a, const core::config::GameBinding& b) {
    return a.exe_path == b.exe_path && a.window_class == b.window_class && a.display_name == b.display_name;
}

// The write's failure text, or none. The caller holds the settings lock.
std::optional<std::string> store_binding(core::agent::SharedGameAccess& game_access, GameHelperHandle& helper,
                                         const core::config::GameBinding& binding) {
    auto& settings = helper.config->settings;
    auto& c = settings.config;
    if (c.game && same_bytes(*c.game, binding)) {
        HLOG_DEBUG(kAgentTarget, "game-only setting unchanged", {"game_only", c.game_only},
                   {"for_guests", c.game_only_for_guests}, {"game", game_helper::game_name(binding)});
        return std::nullopt;
    }
    static constexpr std::string_view reason = "the owner bound a game";
    if (!c.game || !i18n::same_exe_path(c.game->exe_path, binding.exe_path)) {
        // A launcher never outlives its game.
        if (c.game_launch_exe) {
            HLOG_INFO(kAgentTarget, "the launch exe chosen for the last game is forgotten: another game",
                      {"launch", *c.game_launch_exe});
            c.game_launch_exe.reset();
        }
        if (c.game_launch_learned) {
            HLOG_INFO(kAgentTarget, "the launch exe learned for the last game is forgotten: another game",
                      {"learned", *c.game_launch_learned});
            c.game_launch_learned.reset();
        }
    }
    c.game = binding;
    HLOG_INFO(kAgentTarget, fmt::format("game-only setting changed: {}", reason), {"game_only", c.game_only},
              {"for_guests", c.game_only_for_guests}, {"game", game_helper::game_name(binding)}, {"exe", binding.exe_path},
              {"class", binding.window_class});
    core::agent::GameOnlyPolicy policy{c.game, c.game_only, c.game_only_for_guests};
    {
        std::lock_guard access(game_access.mutex);
        game_access.policy = policy;
    }
    if (helper.session_driver) helper.session_driver->game_settings_changed(policy, reason);
    if (!settings.path) return std::nullopt;
    auto written = core::config::write_config(c, *settings.path);
    if (written) return std::nullopt;
    auto error = written.error().display();
    HLOG_WARN(kAgentTarget, fmt::format("game-only setting not saved to config.json: {}", error));
    return error;
}

void switch_game_only(core::agent::SharedGameAccess& game_access, GameHelperHandle& helper, bool enabled) {
    auto failed = core::agent::set_game_only_policy(*helper.config, game_access, helper.session_driver, enabled,
                                                    core::Disk::system());
    if (failed) {
        HLOG_WARN(kSystemTarget, fmt::format("game-only switch not saved: {}", *failed), {"enabled", enabled});
    }
}

}  // namespace

std::string_view origin_text(const std::optional<std::string>& from) {
    return from && *from == "home" ? "the main view" : "Settings";
}

core::config::GameBinding binding_from_choice(std::string_view exe_path, std::string_view window_class) {
    core::config::GameBinding binding;
    binding.exe_path = std::string(i18n::trim_unicode(exe_path));
    binding.window_class = std::string(i18n::trim_unicode(window_class));
    binding.display_name = std::string(i18n::exe_file_name(binding.exe_path));
    return binding;
}

GameOnlyView set_game_only(core::agent::SharedGameAccess& game_access, GameHelperHandle& helper, bool enabled,
                           const std::optional<std::string>& from) {
    HLOG_INFO(kSystemTarget, "game-only switched", {"enabled", enabled}, {"origin", origin_text(from)});
    switch_game_only(game_access, helper, enabled);
    game_helper::refresh_game_helper(helper, "game-only switched");
    return game_helper::game_only_view(helper);
}

std::expected<GameOnlyView, std::string> apply_game_choice(core::agent::SharedGameAccess& game_access, GameHelperHandle& helper,
                                                           const std::string& exe_path, const std::string& window_class,
                                                           std::optional<bool> enable,
                                                           const std::optional<std::string>& from) {
    auto origin = origin_text(from);
    auto binding = binding_from_choice(exe_path, window_class);
    std::optional<std::string> refusal;
    if (binding.exe_path.empty()) refusal = "the bound exe path is empty";
    else if (binding.window_class.empty()) refusal = "the bound window class is empty";
    if (refusal) {
        HLOG_DEBUG(kSystemTarget, fmt::format("game picker: choice refused ({})", *refusal), {"exe", exe_path},
                   {"class", window_class}, {"origin", origin});
        return std::unexpected(*refusal);
    }
    const bool turn_on = enable.value_or(false);
    HLOG_INFO(kSystemTarget, fmt::format("a game was chosen{}", turn_on ? "; game-only goes on with it" : ""),
              {"game", game_helper::game_name(binding)}, {"exe", binding.exe_path}, {"class", binding.window_class},
              {"origin", origin}, {"enable", turn_on});
    std::optional<std::string> not_saved;
    {
        std::lock_guard lock(helper.config->mutex);
        not_saved = store_binding(game_access, helper, binding);
    }
    if (not_saved) HLOG_WARN(kSystemTarget, fmt::format("chosen game not saved: {}", *not_saved));
    if (turn_on) switch_game_only(game_access, helper, true);
    game_helper::refresh_game_helper(helper, "a game was chosen");
    return game_helper::game_only_view(helper);
}

GameOnlyView set_game_only_for_guests(core::agent::SharedGameAccess& game_access, GameHelperHandle& helper, bool enabled) {
    bool game_only = false;
    {
        std::lock_guard lock(helper.config->mutex);
        game_only = helper.config->settings.config.game_only;
    }
    HLOG_INFO(kSystemTarget,
              fmt::format("«Только для гостей» switched{}", game_only ? "" : " (game-only is off: in force once it is on)"),
              {"enabled", enabled}, {"game_only", game_only});
    auto failed = core::agent::apply_game_only_for_guests(*helper.config, game_access, helper.session_driver,
                                                          enabled, core::Disk::system());
    if (failed) HLOG_WARN(kSystemTarget, fmt::format("«Только для гостей» switch not saved: {}", *failed), {"enabled", enabled});
    game_helper::refresh_game_helper(helper, "«Только для гостей» switched");
    return game_helper::game_only_view(helper);
}

}  // namespace halvern::app::game_only
