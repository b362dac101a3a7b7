#include "app/src/helper/game_helper/switch.hpp"

#include <fmt/format.h>

#include "app/src/helper/game_helper/installation.hpp"
#include "app/src/helper/game_helper/launch.hpp"
#include "app/src/helper/game_helper/refresh.hpp"
#include "app/src/helper/game_helper/system/run_setup.hpp"
#include "app/src/helper/game_helper/task.hpp"
#include "app/src/helper/game_helper/view.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/settings_writer.hpp"
#include "core/state/records/agent_events/queue.hpp"
#include "i18n/native_texts.hpp"

namespace halvern::app::game_helper {

namespace {

namespace events = core::agent_events;

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string source_text(const GameLaunch& launch) { return describe_game_launch(launch); }

// The installation seen, judged against the settings now.
InstallationView judge_installation_now(GameHelperHandle& handle) {
    std::optional<rec::HelperState> state;
    if (auto seen = handle.helper_state.copy()) state = seen->state;
    auto snapshot = handle.install.copy();
    std::lock_guard lock(handle.config->mutex);
    return judge_installation(std::move(snapshot), handle.config->settings.config, state);
}

void save_switch(GameHelperHandle& handle, bool on) {
    std::lock_guard lock(handle.config->mutex);
    auto& settings = handle.config->settings;
    settings.config.game_helper = on;
    if (!settings.path) return;
    if (auto written = core::config::write_config(settings.config, *settings.path); !written) {
        HLOG_WARN(kTarget, fmt::format("game helper: {} not saved to config.json: {}; in force until exit", "the helper's switch",
                                       written.error().display()));
    }
}

TurnOnPlan make_plan(const InstallationView& view, HelperAsk ask, const std::string& launch) {
    if (view.verdict != InstallVerdict::Matches) {
        return {true, launch, fmt::format("{}: the helper as the settings want it", mismatch_text(view.verdict))};
    }
    const auto& record = view.snapshot.record;
    switch (ask) {
        case HelperAsk::SwitchOn: return {false, {}, "the installation already matches"};
        case HelperAsk::Update:
            if (record && view.outdated) {
                std::string found;
                if (view.offered_launch) {
                    found = fmt::format(", the learned one ({}) is not applied with it — Settings offers it after the update",
                                        *view.offered_launch);
                }
                return {true, record->launch_exe,
                        fmt::format("the owner asked for this build's helper (installed: {}); the launch exe its record "
                                    "names is kept{}",
                                    outdated_reasons(view.snapshot).value_or(""), found)};
            }
            return {false, {}, "the installed helper is of this build's revision already: nothing to update"};
        case HelperAsk::ApplyFound:
            if (view.offered_launch) {
                return {true, *view.offered_launch,
                        fmt::format("the owner applied the launcher learned from the game's parent process in place of {}",
                                    record ? record->launch_exe : std::string("- (no record)"))};
            }
            return {false, {},
                    "no learned launcher differs from the installed launch exe: nothing to apply (applied already, a file "
                    "chosen since, or the helper off)"};
    }
    return {false, {}, ""};
}

void check_after_setup(GameHelperHandle& handle, HelperAsk ask, const TurnOnPlan& plan) {
    auto view = judge_installation_now(handle);
    auto ask_text = std::string(helper_ask_text(ask));
    const auto& record = view.snapshot.record;
    if (view.verdict != InstallVerdict::Matches) {
        HLOG_WARN(kTarget, fmt::format("game helper: after the setup the installation still differs: {}", mismatch_text(view.verdict)),
                  {"ask", ask_text});
    } else if (!record || !same_exe_path(record->launch_exe, plan.launch)) {
        HLOG_WARN(kTarget, "game helper: after the setup the record names another launch exe than the one installed",
                  {"ask", ask_text}, {"installed", plan.launch},
                  {"record", record ? record->launch_exe : std::string("- (no record)")});
    } else if (view.outdated) {
        HLOG_WARN(kTarget,
                  fmt::format("game helper: after the setup the installation is still outdated: {}",
                              outdated_reasons(view.snapshot).value_or("")),
                  {"ask", ask_text}, {"carried_revision", std::uint64_t{kCarriedRevision}},
                  {"carried_exe", carried_helper_sha256()});
    } else if (view.offered_launch && ask == HelperAsk::Update) {
        HLOG_DEBUG(kTarget,
                   "game helper: updated to this build's helper with the installed launch exe, as asked; the learned "
                   "launcher is offered now («Найден другой файл запуска»)",
                   {"found", *view.offered_launch}, {"launch", plan.launch});
    } else if (view.offered_launch) {
        HLOG_WARN(kTarget, "game helper: after the setup the record still names another launch exe than the learned one",
                  {"ask", ask_text}, {"found", *view.offered_launch});
    } else {
        HLOG_DEBUG(kTarget, "game helper: after the setup the installation is the one asked for, this build's helper",
                   {"ask", ask_text}, {"launch", plan.launch});
    }
}

}  // namespace

bool helper_switch_on(GameHelperHandle& handle) {
    std::lock_guard lock(handle.config->mutex);
    return handle.config->settings.config.game_helper;
}

void record_switch_change(GameHelperHandle& handle, bool before) {
    bool after = helper_switch_on(handle);
    if (after == before) return;
    auto at = base::unix_ms_now(clock_of(handle));
    (void)events::record_agent_event(events::PcSettingChanged{events::PcSettingKey::GameHelper, after}, at);
}

std::string_view helper_ask_text(HelperAsk ask) {
    switch (ask) {
        case HelperAsk::SwitchOn: return "the switch on («Разрешить», or a launch exe chosen)";
        case HelperAsk::Update: return "«Обновить»: this build's helper, the installed launch exe kept";
        case HelperAsk::ApplyFound: return "«Заменить»: the learned launcher in place of the installed launch exe";
    }
    return "";
}

std::string render_plan(const TurnOnPlan& plan) {
    if (!plan.setup) return fmt::format("Ready({})", debug_quoted(plan.why));
    return fmt::format("Setup {{ launch: {}, why: {} }}", debug_quoted(plan.launch), debug_quoted(plan.why));
}

TurnOnResult turn_game_helper_on(GameHelperHandle& handle, std::optional<std::uintptr_t> owner_window, HelperAsk ask) {
    std::optional<core::config::GameBinding> game;
    std::string lang;
    GameLaunch launch;
    {
        std::lock_guard lock(handle.config->mutex);
        const auto& config = handle.config->settings.config;
        game = config.game;
        lang = config.lang;
        launch = resolve_launch_exe(config);
    }
    if (!game) {
        HLOG_WARN(kTarget, "game helper: not turned on: no game is chosen");
        return std::unexpected(std::string("failed"));
    }
    if (!launch.path) {
        HLOG_WARN(kTarget, "game helper: not turned on: no launch exe beside the game's, none chosen",
                  {"game", fmt::format("{} ({})", game->exe_path, game->window_class)});
        return std::unexpected(std::string("not_found"));
    }
    if (handle.sid_unknown) {
        HLOG_WARN(kTarget, fmt::format("game helper: not turned on: the owner's SID is not known ({})", handle.user_sid));
        return std::unexpected(std::string("failed"));
    }
    read_helper_task(handle, "before turning the helper on");
    auto view = judge_installation_now(handle);
    auto plan = make_plan(view, ask, *launch.path);
    auto ask_text = std::string(helper_ask_text(ask));
    const auto& record = view.snapshot.record;
    HLOG_DEBUG(kTarget, "game helper: turning on: the installation against the settings and what was asked", {"ask", ask_text},
               {"needed", std::string(mismatch_text(view.verdict))}, {"outdated", view.outdated},
               {"installed_launch", record ? record->launch_exe : std::string("- (no record)")},
               {"wanted", source_text(launch)}, {"found", view.offered_launch.value_or("-")}, {"plan", render_plan(plan)});
    if (!plan.setup) {
        save_switch(handle, true);
        const char* note = view.outdated ? " (an outdated helper: it works on, Settings asks for this build's)"
                           : view.offered_launch ? " (a learned launcher differs from the installed launch exe: Settings offers it)"
                                                 : "";
        HLOG_INFO(kTarget, fmt::format("game helper on without a Windows prompt: {}{}", plan.why, note), {"ask", ask_text},
                  {"outdated", view.outdated}, {"found", view.offered_launch.value_or("-")});
        start_helper_task(handle, "turned on");
        refresh_game_helper(handle, "turned on");
        return TurnedOn::Done;
    }
    HLOG_INFO(kTarget, fmt::format("game helper: the setup is needed: {}", plan.why), {"ask", ask_text}, {"launch", plan.launch});
    auto locale = i18n::choose_ui_language(lang);
    HLOG_DEBUG(kTarget, "game helper: the task will be described in the window's language", {"setting", lang},
               {"locale", locale == i18n::Locale::En ? "en" : "ru"});
    Install install{handle.user_sid, plan.launch, game->exe_path, game->window_class,
                    locale == i18n::Locale::En ? TaskLanguage::En : TaskLanguage::Ru};
    switch (run_setup_elevated(handle, install, owner_window)) {
        case SetupOutcome::NotFound:
            read_helper_task(handle, "after a failed setup");
            return std::unexpected(std::string("not_found"));
        case SetupOutcome::Failed:
            read_helper_task(handle, "after a failed setup");
            return std::unexpected(std::string("failed"));
        case SetupOutcome::Declined: refresh_game_helper(handle, "the owner did not confirm"); return TurnedOn::Declined;
        case SetupOutcome::Done: break;
    }
    save_switch(handle, true);
    read_helper_task(handle, "after the setup");
    check_after_setup(handle, ask, plan);
    return TurnedOn::Done;
}

void turn_game_helper_off(GameHelperHandle& handle, std::optional<std::uintptr_t> owner_window) {
    save_switch(handle, false);
    refresh_game_helper(handle, "turned off");
    read_helper_task(handle, "turning the helper off");
    bool installed = false;
    {
        auto snapshot = handle.install.copy();
        installed = snapshot.record.has_value() || snapshot.task == TaskState::NotRunning || snapshot.task == TaskState::Running;
    }
    if (!installed) {
        HLOG_INFO(kTarget, "game helper off; nothing installed to remove");
        return;
    }
    if (handle.sid_unknown) return;
    switch (run_setup_elevated(handle, Remove{handle.user_sid}, owner_window)) {
        case SetupOutcome::Done: HLOG_INFO(kTarget, "game helper off and removed"); break;
        case SetupOutcome::Declined:
            HLOG_INFO(kTarget,
                      "game helper off; it stays installed (the owner did not confirm the removal), and turning it on "
                      "again needs no prompt while it matches");
            break;
        case SetupOutcome::NotFound:
        case SetupOutcome::Failed: HLOG_WARN(kTarget, "game helper off; its removal failed, it stays installed and does nothing"); break;
    }
    read_helper_task(handle, "after turning the helper off");
}

std::expected<std::string, std::string> switch_game_helper(GameHelperHandle& handle, bool enabled,
                                                           std::optional<std::uintptr_t> owner_window) {
    bool before = helper_switch_on(handle);
    TurnOnResult result = TurnedOn::Done;
    {
        std::lock_guard change(handle.installation_change_lock);
        HLOG_INFO(kTarget, "game helper switched in Settings", {"enabled", enabled});
        if (enabled) result = turn_game_helper_on(handle, owner_window, HelperAsk::SwitchOn);
        else turn_game_helper_off(handle, owner_window);
    }
    record_switch_change(handle, before);
    if (!result) return std::unexpected(result.error());
    return game_only_view_json(game_only_view(handle));
}

}  // namespace halvern::app::game_helper
