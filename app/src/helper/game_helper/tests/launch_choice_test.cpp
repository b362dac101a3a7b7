#include <gtest/gtest.h>

#include "app/src/helper/game_helper/launch_choice.hpp"
#include "app/src/helper/game_helper/tests/rig.hpp"
#include "base/log/capture_sink.hpp"
#include "core/state/config/settings_load.hpp"

namespace halvern::app::game_helper {
namespace {

using namespace testing;

// A game bound under a temporary folder, its launcher there too, and
// config.json beside it.
struct ChoiceRig : Rig {
    std::shared_ptr<FakeSystem> fake = std::make_shared<FakeSystem>();
    TempDir games{"halvern-launch-choice"};
    std::string launcher = (games.path() / "Launcher.exe").string();

    ChoiceRig() {
        handle->system = fake;
        auto& c = config();
        c.game_helper = false;
        c.game = capture::GameBinding{(games.path() / "Foo.exe").string(), "FooWindow", "Foo.exe"};
        c.game_launch_exe = "C:\\Games\\Foo\\Old.exe";
        handle->config->settings.path = games.path() / "config.json";
        write_file(launcher, "MZ");
        // Whatever the set-up installs is what the settings want.
        fake->on_run = [this] {
            auto r = game_record();
            r.launch_exe = *config().game_launch_exe;
            r.window_exe = config().game->exe_path;
            record(r);
            fake->task = TaskState::NotRunning;
        };
    }
    core::config::Config& config() { return handle->config->settings.config; }
    std::string saved_launch() const {
        return platform::read_text(games.path() / "config.json");
    }
};

TEST(LaunchChoice, RequestByLanguageAndGameFolder) {
    auto en = launch_exe_request(7, "C:\\Games\\Foo\\Foo.exe", i18n::Locale::En);
    EXPECT_EQ(en.owner, 7u);
    EXPECT_EQ(en.title, "Choose the game launcher");
    EXPECT_EQ(en.filter_name, "Programs");
    EXPECT_EQ(en.start_folder, "C:\\Games\\Foo");
    auto ru = launch_exe_request(std::nullopt, "/games/foo.exe", i18n::Locale::Ru);
    EXPECT_EQ(ru.title, "Файл запуска игры");
    EXPECT_EQ(ru.filter_name, "Программы");
    EXPECT_EQ(ru.start_folder, "/games");
    EXPECT_EQ(launch_exe_request(std::nullopt, "C:\\Foo.exe", i18n::Locale::En).start_folder, "C:\\");
    EXPECT_EQ(launch_exe_request(std::nullopt, "game.exe", i18n::Locale::En).start_folder, std::nullopt);
}

TEST(LaunchChoice, AnswersAndWhatIsSaved) {
    struct Row {
        const char* name;
        std::function<void(ChoiceRig&)> arrange;
        std::function<std::string(ChoiceRig&)> script;
        std::optional<std::string> code;  // none: the view
        bool saved;                       // the pick is the launch exe afterwards
        std::size_t prompts;
        const char* line;
    } rows[] = {
        {"no game", [](ChoiceRig& r) { r.config().game.reset(); }, [](ChoiceRig& r) { return r.launcher; }, "failed",
         false, 0, "game helper: no game, so no launch exe to choose"},
        {"cancel", {}, [](ChoiceRig&) { return std::string("cancel"); }, std::nullopt, false, 0,
         "game helper: the file dialog closed without a choice"},
        {"dialog error", {}, [](ChoiceRig&) { return std::string("error:the file dialog: gone"); }, "failed", false, 0,
         "game helper: the file dialog failed: the file dialog: gone"},
        {"a panicking dialog thread", {}, [](ChoiceRig&) { return std::string("panic"); }, "failed", false, 0,
         "game helper: the file dialog failed: the dialog's thread panicked"},
        {"a .bat", {}, [](ChoiceRig& r) { return (r.games.path() / "run.bat").string(); }, "failed", false, 0,
         "game helper: the chosen file is refused: the launch exe is not an .exe"},
        {"a relative path", {}, [](ChoiceRig&) { return std::string("Launcher.exe"); }, "failed", false, 0,
         "game helper: the chosen file is refused: the launch exe: not an absolute path"},
        {"a folder",
         [](ChoiceRig& r) { fs::create_directories(r.games.path() / "Folder.exe"); },
         [](ChoiceRig& r) { return (r.games.path() / "Folder.exe").string(); }, "not_found", false, 0,
         "game helper: the chosen file is not there"},
        {"helper off: kept and set up", {}, [](ChoiceRig& r) { return r.launcher; }, std::nullopt, true, 1,
         "game helper: launch exe chosen"},
        {"helper on, prompt declined",
         [](ChoiceRig& r) {
             r.config().game_helper = true;
             r.fake->runs.push_back(ElevatedRun{ElevatedRun::Kind::Declined, 0});
         },
         [](ChoiceRig& r) { return r.launcher; }, std::nullopt, false, 1,
         "game helper: the setup for the new launch exe did not happen; the previous one is kept"},
        {"helper on, set-up refused",
         [](ChoiceRig& r) {
             r.config().game_helper = true;
             r.fake->runs.push_back(ElevatedRun{ElevatedRun::Kind::Exited, 6});
         },
         [](ChoiceRig& r) { return r.launcher; }, "failed", false, 1,
         "game helper: the setup for the new launch exe did not happen; the previous one is kept"},
        {"helper off, prompt declined", [](ChoiceRig& r) { r.fake->runs.push_back(ElevatedRun{ElevatedRun::Kind::Declined, 0}); },
         [](ChoiceRig& r) { return r.launcher; }, std::nullopt, true, 1, "game helper: launch exe chosen"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ChoiceRig rig;
        if (row.arrange) row.arrange(rig);
        platform::SimFileDialog dialog(row.script(rig));
        log::ScopedCapture logs;
        auto got = choose_launch_exe(std::nullopt, *rig.handle, i18n::Locale::En, dialog);
        if (row.code) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *row.code);
        } else {
            EXPECT_TRUE(got);
        }
        EXPECT_EQ(logs->containing(row.line).size(), 1u);
        EXPECT_EQ(rig.fake->asked.size(), row.prompts);
        EXPECT_EQ(rig.config().game_launch_exe, row.saved ? rig.launcher : "C:\\Games\\Foo\\Old.exe");
        EXPECT_EQ(dialog.requests().size(), rig.config().game ? 1u : 0u);
        if (row.prompts > 0) {
            // What the set-up left in config.json is what memory holds.
            auto disk = core::config::load_config(rig.games.path());
            ASSERT_TRUE(disk);
            EXPECT_EQ(disk->game_launch_exe, rig.config().game_launch_exe);
        }
    }
}

TEST(LaunchChoice, AFileDeletedBeforeTheCheckIsNotThere) {
    ChoiceRig rig;
    platform::SimFileDialog dialog(rig.launcher);
    dialog.while_open = [&] { fs::remove(rig.launcher); };
    auto got = choose_launch_exe(std::nullopt, *rig.handle, i18n::Locale::En, dialog);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "not_found");
    EXPECT_EQ(rig.config().game_launch_exe, "C:\\Games\\Foo\\Old.exe");
}

