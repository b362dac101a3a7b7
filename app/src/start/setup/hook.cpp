#include "app/src/start/setup/hook.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "app/src/ground/capture_guard/capture_guard.hpp"
#include "app/src/owner/hotkeys/state.hpp"
#include "app/src/owner/tray_status/menu.hpp"
#include "app/src/owner/tray_status/status.hpp"
#include "app/src/owner/tray_theme/look.hpp"
#include "app/src/owner/tray_theme/watcher.hpp"
#include "app/src/start/setup/services.hpp"
#include "app/src/supervision/supervise/orchestrator_end.hpp"
#include "app/src/window/setup/log_target.hpp"
#include "app/src/window/setup/watcher.hpp"
#include "app/src/window/setup/window_events.hpp"
#include "app/src/window/window_fit/fit.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/thread.hpp"
#include "core/session/own_windows/guard.hpp"
#include "core/state/records/run_state/start_events.hpp"

namespace halvern::app::setup {

namespace {

// A neighbour missing from this build: one line, and the hook goes on.
void not_in_build(std::string_view what) {
    HLOG_DEBUG(kTarget, fmt::format("set-up: {} not in this build; skipped", what));
}

std::optional<base::rt::BroadcastReceiver<core::agent::OrchestratorEvent>> take_receiver(
    std::vector<base::rt::BroadcastReceiver<core::agent::OrchestratorEvent>>& from) {
    if (from.empty()) return std::nullopt;
    auto rx = std::move(from.front());
    from.erase(from.begin());
    return rx;
}

using Control = std::shared_ptr<core::agent::AgentControl>;
using EventReceiver = std::optional<base::rt::BroadcastReceiver<core::agent::OrchestratorEvent>>;

// The game helper: only the one instance, past the lock, makes its signal.
void start_game_helper(platform::shell::AppHandle& app, const services::SetupServices& with, const Control& control) {
    HLOG_DEBUG(kTarget, "game helper: started in setup, past the single-instance lock — the one instance makes its signal now",
               {"pid", static_cast<std::int64_t>(::getpid())});
    if (!with.game_helper) {
        not_in_build("the game helper");
    } else if (auto helper = with.game_helper->start_game_helper(control); helper && !app.manage(helper)) {
        HLOG_ERROR(kTarget, "game helper: one was managed already; this second one is dropped, its thread left running");
    }
}

// The run state and this start's agent events.
void claim_run_state(const desktop::SetupValues& values) {
    if (values.run_state) {
        core::run_state::claim_run_state(values.run_state);
    } else {
        core::run_state::warn_no_run_state_to_claim();
    }
    if (!values.queue) {
        HLOG_WARN(kTarget, "agent events: no queue; this PC's events (starts, updates, the driver, settings) are not sent");
        return;
    }
    core::agent_events::install_agent_event_queue(values.queue);
    if (!values.run_state) {
        HLOG_DEBUG(kTarget, "agent events: no run state, so no agent_started (it needs the boot id and the last exit)");
    } else {
        core::run_state::record_start_events(values.run_state.get(), values.build, values.identity_created,
                                             values.autostart);
    }
}

void start_orchestrator(platform::shell::AppHandle& app, const desktop::SetupValues& values, const Control& control) {
    if (!values.runtime || !values.agent) return;
    supervise::SuperviseContext judge{&app, control ? std::optional(*control) : std::nullopt, values.backend};
    supervise::start_orchestrator(*values.runtime, values.agent, std::move(judge));
}

// The system events, once per process, and the owner's hotkeys' thread.
void start_system_events_and_hotkeys(platform::shell::AppHandle& app, const desktop::SetupValues& values,
                                     const services::SetupServices& with, const Control& control) {
    if (with.hotkeys) {
        with.hotkeys->start_system_events(control);
    } else {
        not_in_build("the system-events listener");
    }
    if (auto hotkeys = app.state<hotkeys::Hotkeys>(); !hotkeys) {
        HLOG_WARN(hotkeys::kTarget, "hotkeys: not managed; no hotkeys this run");
    } else if (with.hotkeys) {
        with.hotkeys->start_hotkeys(app, std::move(hotkeys), values.locale);
    } else {
        not_in_build("the hotkey thread");
    }
}

// Diagnostics: the session tracker, then the automatic reports.
void start_diagnostics(platform::shell::AppHandle& app, const desktop::SetupValues& values,
                       const services::SetupServices& with, EventReceiver tracker_events, EventReceiver report_events) {
    if (!with.diagnostics) {
        not_in_build("the diagnostics session tracker");
    } else if (!tracker_events) {
        HLOG_WARN(kTarget, "diagnostics: no receiver of the agent's events; live sessions are not tracked");
    } else {
        with.diagnostics->spawn_session_tracker(app.state<desktop::Diagnostics>(), std::move(*tracker_events));
    }
    if (with.auto_diagnostics && !report_events) {
        HLOG_WARN(kTarget, "diagnostics: no receiver of the agent's events; no automatic reports");
    } else if (with.auto_diagnostics) {
        std::optional<core::run_state::PreviousRun> previous;
        if (values.run_state) previous = values.run_state->previous;
        with.auto_diagnostics->start_auto_diagnostics(app, with.auto_reports, std::move(previous),
                                                      std::move(*report_events));
    } else {
        not_in_build("the automatic diagnostics");
    }
}

// The tray: its menu at start, the status line of the ready state, and its
// watcher's handle (empty when the watcher did not start). Only a failure
// here ends the start; else the texts shown.
base::Result<tray_status::TrayTexts> start_tray(platform::shell::AppHandle& app, i18n::Locale locale,
                                                const services::SetupServices& with) {
    const tray_status::TrayTexts shown = tray_status::tray_tooltip_text(locale, tray_status::TrayStatus{});
    const tray_status::TrayItems items = tray_status::tray_items(locale, shown.status_line);
    tray_theme::TrayLook look;
    std::optional<platform::shell::IconImage> image;
    if (with.tray) {
        look = with.tray->choose_initial_tray_icon(app);
        if (auto decoded = with.tray->tray_icon_image(look)) {
            image = std::move(*decoded);
        } else {
            HLOG_WARN(tray_theme::kTarget,
                      fmt::format("tray icon not decoded: {}; using the app icon", decoded.error().display()),
                      {"icon", tray_theme::look_text(look)});
            image = app.window_icon();
            if (!image) HLOG_WARN(tray_theme::kTarget, "no bundled window icon; tray uses the platform default");
        }
    } else {
        not_in_build("the tray icon's image");
    }
    auto icon = app.make_tray({std::string(tray_theme::kTrayId), shown.tooltip, tray_status::start_menu(items), image},
                              [](platform::shell::AppHandle& a, const std::string& id) { on_tray_menu(a, id); });
    if (!icon) return base::fail(icon.error().context("tray icon"));
    auto tray_handle = std::make_shared<tray_theme::TrayWatcherHandle>();
    if (with.tray) {
        tray_handle->sender = with.tray->start_tray_theme_watcher(app, look, shown, items);
    } else {
        not_in_build("the tray watcher");
    }
    if (!app.manage(tray_handle)) HLOG_WARN(kTarget, "tray: a watcher was managed already; this one is dropped");
    return shown;
}

// The request window, the autostart entry, the toasts' identity.
void set_up_request_window_autostart_and_toasts(platform::shell::AppHandle& app, i18n::Locale locale,
                                                const services::SetupServices& with, const Control& control) {
    if (with.tray) {
        with.tray->setup_pair_window(app, locale);
    } else if (auto* pair = app.get_window("pair-request")) {
        const char* title = locale == i18n::Locale::En ? "Access request" : "Запрос на доступ";
        if (auto r = pair->set_title(title); !r) {
            HLOG_DEBUG(kTarget, fmt::format("pairing request window not titled: {}", r.error().display()));
        }
    } else {
        HLOG_DEBUG(kTarget, "pairing request window not set up: there is none");
    }
    if (!with.supervision) {
        not_in_build("the autostart entry's check");
    } else {
        with.supervision->check_autostart_at_startup(control ? control->settings : nullptr);
    }
    if (with.tray) {
        with.tray->register_toast_identity(desktop::kAppId, "Halvern");
    } else {
        not_in_build("the toast identity");
    }
}

// The state watcher, the pairing prompt's thread and the guest toasts.
void start_watchers(platform::shell::AppHandle& app, desktop::SetupValues& values, const services::SetupServices& with,
                    const tray_status::TrayTexts& shown, EventReceiver toast_events) {
    if (values.runtime) {
        (void)values.runtime->spawn("halvern-state-watcher",
                                    watch_state(&app, values.locale, values.link, shown, values.runtime->timers(),
                                                &values.runtime->blocking(), with.hotkeys));
    }
    if (!with.tray) {
        not_in_build("the pairing prompt thread and the guest toasts");
        return;
    }
    with.tray->start_pair_prompt_thread(app, values.locale, std::move(values.prompt_rx));
    if (!values.runtime || !toast_events) {
        HLOG_WARN(kTarget, "guest toasts: no runtime or no receiver of the agent's events; none this run");
    } else {
        auto toasts = with.tray->guest_toasts(&app, values.locale, std::move(*toast_events));
        (void)values.runtime->spawn("halvern-guest-toasts", std::move(toasts));
    }
}

// The trust windows: remote input is kept from our own windows.
void register_trust_windows(platform::shell::AppHandle& app) {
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
}

void hide_for_a_hidden_start(platform::shell::AppHandle& app, const updater::LaunchMode& launch) {
    if (!updater::launch_hidden(launch)) return;
    auto* main = app.get_window("main");
    if (!main) {
        HLOG_WARN(kTarget, "no main window to hide at start");
    } else if (auto hidden = main->hide(); !hidden) {
        HLOG_WARN(kTarget, fmt::format("main window not hidden at start: {}", hidden.error().display()));
    } else {
        HLOG_DEBUG(kTarget, "main window starts hidden", {"launch", updater::launch_mode_name(launch)});
    }
}

void start_updater(platform::shell::AppHandle& app, const desktop::SetupValues& values,
                   const services::SetupServices& with, const Control& control) {
    if (!with.updater) {
        not_in_build("the updater");
    } else if (auto handle = with.updater->start_updater(app, control, values.build, values.launch, values.locale,
                                                         with.updater_values);
               handle && !app.manage(handle)) {
        HLOG_WARN(kTarget, "updates: an updater was managed already; this one is dropped");
    }
}

void start_stall_watch(platform::shell::AppHandle& app, const services::SetupServices& with) {
    if (with.supervision) {
        with.supervision->start_stall_watch(app, with.steps);
    } else {
        not_in_build("the stall watch");
    }
}

}  // namespace

base::Result<void> app_setup(platform::shell::AppHandle& app, desktop::SetupValues values) {
    base::set_current_thread_name("main");
    capture_guard::record_main_thread();
    const services::SetupServices none;
    const services::SetupServices& with = values.services ? *values.services : none;
    auto control = app.state<core::agent::AgentControl>();
    auto tracker_events = take_receiver(values.subscriptions);
    auto toast_events = take_receiver(values.subscriptions);
    auto report_events = take_receiver(values.subscriptions);

    start_game_helper(app, with, control);
    // The first show's fit, whether or not the window starts hidden.
    window_fit::fit_main_window_at_start(app, [] { return platform::shell::read_text_scale_percent(); });
    claim_run_state(values);
    start_orchestrator(app, values, control);
    start_system_events_and_hotkeys(app, values, with, control);
    start_diagnostics(app, values, with, std::move(tracker_events), std::move(report_events));
    auto shown = start_tray(app, values.locale, with);
    if (!shown) return base::fail(std::move(shown.error()));
    set_up_request_window_autostart_and_toasts(app, values.locale, with, control);
    start_watchers(app, values, with, *shown, std::move(toast_events));
    register_trust_windows(app);
    hide_for_a_hidden_start(app, values.launch);
    start_updater(app, values, with, control);
    start_stall_watch(app, with);

    // What the hook held goes with it; the tray, the watcher and the tasks hold their own.
    HLOG_DEBUG(kTarget, "set-up hook done: the window side runs");
    return {};
}

}  // namespace halvern::app::setup
