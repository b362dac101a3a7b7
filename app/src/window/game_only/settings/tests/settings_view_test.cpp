#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/src/window/game_only/settings/settings_view.hpp"
#include "app/src/window/game_only/settings/tests/owner_rig.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::game_only {
namespace {

using namespace testing;
using game_helper::GameOnlyView;
namespace rec = ::halvern::game_helper;

TEST(SettingsView, FromWhatTheInstallationReadFinds) {
    struct Row {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::function<void(const GameOnlyView&)> check;
    } rows[] = {
        {"no game, nothing installed", [](Rig& r) { r.handle->config->settings.config.game.reset(); },
         [](const GameOnlyView& v) {
             EXPECT_FALSE(v.game);
             EXPECT_FALSE(v.helper.launch_exe);
             EXPECT_FALSE(v.helper.launch_name);
             EXPECT_FALSE(v.helper.found_launch);
             EXPECT_EQ(v.helper.mismatch, "not_installed");
         }},
        {"no game, installed",
         [](Rig& r) {
             r.handle->config->settings.config.game.reset();
             r.record();
             r.task(platform::TaskRunState::NotRunning);
         },
         [](const GameOnlyView& v) { EXPECT_EQ(v.helper.mismatch, "game"); }},
        {"blank display name",
         [](Rig& r) { r.handle->config->settings.config.game = {" C:\\Games\\Foo\\Foo.exe ", "FooWindow", " \t"}; },
         [](const GameOnlyView& v) { EXPECT_EQ(v.game->exe_name, "Foo.exe"); }},
        {"display name kept untrimmed", [](Rig& r) { r.handle->config->settings.config.game->display_name = " Foo "; },
         [](const GameOnlyView& v) { EXPECT_EQ(v.game->exe_name, " Foo "); }},
        {"forward slashes",
         [](Rig& r) {
             r.handle->config->settings.config.game = {"C:/Games/Foo/Foo.exe", "FooWindow", ""};
             r.handle->config->settings.config.game_launch_exe = "D:/Run/";
         },
         [](const GameOnlyView& v) {
             EXPECT_EQ(v.game->exe_name, "Foo.exe");
             EXPECT_EQ(v.helper.launch_name, "") << "a trailing separator names nothing, not null";
         }},
        {"no state.json", [](Rig&) {},
         [](const GameOnlyView& v) {
             EXPECT_FALSE(v.helper.state);
             EXPECT_FALSE(v.helper.failed_launch);
         }},
        {"an unreadable task",
         [](Rig& r) {
             r.record();
             r.task_error("task state: broken");
         },
         [](const GameOnlyView& v) {
             EXPECT_TRUE(v.helper.installed);
             EXPECT_EQ(v.helper.mismatch, std::nullopt);
         }},
        {"a missing task with a fitting record",
         [](Rig& r) {
             r.record();
             r.task(platform::TaskRunState::NoTask);
         },
         [](const GameOnlyView& v) {
             EXPECT_FALSE(v.helper.installed);
             EXPECT_EQ(v.helper.mismatch, "not_installed");
         }},
        {"a learned launcher, helper off",
         [](Rig& r) {
             r.record();
             r.task(platform::TaskRunState::Running);
             auto& c = r.handle->config->settings.config;
             c.game_launch_exe.reset();
             c.game_launch_learned = "C:\\Games\\Foo\\Learned.exe";
             c.game_helper = false;
         },
         [](const GameOnlyView& v) {
             EXPECT_EQ(v.helper.mismatch, "launch");
             EXPECT_FALSE(v.helper.found_launch);
         }},
        {"a learned launcher, helper on",
         [](Rig& r) {
             r.record();
             r.task(platform::TaskRunState::Running);
             auto& c = r.handle->config->settings.config;
             c.game_launch_exe.reset();
             c.game_launch_learned = "C:\\Games\\Foo\\Learned.exe";
         },
         [](const GameOnlyView& v) {
             EXPECT_EQ(v.helper.mismatch, std::nullopt);
             EXPECT_EQ(v.helper.found_launch, "C:\\Games\\Foo\\Learned.exe");
         }},
        {"needs_setup",
         [](Rig& r) {
             r.record();
             r.task(platform::TaskRunState::Running);
             r.state(state_at(r.now_ms(), rec::HelperState::NeedsSetup));
         },
         [](const GameOnlyView& v) {
             EXPECT_EQ(v.helper.mismatch, "needs_setup");
             EXPECT_FALSE(v.helper.found_launch);
             EXPECT_EQ(v.helper.state, "needs_setup");
         }},
        {"gave_up unmarked",
         [](Rig& r) { r.state(state_at(r.now_ms(), rec::HelperState::GaveUp)); },
         [](const GameOnlyView& v) { EXPECT_TRUE(v.helper.failed_launch); }},
        {"case and spaces in the class, case in the path",
         [](Rig& r) {
             r.record();
             r.task(platform::TaskRunState::Running);
             r.handle->config->settings.config.game = {"c:\\games\\FOO\\foo.exe", " foowindow ", "Foo"};
         },
         [](const GameOnlyView& v) { EXPECT_EQ(v.helper.mismatch, std::nullopt); }},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.clock->set_wall_unix_ms(1'800'000'000'000);
        row.arrange(rig);
        row.check(load_game_only_view(*rig.handle));
    }
}

TEST(SettingsView, CompactJsonInKeyOrder) {
    Rig rig;
    rig.record();
    rig.task(platform::TaskRunState::Running);
    EXPECT_EQ(game_helper::game_only_view_json(load_game_only_view(*rig.handle)),
              R"({"enabled":false,"for_guests":false,"game":{"exe_path":"C:\\Games\\Foo\\Foo.exe","exe_name":"Foo",)"
              R"("window_class":"FooWindow"},"helper":{"enabled":true,"launch_exe":"C:\\Games\\Foo\\Launcher.exe",)"
              R"("launch_name":"Launcher.exe","installed":true,"mismatch":null,"outdated":false,"found_launch":null,)"
              R"("state":null,"failed_launch":false}})");
}

TEST(SettingsView, WhileAChangeRunsTheLastReadIsShown) {
    Rig rig;
    std::promise<void> held, release;
    std::thread change([&] {
        std::lock_guard lock(rig.handle->installation_change_lock);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    rig.record();
    rig.task(platform::TaskRunState::Running);
    log::ScopedCapture logs;
    auto view = load_game_only_view(*rig.handle);
    EXPECT_FALSE(view.helper.installed) << "not read again";
    EXPECT_EQ(logs->find(log::Level::Debug, "game helper: installation not read again (Settings opened): a change is "
                                            "running; the window gets the state as last read")
                  .size(),
              1u);
    release.set_value();
    change.join();
    EXPECT_TRUE(load_game_only_view(*rig.handle).helper.installed);
}

}  // namespace
}  // namespace halvern::app::game_only
