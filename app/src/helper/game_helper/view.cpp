#include "app/src/helper/game_helper/view.hpp"

#include "app/src/helper/game_helper/installation.hpp"
#include "base/json/writer.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::game_helper {

namespace {

std::optional<std::string> mismatch_code(InstallVerdict verdict) {
    switch (verdict) {
        case InstallVerdict::NotInstalled: return "not_installed";
        case InstallVerdict::GameDiffers: return "game";
        case InstallVerdict::LaunchDiffers: return "launch";
        case InstallVerdict::NeedsSetup: return "needs_setup";
        case InstallVerdict::Matches: return std::nullopt;
    }
    return std::nullopt;
}

void optional_text(base::json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
    if (text) w.member(key, *text);
    else w.key(key).null();
}

}  // namespace

std::string game_name(const core::config::GameBinding& game) {
    if (i18n::trim_unicode(game.display_name).empty()) return std::string(i18n::exe_file_name(game.exe_path));
    return game.display_name;
}

GameOnlyView game_only_view(GameHelperHandle& handle) {
    GameOnlyView view;
    std::optional<core::config::GameBinding> game;
    {
        std::lock_guard lock(handle.config->mutex);
        view.enabled = handle.config->settings.config.game_only;
        game = handle.config->settings.config.game;
    }
    {
        std::lock_guard lock(handle.config->mutex);
        view.for_guests = handle.config->settings.config.game_only_for_guests;
    }
    if (game) view.game = GameOnlyView::Game{game->exe_path, game_name(*game), game->window_class};
    auto state = handle.helper_state.copy();
    auto snapshot = handle.install.copy();
    InstallationView judged;
    {
        std::lock_guard lock(handle.config->mutex);
        const auto& config = handle.config->settings.config;
        judged = judge_installation(snapshot, config, state ? std::optional(state->state) : std::nullopt);
        view.helper.enabled = config.game_helper;
    }
    auto& h = view.helper;
    h.launch_exe = judged.launch.path;
    if (h.launch_exe) h.launch_name = std::string(i18n::exe_file_name(*h.launch_exe));
    h.installed = snapshot.record.has_value() && snapshot.task != TaskState::NoTask;
    h.mismatch = mismatch_code(judged.verdict);
    h.outdated = judged.outdated;
    h.found_launch = judged.offered_launch;
    if (state) {
        h.state = std::string(rec::helper_state_text(state->state));
        h.failed_launch = state->failed_launch_since_ms.has_value() || state->state == rec::HelperState::GaveUp;
    }
    return view;
}

std::string game_only_view_json(const GameOnlyView& view) {
    base::json::Writer w(base::json::Style::Compact);
    w.begin_object();
    w.member("enabled", view.enabled);
    w.member("for_guests", view.for_guests);
    if (view.game) {
        w.key("game").begin_object();
        w.member("exe_path", view.game->exe_path);
        w.member("exe_name", view.game->exe_name);
        w.member("window_class", view.game->window_class);
        w.end_object();
    } else {
        w.key("game").null();
    }
    const auto& h = view.helper;
    w.key("helper").begin_object();
    w.member("enabled", h.enabled);
    optional_text(w, "launch_exe", h.launch_exe);
    optional_text(w, "launch_name", h.launch_name);
    w.member("installed", h.installed);
    optional_text(w, "mismatch", h.mismatch);
    w.member("outdated", h.outdated);
    optional_text(w, "found_launch", h.found_launch);
    optional_text(w, "state", h.state);
    w.member("failed_launch", h.failed_launch);
    w.end_object();
    w.end_object();
    return w.take();
}

}  // namespace halvern::app::game_helper
