#include "app/src/helper/game_helper/launcher.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/src/helper/game_helper/launch.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/settings_writer.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/process.hpp"

namespace halvern::app::game_helper {

namespace {

// Clients that start games by their id: a game they started says nothing
// of its own launcher.
constexpr std::string_view kPlatformClients[] = {
    "upc.exe",           "steam.exe",          "origin.exe",
    "eadesktop.exe",     "battle.net.exe",     "galaxyclient.exe",
    "ubisoftconnect.exe", "epicgameslauncher.exe", "riotclientservices.exe",
};

// The parent's path when it is the game's launcher, else why it is not.
std::expected<std::string, std::string> judge_parent(platform::ProcessTable& processes, std::uint32_t parent_pid,
                                                     const platform::ProcessIdentity& game, const std::string& game_path) {
    auto refuse = [](std::string why) { return std::unexpected(std::move(why)); };
    auto parent = processes.identity(parent_pid);
    if (!parent) return refuse(fmt::format("its parent not read ({}): exited, or not readable", parent.error()));
    const std::string path = i18n::utf8_lossy(parent->image_path);
    if (!parent->running) return refuse(fmt::format("its parent ({}) has exited", path));
    // The system counts starts in 10 ms ticks: a parent started in the
    // game's own tick has the game's time and still counts as earlier.
    if (parent->started > game.started) {
        return refuse(fmt::format("its parent's id belongs to a process started after the game ({}): the parent has exited", path));
    }
    if (path.empty() || !i18n::ascii_lower(path).ends_with(".exe")) return refuse(fmt::format("its parent is not an .exe ({})", path));
    if (same_exe_path(path, game_path)) return refuse("its parent is the game's own exe");
    std::string name = i18n::ascii_lower(i18n::exe_file_name(path));
    if (name.starts_with("halvern")) return refuse(fmt::format("its parent is Halvern's own ({})", path));
    if (std::ranges::find(kPlatformClients, name) != std::end(kPlatformClients)) {
        return refuse(fmt::format("its parent is a game platform's client ({}): it starts games by their id, not by itself", path));
    }
    auto parent_folders = folder_chain(path);
    auto game_folders = folder_chain(game_path);
    bool inside = parent_folders.size() >= 2 && parent_folders.size() <= game_folders.size() &&
                  std::equal(parent_folders.begin(), parent_folders.end(), game_folders.begin());
    if (!inside) return refuse(fmt::format("its parent is outside the game's folder and those above it ({})", path));
    return path;
}

void save_launcher(GameHelperHandle& handle, const std::string& game_path, const std::string& launcher,
                   std::uint32_t game_pid, std::uint32_t parent_pid) {
    std::lock_guard lock(handle.config->mutex);
    auto& settings = handle.config->settings;
    auto& config = settings.config;
    if (!config.game || !same_exe_path(config.game->exe_path, game_path)) {
        HLOG_DEBUG(kTarget, "game helper: the game changed meanwhile; the launcher found for the last one is not kept",
                   {"launcher", launcher});
        return;
    }
    if (config.game_launch_learned && same_exe_path(*config.game_launch_learned, launcher)) {
        HLOG_DEBUG(kTarget, "game helper: the game started by its launcher again, as learned", {"launcher", launcher},
                   {"game_pid", game_pid}, {"parent_pid", parent_pid});
        return;
    }
    std::string was = config.game_launch_learned.value_or("-");
    config.game_launch_learned = launcher;
    HLOG_INFO(kTarget,
              fmt::format("game helper: the game's launcher learned from its parent process{}",
                          config.game_launch_exe ? "; the owner's choice still goes first" : ""),
              {"learned", launcher}, {"was", std::move(was)}, {"chosen", config.game_launch_exe.value_or("- (none)")},
              {"helper_on", config.game_helper}, {"game_pid", game_pid}, {"parent_pid", parent_pid});
    if (settings.path) {
        if (auto written = core::config::write_config(config, *settings.path); !written) {
            HLOG_WARN(kTarget, fmt::format("game helper: the learned launcher not saved to config.json: {}",
                                           written.error().display()));
        }
    }
}

}  // namespace

void learn_launcher(GameHelperHandle& handle, LauncherWatch& watch) {
    if (!handle.config || !handle.processes) return;
    std::optional<std::string> game;
    {
        std::lock_guard lock(handle.config->mutex);
        if (const auto& bound = handle.config->settings.config.game) game = bound->exe_path;
    }
    if (!game) {
        if (watch.watched_game) {
            watch.watched_game.reset();
            watch.judged_pids.clear();
            HLOG_DEBUG(kTarget, "game helper: no game chosen; no launcher to learn");
        }
        return;
    }
    if (game != watch.watched_game) {
        HLOG_DEBUG(kTarget, "game helper: watching the game's processes to learn its launcher", {"game", *game});
        watch.watched_game = game;
        watch.judged_pids.clear();
    }
    auto& processes = *handle.processes;
    if (std::holds_alternative<std::monostate>(watch.own_session)) {
        auto session = processes.own_session();
        if (session) watch.own_session = *session;
        else watch.own_session = session.error();
    }
    if (const auto* error = std::get_if<std::string>(&watch.own_session)) {
        if (watch.last_list_error != *error) {
            HLOG_WARN(kTarget, fmt::format("game helper: this app's Windows session not read ({}); the game's launcher is "
                                           "not learned in this run",
                                           *error));
            watch.last_list_error = *error;
        }
        return;
    }
    const std::uint32_t own_session = std::get<std::uint32_t>(watch.own_session);

    auto list = processes.list();
    if (!list) {
        if (watch.last_list_error != list.error()) {
            HLOG_WARN(kTarget,
                      fmt::format("game helper: the process list not read ({}); no launcher is learned meanwhile", list.error()));
            watch.last_list_error = list.error();
        }
        return;
    }
    if (watch.last_list_error) {
        watch.last_list_error.reset();
        HLOG_DEBUG(kTarget, "game helper: the process list is read again");
    }

    std::string game_name = i18n::unicode_lower(i18n::exe_file_name(*game));
    std::erase_if(watch.judged_pids, [&](std::uint32_t pid) {
        return std::ranges::none_of(*list, [pid](const platform::ProcessEntry& e) { return e.pid == pid; });
    });
    for (const auto& entry : *list) {
        if (i18n::unicode_lower(i18n::utf8_lossy(entry.name)) != game_name) continue;
        if (std::ranges::find(watch.judged_pids, entry.pid) != watch.judged_pids.end()) continue;
        watch.judged_pids.push_back(entry.pid);
        auto facts = processes.identity(entry.pid);
        if (!facts) {
            HLOG_DEBUG(kTarget,
                       fmt::format("game helper: a process named like the game's not read ({}); its parent is not looked at",
                                   facts.error()),
                       {"pid", entry.pid});
            continue;
        }
        facts->image_path = i18n::utf8_lossy(facts->image_path);
        if (facts->session_id != own_session || !same_exe_path(facts->image_path, *game)) {
            HLOG_DEBUG(kTarget,
                       "game helper: a process named like the game's is not it (another folder or Windows session); its "
                       "parent is not looked at",
                       {"pid", entry.pid}, {"path", facts->image_path}, {"session", facts->session_id});
            continue;
        }
        auto launcher = judge_parent(processes, entry.parent_pid, *facts, *game);
        if (!launcher) {
            HLOG_DEBUG(kTarget, fmt::format("game helper: the game's launcher not learned from its parent: {}", launcher.error()),
                       {"game_pid", entry.pid}, {"parent_pid", entry.parent_pid});
            continue;
        }
        save_launcher(handle, *game, *launcher, entry.pid, entry.parent_pid);
    }
}

}  // namespace halvern::app::game_helper
