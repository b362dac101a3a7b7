#include "app/src/window/setup/window_events.hpp"

#include <fmt/format.h>

#include "app/src/owner/commands/owner.hpp"
#include "app/src/owner/hotkeys/state.hpp"
#include "app/src/owner/pair_prompt/prompt.hpp"
#include "app/src/owner/tray_theme/watcher.hpp"
#include "app/src/window/setup/log_target.hpp"
#include "base/log/log.hpp"

namespace halvern::app::setup {

namespace agent = core::agent;
using platform::shell::WindowEventKind;

void on_window_event(platform::shell::AppHandle& app, platform::shell::WindowEvent& event) {
    switch (event.kind) {
        case WindowEventKind::CloseRequested: {
            if (event.label != "main" && event.label != "pair-request") {
                HLOG_DEBUG(kTarget, "window closing", {"window", event.label});
                return;
            }
            event.prevent_close = true;
            // Parked in the tray only where something shows the tray: on a
            // desktop without a tray host the main window is minimized, so
            // that the window list or taskbar still brings it back (a second
            // start does too). A request window closed by hand comes back
            // with the main window either way.
            auto* tray = app.tray(std::string(tray_theme::kTrayId));
            const auto host = tray ? tray->host() : platform::shell::TrayHost::none;
            const bool minimize = host == platform::shell::TrayHost::none && event.label == "main";
            if (auto* window = app.get_window(event.label)) {
                if (minimize) {
                    if (auto done = window->minimize(); !done) {
                        HLOG_WARN(kTarget, fmt::format("window not minimized: {}", done.error().display()),
                                  {"window", event.label});
                    }
                } else if (auto hidden = window->hide(); !hidden) {
                    HLOG_DEBUG(kTarget, fmt::format("window not hidden: {}", hidden.error().display()),
                               {"window", event.label});
                }
            }
            if (event.label == "main") {
                if (auto hotkeys = app.state<hotkeys::Hotkeys>()) hotkeys::end_capture_on_hide(*hotkeys);
            }
            if (minimize) {
                HLOG_INFO(kTarget, "window closed: minimized, as no tray host shows the tray icon",
                          {"window", event.label}, {"tray", tray ? "no host" : "not made"});
            } else if (host == platform::shell::TrayHost::none) {
                HLOG_DEBUG(kTarget, "window closed: hidden until the main window is shown again (no tray host)",
                           {"window", event.label});
            } else {
                HLOG_DEBUG(kTarget, "window closed: parked in the tray", {"window", event.label});
            }
            if (event.label == "pair-request") {
                if (auto prompt = app.state<pair_prompt::PairPrompt>()) pair_prompt::on_pair_window_closed(*prompt);
            }
            return;
        }
        case WindowEventKind::Focused:
            if (event.label == "main") {
                if (auto prompt = app.state<pair_prompt::PairPrompt>()) {
                    pair_prompt::reveal_pair_window(*prompt, "main window focused");
                }
            }
            return;
        case WindowEventKind::ScaleChanged:
            HLOG_DEBUG(kTarget, "window scale changed", {"window", event.label}, {"scale_factor", event.scale_factor});
            if (auto tray = app.state<tray_theme::TrayWatcherHandle>()) {
                tray_theme::request_tray_recheck(*tray, "scale changed");
            }
            return;
        case WindowEventKind::ThemeChanged:
            HLOG_DEBUG(kTarget, "window theme changed", {"window", event.label}, {"theme", event.theme});
            if (auto tray = app.state<tray_theme::TrayWatcherHandle>()) {
                tray_theme::request_tray_recheck(*tray, "theme changed");
            }
            return;
        case WindowEventKind::Destroyed: return;
    }
}

void show_main_window(platform::shell::AppHandle& app) {
    auto* main = app.get_window("main");
    if (!main) {
        HLOG_WARN(kTarget, "no main window to show");
        return;
    }
    if (auto r = main->show(); !r) HLOG_DEBUG(kTarget, fmt::format("main window: show failed: {}", r.error().display()));
    if (auto r = main->unminimize(); !r) {
        HLOG_DEBUG(kTarget, fmt::format("main window: unminimize failed: {}", r.error().display()));
    }
    if (auto r = main->set_focus(); !r) {
        HLOG_DEBUG(kTarget, fmt::format("main window: focus refused: {}", r.error().display()));
    }
    HLOG_DEBUG(kTarget, "main window shown");
    if (auto prompt = app.state<pair_prompt::PairPrompt>()) pair_prompt::reveal_pair_window(*prompt, "main window shown");
}

void on_tray_menu(platform::shell::AppHandle& app, std::string_view item) {
    auto control = app.state<agent::AgentControl>();
    auto read = [&](auto field) {
        std::lock_guard lock(control->status->mutex);
        return field(control->status->status);
    };
    if (item == "show") {
        HLOG_DEBUG(kTarget, "tray: show window");
        show_main_window(app);
    } else if (item == "status") {
        HLOG_DEBUG(kTarget, "tray: status line clicked; showing the window");
        show_main_window(app);
    } else if (item == "kill") {
        if (!control) {
            HLOG_ERROR(kTarget, "tray: kill switch pressed, but the agent is not running");
            return;
        }
        HLOG_DEBUG(kTarget, "tray: «Приостановить доступ» pressed",
                   {"paused", read([](const agent::AgentStatus& s) { return s.paused; })});
        commands::send_owner_command(*control, {agent::AgentCommand::KillSwitch{}}, "tray");
    } else if (item == "resume") {
        if (!control) {
            HLOG_ERROR(kTarget, "tray: Resume pressed, but the agent is not running");
            return;
        }
        HLOG_INFO(kTarget, "owner pressed Resume in the tray",
                  {"paused", read([](const agent::AgentStatus& s) { return s.paused; })});
        commands::send_owner_command(*control, {agent::AgentCommand::Resume{}}, "tray");
    } else if (item == "end_session") {
        if (!control) {
            HLOG_ERROR(kTarget, "tray: «Прервать сеанс» pressed, but the agent is not running");
            return;
        }
        HLOG_INFO(kTarget, "owner pressed «Прервать сеанс» in the tray",
                  {"live", read([](const agent::AgentStatus& s) { return s.live_sessions.size(); })});
        commands::send_owner_command(*control, {agent::AgentCommand::EndSessions{}}, "tray");
    } else if (item == "quit") {
        HLOG_INFO("halvern_app_lib::system", "tray: quit");
        app.request_exit(0);
    } else {
        HLOG_DEBUG(kTarget, "tray: unknown menu item", {"item", item});
    }
}

}  // namespace halvern::app::setup
