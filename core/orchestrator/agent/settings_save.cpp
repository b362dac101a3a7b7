#include "core/orchestrator/agent/settings_save.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/state/agent_text/checks.hpp"
#include "core/state/config/settings_writer.hpp"

namespace halvern::core::agent {

namespace {

std::string game_text(const config::Config& c) { return c.game ? config::game_label(*c.game) : std::string("-"); }

struct GameFlag {
    bool config::Config::*field;
    agent_events::PcSettingKey key;
    std::string_view on;
    std::string_view off;
};

std::optional<std::string> set_game_flag(const GameFlag& flag, SharedSettings& shared, SharedGameAccess& game_access,
                                         SessionDriver* driver, bool enabled, const Disk& disk,
                                         agent_events::QueueSlot& events) {
    std::optional<std::string> error;
    {
        std::lock_guard lock(shared.mutex);
        config::Config& c = shared.settings.config;
        if (c.*flag.field == enabled) {
            HLOG_DEBUG(kAgentTarget, "game-only setting unchanged", {"game_only", c.game_only},
                       {"for_guests", c.game_only_for_guests}, {"game", game_text(c)});
            return std::nullopt;
        }
        c.*flag.field = enabled;
        std::string_view change = enabled ? flag.on : flag.off;
        HLOG_INFO(kAgentTarget, fmt::format("game-only setting changed: {}", change), {"game_only", c.game_only},
                  {"for_guests", c.game_only_for_guests}, {"game", game_text(c)},
                  {"exe", c.game ? c.game->exe_path : std::string("-")},
                  {"class", c.game ? c.game->window_class : std::string("-")});
        GameOnlyPolicy policy{c.game, c.game_only, c.game_only_for_guests};
        {
            std::lock_guard access(game_access.mutex);
            game_access.policy = policy;
        }
        if (driver) driver->game_settings_changed(policy, change);
        if (shared.settings.path) {
            if (auto written = config::write_config(c, *shared.settings.path, disk); !written) {
                error = written.error().display();
                HLOG_WARN(kAgentTarget, fmt::format("game-only setting not saved to config.json: {}", *error));
            }
        }
    }
    (void)agent_events::record_agent_event(agent_events::PcSettingChanged{flag.key, enabled},
                                           base::unix_ms_now(*disk.clock), events);
    return error;
}

}  // namespace

std::optional<std::string> set_game_only_policy(SharedSettings& settings, SharedGameAccess& game_access,
                                                SessionDriver* driver, bool enabled, const Disk& disk,
                                                agent_events::QueueSlot& events) {
    static const GameFlag flag{&config::Config::game_only, agent_events::PcSettingKey::GameOnly,
                               "the owner turned game-only on", "the owner turned game-only off"};
    return set_game_flag(flag, settings, game_access, driver, enabled, disk, events);
}

std::optional<std::string> apply_game_only_for_guests(SharedSettings& settings, SharedGameAccess& game_access,
                                                      SessionDriver* driver, bool enabled, const Disk& disk,
                                                      agent_events::QueueSlot& events) {
    static const GameFlag flag{&config::Config::game_only_for_guests, agent_events::PcSettingKey::GameOnlyForGuests,
                               "the owner turned «Только для гостей» on: game-only for guests only",
                               "the owner turned «Только для гостей» off: game-only for everyone"};
    return set_game_flag(flag, settings, game_access, driver, enabled, disk, events);
}

void save_pause_to_config(SharedSettings& shared, SharedStatus& status, std::mutex& pause_write, std::string_view why,
                          const Disk& disk) {
    std::lock_guard writing(pause_write);
    bool paused = false;
    {
        std::lock_guard lock(status.mutex);
        paused = status.status.paused;
    }
    std::lock_guard lock(shared.mutex);
    config::Config& c = shared.settings.config;
    if (c.paused == paused) {
        HLOG_DEBUG(kAgentTarget, "the pause in config.json is already so; not written again", {"paused", paused},
                   {"why", why});
        return;
    }
    c.paused = paused;
    const std::string_view saved = paused ? "it holds across a restart and an update" : "the next start accepts sessions";
    const std::string_view unsaved =
        paused ? "a restart or an update would end it" : "the next start would be paused again until «Возобновить»";
    const auto& path = shared.settings.path;
    const std::string path_text = path ? path->string() : std::string("-");
    auto result = config::overwrite_config_in_place(c, path, disk);
    if (!result) {
        HLOG_WARN(kAgentTarget,
                  fmt::format("the pause not saved to config.json: {}; in force for this run, but {}",
                              result.error().display(), unsaved),
                  {"paused", paused}, {"why", why}, {"path", path_text});
        return;
    }
    switch (*result) {
        case config::ConfigSave::Replaced:
            HLOG_DEBUG(kAgentTarget, fmt::format("the pause saved to config.json: {}", saved), {"paused", paused},
                       {"why", why}, {"path", path_text});
            break;
        case config::ConfigSave::InPlace:
            HLOG_DEBUG(kAgentTarget,
                       fmt::format("the pause saved to config.json, written over in place (see the warning): {}", saved),
                       {"paused", paused}, {"why", why}, {"path", path_text});
            break;
        case config::ConfigSave::NoFile:
            HLOG_WARN(kAgentTarget, fmt::format("the pause not saved: this config has no file; in force for this run, but {}",
                                           unsaved),
                      {"paused", paused}, {"why", why});
            break;
    }
}

void save_pause_in_background(Agent& agent, std::string_view why) {
    // Two locks and a write that may retry for about a second: off the
    // runtime's workers, on the blocking pool.
    auto job = [settings = agent.settings, status = agent.status, lock = agent.pause_write, disk = agent.disk,
                why = std::string(why)] { save_pause_to_config(*settings, *status, *lock, why, *disk); };
    if (agent.blocking && agent.blocking->submit(job)) return;
    job();
}

PauseKept keep_pause_for_next_start(SharedSettings& shared, SharedStatus& status, std::string_view why,
                                    const Disk& disk) {
    bool paused = false;
    {
        std::lock_guard lock(status.mutex);
        paused = status.status.paused;
    }
    if (!paused) {
        HLOG_DEBUG(kAgentTarget, "the pause: not paused; nothing to keep", {"why", why});
        return PauseKept::NotPaused;
    }
    std::lock_guard lock(shared.mutex);
    config::Config& c = shared.settings.config;
    c.paused = true;
    auto saved = config::overwrite_config_in_place(c, shared.settings.path, disk);
    if (saved && *saved != config::ConfigSave::NoFile) {
        HLOG_INFO(kAgentTarget, "the pause written to config.json: the next start is paused too", {"why", why});
        return PauseKept::Written;
    }
    const std::string error = saved ? std::string("this config has no file") : saved.error().display();
    HLOG_WARN(kAgentTarget,
              fmt::format("the pause NOT written to config.json ({}): the next start would not be paused unless told so",
                          error),
              {"why", why});
    return PauseKept::NotWritten;
}

}  // namespace halvern::core::agent
