// Closing parks a window in the tray (or minimizes the main window where no
// tray host shows the icon), the main window's focus brings back a request
// window closed by hand, and the tray's items reach the agent.

#include <gtest/gtest.h>

#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "app/src/owner/pair_prompt/prompt.hpp"
#include "app/src/owner/tray_theme/watcher.hpp"
#include "app/src/window/setup/window_events.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::setup {
namespace {

using platform::shell::WindowEvent;
using platform::shell::WindowEventKind;

[[maybe_unused]] platform::shell::Context windows() {
    platform::shell::Context c;
    for (const char* label : {"main", "pair-request"}) {
        platform::shell::WindowConfig w;
        w.label = label;
        c.windows.push_back(w);
    }
    return c;
}

TEST(WindowEvents, ClosingParksEitherWindowAndTheRequestWindowComesBack) {
    commands::testing::States s;
    auto app = commands::testing::headless_app(s);
    ASSERT_TRUE(app.handle().make_tray({std::string(tray_theme::kTrayId), "Halvern", {}, {}}, nullptr));
    log::ScopedCapture logs;
    // The shell makes its windows once its loop runs; without them the
    // handlers still decide the close and log.
    WindowEvent other{"settings", WindowEventKind::CloseRequested, false};
    on_window_event(app.handle(), other);
    EXPECT_FALSE(other.prevent_close);
    EXPECT_EQ(logs->find("halvern_app_lib", "window closing").size(), 1u);

    {
        std::lock_guard lock(s.prompt->mutex);
        s.prompt->current = pair_prompt::CurrentRequest{"r1", s.clock.now()};
    }
    WindowEvent close{"pair-request", WindowEventKind::CloseRequested, false};
    on_window_event(app.handle(), close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_EQ(logs->find("halvern_app_lib", "window closed: parked in the tray").size(), 1u);
    {
        std::lock_guard lock(s.prompt->mutex);
        EXPECT_TRUE(s.prompt->closed_by_hand);
    }
    WindowEvent focus_request{"pair-request", WindowEventKind::Focused, false};
    on_window_event(app.handle(), focus_request);
    {
        std::lock_guard lock(s.prompt->mutex);
        EXPECT_TRUE(s.prompt->closed_by_hand);  // only the main window's focus brings it back
    }
    WindowEvent focus{"main", WindowEventKind::Focused, false};
    on_window_event(app.handle(), focus);
    EXPECT_EQ(s.wakes(), std::vector<std::string>{"revealed"});
    EXPECT_EQ(logs->find("halvern_app_lib::pair_prompt", "request window closed by hand earlier: shown again")[0]
                  .field_text("why"),
              "main window focused");
    std::lock_guard lock(s.prompt->mutex);
    EXPECT_FALSE(s.prompt->closed_by_hand);
}

// Where nothing shows the tray icon, a hidden window could never be found
// again: the main window is minimized instead (the window list brings it
// back), and the log says which; a request window comes back with the main
// window, so it is hidden either way.
TEST(WindowEvents, ClosingParksInTheTrayOnlyWhereATrayHostShowsIt) {
    using platform::shell::TrayHost;
    struct Row {
        const char* label;
        std::optional<TrayHost> host;  // none: no tray icon was made
        bool hidden, minimized;
        const char* said;
    };
    const Row rows[] = {
        {"main", TrayHost::status_notifier, true, false, "window closed: parked in the tray"},
        {"main", TrayHost::system_tray, true, false, "window closed: parked in the tray"},
        {"main", TrayHost::none, false, true, "window closed: minimized, as no tray host shows the tray icon"},
        {"main", std::nullopt, false, true, "window closed: minimized, as no tray host shows the tray icon"},
        {"pair-request", TrayHost::status_notifier, true, false, "window closed: parked in the tray"},
        {"pair-request", TrayHost::none, true, false,
         "window closed: hidden until the main window is shown again (no tray host)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.label) + (row.host ? " with a tray" : " without a tray icon"));
        commands::testing::States s;
        auto app = commands::testing::headless_app(s, true, true);
        if (row.host) {
            ASSERT_TRUE(app.handle().make_tray({std::string(tray_theme::kTrayId), "Halvern", {}, {}}, nullptr));
            platform::shell::HeadlessTrayScript script;
            script.host = *row.host;
            platform::shell::script_headless_tray(app.handle(), script);
        }
        log::ScopedCapture logs;
        auto* window = app.handle().get_window(row.label);
        ASSERT_NE(window, nullptr);
        WindowEvent close{row.label, WindowEventKind::CloseRequested, false};
        on_window_event(app.handle(), close);
        EXPECT_TRUE(close.prevent_close);
        EXPECT_EQ(!*window->is_visible(), row.hidden);
        EXPECT_EQ(platform::shell::headless_minimized(*window), row.minimized);
        EXPECT_EQ(logs->find("halvern_app_lib", row.said).size(), 1u);
        // The tray's Show and a second start's hand-over bring it back alike.
        show_main_window(app.handle());
        auto* main = app.handle().get_window("main");
        EXPECT_TRUE(*main->is_visible());
        EXPECT_FALSE(platform::shell::headless_minimized(*main));
    }
}

TEST(TrayMenu, ItemsReachTheAgentAndUnknownOnesAreLogged) {
    commands::testing::States s;
    auto app = commands::testing::headless_app(s);
    log::ScopedCapture logs;
    for (auto item : {"kill", "resume", "end_session", "nonsense"}) on_tray_menu(app.handle(), item);
    auto taken = s.taken();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<core::agent::AgentCommand::KillSwitch>(taken[0].v));
    EXPECT_TRUE(std::holds_alternative<core::agent::AgentCommand::Resume>(taken[1].v));
    EXPECT_TRUE(std::holds_alternative<core::agent::AgentCommand::EndSessions>(taken[2].v));
    EXPECT_EQ(logs->find("halvern_app_lib", "owner pressed «Прервать сеанс» in the tray")[0].field_text("live"), "0");
    EXPECT_EQ(logs->find("halvern_app_lib", "tray: unknown menu item")[0].field_text("item"), "nonsense");
    auto from = logs->find("halvern_app_lib::commands", "owner command");
    ASSERT_EQ(from.size(), 3u);
    EXPECT_EQ(from[0].field_text("from"), "tray");

    auto without = commands::testing::headless_app(s, false);
    on_tray_menu(without.handle(), "kill");
    EXPECT_EQ(logs->find(log::Level::Error, "tray: kill switch pressed, but the agent is not running").size(), 1u);
    EXPECT_TRUE(s.taken().empty());
    on_tray_menu(without.handle(), "show");
    EXPECT_EQ(logs->find(log::Level::Warn, "no main window to show").size(), 1u);
}

}  // namespace
}  // namespace halvern::app::setup

