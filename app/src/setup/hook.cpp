#include "app/src/setup/hook.hpp"

#include <fmt/format.h>

#include "app/src/capture_guard/capture_guard.hpp"
#include "app/src/setup/owner_hotkeys.hpp"
#include "app/src/setup/tray.hpp"
#include "app/src/setup/watcher.hpp"
#include "app/src/setup/window_events.hpp"
#include "app/src/window_fit/fit.hpp"
#include "core/own_windows/guard.hpp"
#include "app/src/standins/supervise.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/thread.hpp"
#include "core/records/run_state/start_events.hpp"

namespace halvern::app::setup {

namespace {
constexpr std::string_view kTarget = "halvern_app_lib";
}

base::Result<void> app_setup(platform::shell::AppHandle& app, desktop::SetupValues values) {
    // 1. the main thread
    base::set_current_thread_name("main");
    capture_guard::record_main_thread();

    // 4. the first show's fit, whether or not the window starts hidden
    window_fit::fit_main_window_at_start(app, [] { return platform::shell::read_text_scale_percent(); });

    // 5., 6. the run state and this start's agent events
    if (values.run_state) {
        core::run_state::claim_run_state(values.run_state);
    } else {
        core::run_state::warn_no_run_state_to_claim();
    }
    if (!values.queue) {
        HLOG_WARN(kTarget, "agent events: no queue; this PC's events (starts, updates, the driver, settings) are not sent");
    } else {
        core::agent_events::install_agent_event_queue(values.queue);
        if (!values.run_state) {
            HLOG_DEBUG(kTarget, "agent events: no run state, so no agent_started (it needs the boot id and the last exit)");
        } else {
            core::run_state::record_start_events(values.run_state.get(), values.build, values.identity_created,
                                                 values.autostart);
        }
    }

    // 7. the orchestrator
    if (values.runtime && values.agent) {
        supervise::orchestrator_task_marker().store(true);
        (void)values.runtime->spawn("halvern-orchestrator", supervise::supervise_orchestrator(values.agent));
    }

    // 9. the owner's hotkeys, held back from viewers
    if (auto hotkeys = app.state<desktop::Hotkeys>()) {
        hold_back_owner_hotkeys(*hotkeys, "start");
    } else {
        HLOG_WARN("halvern_app_lib::hotkeys", "hotkeys: not managed; no hotkeys this run");
    }

    // 11. the tray: its menu at start, the status line of the ready state;
    // only a failure here ends the start
    TrayState ready;
    TrayTexts shown = tray_tooltip_text(values.locale, ready);
    auto items = tray_items(values.locale, shown.status_line);
    auto menu = start_menu(items);
    auto entries = [](const std::vector<TrayItem>& from) {
        std::vector<platform::shell::TrayEntry> out;
        for (const auto& item : from) out.push_back({item.id, item.text});
        return out;
    };
    auto icon = app.make_tray({"halvern-tray", shown.tooltip, entries(menu), {}},
                              [](platform::shell::AppHandle& a, const std::string& id) { on_tray_menu(a, id); });
    if (!icon) return base::fail(icon.error().context("tray icon"));
    // 12. its watcher's handle: each new text replaces the menu and the tooltip
    auto tray = std::make_shared<TrayWatcher>();
    tray->menu = menu;
    tray->shown = shown;
    platform::shell::Tray* shell_tray = *icon;
    tray->show = [shell_tray, items, entries](const TrayTexts& texts) -> base::Result<void> {
        if (auto r = shell_tray->set_menu(entries(menu_for(items, texts))); !r) return r;
        return shell_tray->set_tooltip(texts.tooltip);
    };
    if (!app.manage(tray)) HLOG_WARN(kTarget, "tray: a watcher was managed already; this one is dropped");

    // 13. the request window's title in the UI language
    if (auto* pair = app.get_window("pair-request")) {
        const char* title = values.locale == i18n::Locale::En ? "Access request" : "Запрос на доступ";
        if (auto r = pair->set_title(title); !r) {
            HLOG_DEBUG(kTarget, fmt::format("pairing request window not titled: {}", r.error().display()));
        }
    } else {
        HLOG_DEBUG(kTarget, "pairing request window not set up: there is none");
    }

    // 14. the state watcher
    if (values.runtime) {
        (void)values.runtime->spawn("halvern-state-watcher",
                                    watch_state(&app, values.locale, values.link, shown, values.runtime->timers(),
                                                &values.runtime->blocking()));
    }

    // 15. the trust windows: remote input is kept from our own windows
    auto handle_of = [&app](const char* label) -> core::own_windows::WindowHandle {
        auto* window = app.get_window(label);
        if (!window) return 0;
        auto handle = window->native_handle();
        return handle ? *handle : 0;
    };
    auto pair_request = handle_of("pair-request");
    auto main_handle = handle_of("main");
    HLOG_DEBUG(kTarget, "trust windows: the pairing request window and the main window registered",
               {"pair_request", pair_request != 0}, {"main", main_handle != 0});
    core::own_windows::register_trust_windows(pair_request, main_handle);

    // 16. a hidden start
    if (values.launch.hidden) {
        auto* main = app.get_window("main");
        if (!main) {
            HLOG_WARN(kTarget, "no main window to hide at start");
        } else if (auto hidden = main->hide(); !hidden) {
            HLOG_WARN(kTarget, fmt::format("main window not hidden at start: {}", hidden.error().display()));
        } else {
            HLOG_DEBUG(kTarget, "main window starts hidden", {"launch", updater::launch_kind_text(values.launch.kind)});
        }
    }
    HLOG_DEBUG(kTarget, "set-up hook done: the window side runs");
    return {};
}

}  // namespace halvern::app::setup
