#include <gtest/gtest.h>

#include "app/src/helper/game_helper/installation.hpp"
#include "app/src/helper/game_helper/tests/rig.hpp"
#include "base/log/capture_sink.hpp"
#include "core/state/config/settings.hpp"

namespace halvern::app::game_helper {
namespace {

using namespace testing;

TEST(HelperInstallation, PathsCompareByFullUnicodeCaseAndClassesByAsciiOnly) {
    EXPECT_TRUE(same_exe_path(" C:/Games/FOO/Foo.EXE ", "c:\\games\\foo\\foo.exe"));
    EXPECT_TRUE(same_exe_path("C:\\Spiele\\ÜBER\\Ä.exe", "c:\\spiele\\über\\ä.exe"));
    EXPECT_FALSE(same_exe_path("C:\\Games\\a.exe", "C:\\Games\\b.exe"));
    EXPECT_EQ(folder_chain("C:/Games//Foo/Foo.exe"), (std::vector<std::string>{"c:", "games", "foo"}));
    EXPECT_TRUE(folder_chain("Foo.exe").empty());

    Rig rig;
    auto& config = rig.handle->config->settings.config;
    InstallSnapshot snapshot{game_record(), std::nullopt, TaskState::NotRunning};
    config.game->window_class = "foowindow ";
    EXPECT_EQ(judge_installation(snapshot, config, {}).verdict, InstallVerdict::Matches);
    snapshot.record->window_class = "Fenêtre";
    config.game->window_class = "FENÊTRE";
    EXPECT_EQ(judge_installation(snapshot, config, {}).verdict, InstallVerdict::GameDiffers)
        << "a non-ASCII letter's case counts in a class";
}

TEST(HelperInstallation, JudgementRulesInOrder) {
    struct Row {
        const char* name;
        void (*change)(InstallSnapshot&, core::config::Config&);
        std::optional<rec::HelperState> state;
        InstallVerdict verdict;
        bool offered;
    } rows[] = {
        {"matches", [](InstallSnapshot&, core::config::Config&) {}, {}, InstallVerdict::Matches, false},
        {"no record", [](InstallSnapshot& s, core::config::Config&) { s.record.reset(); }, {}, InstallVerdict::NotInstalled, false},
        {"task missing", [](InstallSnapshot& s, core::config::Config&) { s.task = TaskState::NoTask; }, {},
         InstallVerdict::NotInstalled, false},
        {"no game", [](InstallSnapshot&, core::config::Config& c) { c.game.reset(); }, {}, InstallVerdict::GameDiffers, false},
        {"another game", [](InstallSnapshot&, core::config::Config& c) { c.game->exe_path = "C:\\Other\\o.exe"; }, {},
         InstallVerdict::GameDiffers, false},
        {"another class", [](InstallSnapshot&, core::config::Config& c) { c.game->window_class = "Other"; }, {},
         InstallVerdict::GameDiffers, false},
        {"another game of the same length",
         [](InstallSnapshot&, core::config::Config& c) { c.game->exe_path = "C:\\Games\\Foo\\Fox.exe"; }, {},
         InstallVerdict::GameDiffers, false},
        {"another class of the same length", [](InstallSnapshot&, core::config::Config& c) { c.game->window_class = "FooWindoW"; },
         {}, InstallVerdict::Matches, false},
        {"another class by a non-ASCII case", [](InstallSnapshot& s, core::config::Config& c) {
             s.record->window_class = "Fenêtre";
             c.game->window_class = "FENÊTRE";
         },
         {}, InstallVerdict::GameDiffers, false},
        {"no launch", [](InstallSnapshot& s, core::config::Config& c) {
             c.game_launch_exe.reset();
             c.game->exe_path = "C:\\Games\\Foo\\Foo";
             s.record->window_exe = "C:\\Games\\Foo\\Foo";
         },
         {}, InstallVerdict::LaunchDiffers, false},
        {"another chosen launch", [](InstallSnapshot&, core::config::Config& c) { c.game_launch_exe = "C:\\Games\\L2.exe"; },
         {}, InstallVerdict::LaunchDiffers, false},
        {"needs setup while the launch differs",
         [](InstallSnapshot&, core::config::Config& c) { c.game_launch_exe = "C:\\Games\\L2.exe"; }, rec::HelperState::NeedsSetup,
         InstallVerdict::LaunchDiffers, false},
        {"needs setup", [](InstallSnapshot&, core::config::Config&) {}, rec::HelperState::NeedsSetup, InstallVerdict::NeedsSetup,
         false},
        {"another learned launch with the helper on",
         [](InstallSnapshot&, core::config::Config& c) {
             c.game_launch_exe.reset();
             c.game_launch_learned = "C:\\Games\\L2.exe";
         },
         {}, InstallVerdict::Matches, true},
        {"another learned launch with the helper off",
         [](InstallSnapshot&, core::config::Config& c) {
             c.game_launch_exe.reset();
             c.game_launch_learned = "C:\\Games\\L2.exe";
             c.game_helper = false;
         },
         {}, InstallVerdict::LaunchDiffers, false},
        {"guessed from the game", [](InstallSnapshot& s, core::config::Config& c) {
             c.game_launch_exe.reset();
             s.record->launch_exe = "c:/games/foo/foo.exe";
         },
         {}, InstallVerdict::Matches, false},
    };
    // The kept normal forms go through every row after the one before it, as
    // the refresh's do when a path changes: they must never answer for an
    // earlier text.
    NormalForms kept;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        auto config = rig.handle->config->settings.config;
        InstallSnapshot snapshot{game_record(), std::nullopt, TaskState::NotRunning};
        row.change(snapshot, config);
        for (auto* forms : {static_cast<NormalForms*>(nullptr), &kept, &kept}) {
            auto view = judge_installation(snapshot, config, row.state, forms);
            EXPECT_EQ(view.verdict, row.verdict) << (forms ? "with the kept forms" : "afresh");
            EXPECT_EQ(view.offered_launch.has_value(), row.offered);
        }
    }
}

TEST(HelperInstallation, TextsAndOutdatedReasons) {
    InstallSnapshot snapshot{game_record(), std::nullopt, TaskState::Running};
    EXPECT_EQ(describe_installation(snapshot),
              "record: launch C:\\Games\\Foo\\Launcher.exe, game window C:\\Games\\Foo\\Foo.exe class FooWindow, run level "
              "lua, helper revision 2, exe " + std::string(64, 'a') + "; task running");
    EXPECT_FALSE(outdated_reasons(snapshot));
    snapshot.record->helper_revision.reset();
    snapshot.record->task_priority.reset();
    EXPECT_NE(describe_installation(snapshot).find("helper revision - (none: 0), exe"), std::string::npos);
    EXPECT_EQ(outdated_reasons(snapshot),
              "its helper is of revision 0 (a setup from before revisions) (exe " + std::string(64, 'a') +
                  "), this app carries revision 2; its task registered by an older setup that set no priority, at Task "
                  "Scheduler's default priority 7 (below normal; this build registers 5, normal)");
    EXPECT_EQ(describe_installation({std::nullopt, std::string("record.json unreadable: x"), TaskState::NoTask}),
              "record unreadable (record.json unreadable: x); no task");
    EXPECT_EQ(describe_installation({}), "no record; task not read");
    EXPECT_EQ(describe_game_launch({}), "-");
    EXPECT_EQ(describe_game_launch({std::string("C:\\l.exe"), true, LaunchSource::Learned}),
              "C:\\l.exe (learned from the game's parent process)");
}

TEST(HelperInstallation, ReadAndStartTheTaskByEachState) {
    struct Row {
        const char* name;
        std::expected<platform::TaskRunState, std::string> scheduled;
        std::expected<void, std::string> run;
        TaskState stored;
        const char* start_line;
        int runs;
    } rows[] = {
        {"not running, started", platform::TaskRunState::NotRunning, {}, TaskState::NotRunning,
         "game helper: its task started (why)", 1},
        {"not running, refused", platform::TaskRunState::NotRunning, std::unexpected(std::string("the task is disabled")),
         TaskState::NotRunning, "game helper: its task did not start (why): the task is disabled", 1},
        {"running", platform::TaskRunState::Running, {}, TaskState::Running, "game helper: its task is running (why)", 0},
        {"no task", platform::TaskRunState::NoTask, {}, TaskState::NoTask, "game helper: no task to start (why)", 0},
        {"not read", std::unexpected(std::string("task state: broken")), {}, TaskState::NotRead,
         "game helper: no task to start (why)", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture logs;
        Rig rig;
        rig.record();
        rig.scheduler->set_state(helper_task_name(kSid), row.scheduled);
        rig.scheduler->set_run_answer(row.run);
        read_helper_task(*rig.handle, "why");
        EXPECT_EQ(rig.handle->install.copy().task, row.stored);
        EXPECT_TRUE(rig.handle->install.copy().record);
        auto read = logs->containing("game helper installation read (why): record: launch");
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].field_text("dir"), rig.install.string());
        EXPECT_EQ(read[0].field_text("carried_revision"), "2");
        EXPECT_EQ(read[0].field_text("state"), "-");
        EXPECT_EQ(logs->containing("game helper: its task not read (why): ").size(), row.scheduled ? 0u : 1u);
        int queries = rig.scheduler->state_calls();
        start_helper_task(*rig.handle, "why");
        EXPECT_EQ(rig.scheduler->state_calls(), queries) << "no new query";
        EXPECT_EQ(rig.scheduler->run_calls(), row.runs);
        EXPECT_EQ(logs->containing(row.start_line).size(), 1u);
    }

    log::ScopedCapture logs;
    Rig unknown(platform::SimSidFailure::TokenNotOpened);
    read_helper_task(*unknown.handle, "why");
    read_helper_task(*unknown.handle, "why");
    start_helper_task(*unknown.handle, "why");
    EXPECT_EQ(unknown.scheduler->state_calls() + unknown.scheduler->run_calls(), 0) << "an unknown SID never reaches the task";
    auto read = logs->containing("game helper installation read (why): no record; task not read");
    ASSERT_EQ(read.size(), 2u) << "logged on every call";
    EXPECT_EQ(read[0].field_text("dir"), "unknown (open the process token: Access is denied. (0x80070005))");
}

}  // namespace
}  // namespace halvern::app::game_helper
