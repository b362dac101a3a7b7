// The set-up hook on a headless shell: its tray menu in both languages, a
// hidden start, and the one failure that ends the start.

#include "app/src/start/setup/hook.hpp"

#include <gtest/gtest.h>

#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "app/src/owner/tray_theme/watcher.hpp"
#include "base/log/capture_sink.hpp"
#include "core/session/owner_hotkeys/combo.hpp"

namespace halvern::app::setup {
namespace {

namespace shell = platform::shell;

desktop::SetupValues values_for_test() {
    auto [tx, rx] = base::rt::unbounded_channel<std::string_view>();
    return desktop::SetupValues{nullptr, std::move(rx), {}, nullptr, {}, nullptr, nullptr, {},
                                {},      false,          false, i18n::Locale::En, {}, nullptr, nullptr};
}

std::vector<std::string> texts(const std::vector<shell::TrayEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e.id.empty() ? "-" : e.text);
    return out;
}

TEST(SetupHook, TheTrayAtStartInEitherLanguage) {
    struct Row {
        i18n::Locale locale;
        std::vector<std::string> menu;
        std::string tooltip;
    };
    for (const Row& row : {
             Row{i18n::Locale::En, {"Ready to connect", "-", "Show window", "Pause access", "Quit"},
                 "Halvern — Ready to connect"},
             Row{i18n::Locale::Ru, {"Готов к подключению", "-", "Открыть окно", "Приостановить доступ", "Выход"},
                 "Halvern — Готов к подключению"},
         }) {
        commands::testing::States s;
        auto app = commands::testing::headless_app(s, true, true);
        auto values = values_for_test();
        values.locale = row.locale;
        ASSERT_TRUE(app_setup(app.handle(), std::move(values)));
        auto tray = shell::headless_tray(app.handle());
        ASSERT_TRUE(tray.made);
        EXPECT_EQ(tray.config.id, "halvern-tray");
        EXPECT_EQ(texts(tray.config.menu), row.menu);
        EXPECT_EQ(tray.config.tooltip, row.tooltip);
        EXPECT_TRUE(*app.handle().get_window("main")->is_visible());
        EXPECT_EQ(app.handle().get_window("pair-request")->title(),
                  row.locale == i18n::Locale::En ? "Access request" : "Запрос на доступ");
        ASSERT_NE(app.handle().state<tray_theme::TrayWatcherHandle>(), nullptr);
    }
}

TEST(SetupHook, AClickOnTheTraysEntryReachesTheAgent) {
    commands::testing::States s;
    auto app = commands::testing::headless_app(s, true, true);
    ASSERT_TRUE(app_setup(app.handle(), values_for_test()));
    shell::click_headless_tray(app.handle(), "kill");
    auto taken = s.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<core::agent::AgentCommand::KillSwitch>(taken[0].v));
}

TEST(SetupHook, AHiddenStartHidesTheFittedWindow) {
    log::ScopedCapture logs;
    commands::testing::States s;
    auto app = commands::testing::headless_app(s, true, true);
    auto values = values_for_test();
    values.launch = updater::AfterUpdateLaunch{7, true};
    ASSERT_TRUE(app_setup(app.handle(), std::move(values)));
    EXPECT_FALSE(*app.handle().get_window("main")->is_visible());
    auto hidden = logs->find("halvern_app_lib", "main window starts hidden");
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].field_text("launch"), "after-update");
    EXPECT_EQ(logs->count("run state: none to claim; the next start will not know how this one ended"), 1u);
    auto trust = logs->find("halvern_app_lib", "trust windows: the pairing request window and the main window registered");
    ASSERT_EQ(trust.size(), 1u);
    EXPECT_EQ(trust[0].field_text("main"), "true");
}

TEST(SetupHook, WithoutTheHotkeysStateTheStartGoesOnWithoutHotkeys) {
    log::ScopedCapture logs;
    commands::testing::States s;
    auto app = commands::testing::headless_app(s, true, true);
    ASSERT_TRUE(app_setup(app.handle(), values_for_test()));
    EXPECT_EQ(logs->count("hotkeys: not managed; no hotkeys this run"), 1u);
}

TEST(SetupHook, OnlyAFailedTrayEndsTheStart) {
    commands::testing::States s;
    auto app = commands::testing::headless_app(s, true, true);
    shell::fail_next_headless_tray(app.handle(), "no status notifier");
    auto done = app_setup(app.handle(), values_for_test());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "tray icon: no status notifier");
}

}  // namespace
}  // namespace halvern::app::setup