TEST(LaunchChoice, NoStartFolderAndTheSwitchEvent) {
    ChoiceRig rig;
    rig.config().game->exe_path = "Foo.exe";
    platform::SimFileDialog dialog(rig.launcher);
    log::ScopedCapture logs;
    ASSERT_TRUE(choose_launch_exe(std::nullopt, *rig.handle, i18n::Locale::En, dialog));
    ASSERT_EQ(dialog.requests().size(), 1u);
    EXPECT_FALSE(dialog.requests()[0].start_folder);
    auto choosing = logs->containing("game helper: the owner is choosing the launch exe");
    ASSERT_EQ(choosing.size(), 1u);
    EXPECT_EQ(choosing[0].field_text("start"), "-");
    EXPECT_TRUE(rig.config().game_helper) << "the set-up turned the switch on";
    EXPECT_EQ(logs->count("agent events: no queue in this process; not recorded"), 1u) << "the switch's event";
}

TEST(LaunchChoice, TheDialogIsOpenWhileTheChangeLockIsHeld) {
    ChoiceRig rig;
    platform::SimFileDialog dialog("cancel");
    bool held = false;
    dialog.while_open = [&] {
        held = !std::async(std::launch::async, [&] {
                    if (!rig.handle->installation_change_lock.try_lock()) return false;
                    rig.handle->installation_change_lock.unlock();
                    return true;
                }).get();
    };
    log::ScopedCapture logs;
    ASSERT_TRUE(choose_launch_exe(std::nullopt, *rig.handle, i18n::Locale::En, dialog));
    EXPECT_TRUE(held);
    EXPECT_EQ(logs->count("agent events: no queue in this process; not recorded"), 0u) << "no switch change, no event";
}

}  // namespace
}  // namespace halvern::app::game_helper
