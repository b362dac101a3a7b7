#include "app/src/helper/game_helper/launch_choice.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "app/src/helper/game_helper/refresh.hpp"
#include "app/src/helper/game_helper/switch.hpp"
#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/settings_writer.hpp"
#include "game-helper/record/checks.hpp"
#include "platform/files.hpp"

namespace halvern::app::game_helper {

namespace {

// The folder holding the file, in the path's own form; none without a separator.
std::optional<std::string> parent_folder(const std::string& path) {
    auto cut = path.find_last_of("\\/");
    if (cut == std::string::npos) return std::nullopt;
    std::string parent = path.substr(0, cut);
    // "C:\game.exe" lies in "C:\", "/game.exe" in "/".
    if (parent.empty() || parent.back() == ':') parent += path[cut];
    return parent;
}

// Looked at, never opened: a FIFO or a device answers without being waited
// on. A link counts when it leads to a regular file, as the launch follows
// it (one that leads nowhere does not).
bool is_existing_file(const std::string& path) {
    auto st = platform::real_files().status(path);
    return st && st->exists && !st->is_directory && (!st->is_symlink || st->is_regular);
}

}  // namespace

platform::LaunchExeDialogRequest launch_exe_request(std::optional<std::uint64_t> owner, const std::string& game_exe,
                                                    i18n::Locale locale) {
    platform::LaunchExeDialogRequest request;
    request.owner = owner;
    request.title = std::string(i18n::native_text_table(i18n::NativeTextId::DialogGameLaunchTitle, locale));
    request.filter_name = std::string(i18n::native_text_table(i18n::NativeTextId::DialogGameLaunchFilter, locale));
    request.start_folder = parent_folder(game_exe);
    return request;
}

platform::DialogOutcome pick_launch_exe_file(platform::FileDialog& dialog, const platform::LaunchExeDialogRequest& request) {
    std::optional<platform::DialogOutcome> outcome;
    std::thread thread;
    try {
        thread = base::spawn_thread(kFileDialogThread, [&] { outcome = dialog.pick(request); });
    } catch (const std::system_error& e) {
        return platform::DialogFailed{fmt::format("the dialog's thread did not start: {}", e.what())};
    }
    thread.join();
    if (!outcome) return platform::DialogFailed{"the dialog's thread panicked"};
    return std::move(*outcome);
}

void save_launch_exe(core::agent::SharedSettings& shared, std::optional<std::string> value) {
    std::lock_guard lock(shared.mutex);
    shared.settings.config.game_launch_exe = std::move(value);
    if (!shared.settings.path) return;
    if (auto written = core::config::write_config(shared.settings.config, *shared.settings.path); !written) {
        HLOG_WARN(kTarget, fmt::format("game helper: {} not saved to config.json: {}", "the launch exe",
                                       written.error().display()));
    }
}

std::expected<GameOnlyView, std::string> choose_launch_exe(std::optional<std::uintptr_t> owner, GameHelperHandle& handle,
                                                           i18n::Locale locale, platform::FileDialog& dialog) {
    const bool before = helper_switch_on(handle);
    std::expected<void, std::string> outcome;
    {
        std::lock_guard change(handle.installation_change_lock);
        std::optional<core::config::GameBinding> game;
        std::optional<std::string> previous;
        bool helper_on = false;
        {
            std::lock_guard lock(handle.config->mutex);
            const auto& c = handle.config->settings.config;
            game = c.game;
            previous = c.game_launch_exe;
            helper_on = c.game_helper;
        }
        outcome = [&]() -> std::expected<void, std::string> {
            if (!game) {
                HLOG_WARN(kTarget, "game helper: no game, so no launch exe to choose");
                return std::unexpected(std::string("failed"));
            }
            auto request = launch_exe_request(owner, game->exe_path, locale);
            HLOG_INFO(kTarget, "game helper: the owner is choosing the launch exe",
                      {"start", request.start_folder.value_or("-")});
            auto picked = pick_launch_exe_file(dialog, request);
            if (auto* failed = std::get_if<platform::DialogFailed>(&picked)) {
                HLOG_WARN(kTarget, fmt::format("game helper: the file dialog failed: {}", failed->error));
                return std::unexpected(std::string("failed"));
            }
            if (std::holds_alternative<platform::DialogClosed>(picked)) {
                HLOG_INFO(kTarget, "game helper: the file dialog closed without a choice");
                return {};
            }
            const std::string path = std::get<platform::DialogChosen>(picked).path;
            if (auto refused = ::halvern::game_helper::check_launch_exe(path); !refused) {
                HLOG_WARN(kTarget, fmt::format("game helper: the chosen file is refused: {}", refused.error()),
                          {"picked", path});
                return std::unexpected(std::string("failed"));
            }
            if (!is_existing_file(path)) {
                HLOG_WARN(kTarget, "game helper: the chosen file is not there", {"picked", path});
                return std::unexpected(std::string("not_found"));
            }
            HLOG_INFO(kTarget, "game helper: launch exe chosen", {"picked", path},
                      {"previous", previous.value_or("- (default)")}, {"helper_on", helper_on});
            save_launch_exe(*handle.config, path);
            auto turned = turn_game_helper_on(handle, owner, HelperAsk::SwitchOn);
            bool set_up = turned && *turned == TurnedOn::Done;
            if (helper_on && !set_up) {
                HLOG_INFO(kTarget, "game helper: the setup for the new launch exe did not happen; the previous one is kept",
                          {"previous", previous.value_or("- (default)")});
                save_launch_exe(*handle.config, previous);
                refresh_game_helper(handle, "the launch exe kept");
            }
            if (!turned) return std::unexpected(turned.error());
            return {};
        }();
    }
    record_switch_change(handle, before);
    if (!outcome) return std::unexpected(outcome.error());
    return game_only_view(handle);
}

}  // namespace halvern::app::game_helper