namespace halvern::app::setup {
namespace {

TEST(WindowEvents, ScaleAndThemeChangesAskTheTrayToLookAgain) {
    commands::testing::States s;
    auto app = commands::testing::headless_app(s, true, true);
    log::ScopedCapture logs;
    // The watcher thread stands as the receiving end of its channel.
    auto handle = std::make_shared<tray_theme::TrayWatcherHandle>();
    auto [tx, rx] = base::rt::unbounded_channel<tray_theme::TrayWatcherMsg>();
    handle->sender.emplace(std::move(tx));
    app.handle().manage(handle);
    app.open_for_tests();
    platform::shell::WindowEvent scale{"pair-request", WindowEventKind::ScaleChanged};
    scale.scale_factor = 2;
    platform::shell::WindowEvent theme{"main", WindowEventKind::ThemeChanged};
    theme.theme = "light";
    for (auto* e : {&scale, &theme}) on_window_event(app.handle(), *e);
    auto scaled = logs->find("halvern_app_lib", "window scale changed");
    ASSERT_EQ(scaled.size(), 1u);
    EXPECT_EQ(scaled[0].field_text("scale_factor"), "2");
    EXPECT_EQ(logs->find("halvern_app_lib", "window theme changed")[0].field_text("theme"), "light");
    auto asked = logs->find("halvern_app_lib::tray_theme", "tray icon re-check requested");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].field_text("reason"), "scale changed");
    EXPECT_EQ(asked[1].field_text("reason"), "theme changed");
    for (const char* reason : {"scale changed", "theme changed"}) {
        auto got = rx.try_recv();
        ASSERT_TRUE(got);
        EXPECT_EQ(std::get<tray_theme::TrayWatcherMsg::Recheck>(got->v).reason, reason);
    }
    { auto drop = std::move(rx); }
    on_window_event(app.handle(), theme);
    EXPECT_EQ(logs->find("halvern_app_lib::tray_theme", "tray icon re-check not requested: watcher gone").size(), 1u);
}

TEST(WindowEvents, TheShellsEventsReachTheHandler) {
    commands::testing::States s;
    log::ScopedCapture logs;
    ::setenv("HALVERN_SHELL", "headless", 1);
    platform::shell::Builder builder;
    builder.on_window_event(on_window_event);
    platform::shell::Context context;
    platform::shell::WindowConfig main;
    main.label = "main";
    context.windows.push_back(main);
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app);
    app->open_for_tests();
    ASSERT_TRUE(app->handle().make_tray({std::string(tray_theme::kTrayId), "Halvern", {}, {}}, nullptr));
    auto* window = app->handle().get_window("main");
    platform::shell::WindowEvent close{"main", WindowEventKind::CloseRequested};
    platform::shell::send_headless_window_event(*window, close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_FALSE(*window->is_visible());
}

}  // namespace
}  // namespace halvern::app::setup
