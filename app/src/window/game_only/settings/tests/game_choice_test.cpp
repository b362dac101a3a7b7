#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/window/game_only/settings/game_choice.hpp"
#include "app/src/window/game_only/settings/tests/owner_rig.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::game_only {
namespace {

using namespace testing;
using core::config::GameBinding;

const GameBinding kFoo{"C:\\Games\\Foo\\Foo.exe", "FooWindow", "Foo.exe"};

TEST(GameChoice, EdgeCases) {
    struct Row {
        const char* name;
        std::optional<GameBinding> stored;
        bool chosen, learned, on_before;
        std::string exe, cls;
        std::optional<bool> enable;
        std::optional<std::string> from;
        // what follows
        std::optional<std::string> refusal;
        bool rebound, chosen_after, learned_after, on_after;
        std::string origin;
    } rows[] = {
        {"spaces only", kFoo, true, true, false, "   ", "FooWindow", true, {}, "the bound exe path is empty", false, false, false, false, ""},
        {"both empty", kFoo, true, true, false, "", "", {}, {}, "the bound exe path is empty", false, false, false, false, ""},
        {"class of spaces", kFoo, true, true, false, "C:\\Games\\Foo\\Foo.exe", " \t", {}, {},
         "the bound window class is empty", false, false, false, false, ""},
        {"byte-equal again, turned on", kFoo, true, true, false, " C:\\Games\\Foo\\Foo.exe ", "FooWindow ", true, "home",
         {}, false, true, true, true, "the main view"},
        {"byte-equal again while on", kFoo, false, false, true, "C:\\Games\\Foo\\Foo.exe", "FooWindow", true, "settings",
         {}, false, false, false, true, "Settings"},
        {"other case and slashes", kFoo, true, true, false, "c:/games/foo/FOO.EXE", "FooWindow", {}, "Home", {}, true, true,
         true, false, "Settings"},
        {"another class, same game", kFoo, true, false, false, "C:\\Games\\Foo\\Foo.exe", "FooDx", false, {}, {}, true,
         true, false, false, "Settings"},
        {"another game with both launchers", kFoo, true, true, true, "D:\\Bar\\Bar.exe", "BarWindow", false, {}, {}, true,
         false, false, true, "Settings"},
        {"another game with the learned one", kFoo, false, true, false, "D:\\Bar\\Bar.exe", "BarWindow", {}, {}, {}, true,
         false, false, false, "Settings"},
        {"the first binding", std::nullopt, true, false, true, "D:\\Bar\\Bar.exe", "BarWindow", {}, {}, {}, true, false,
         false, true, "Settings"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        OwnerRig rig;
        auto& c = rig.config();
        c.game = row.stored;
        if (row.chosen) c.game_launch_exe = "C:\\Games\\Foo\\Launcher.exe";
        if (row.learned) c.game_launch_learned = "C:\\Games\\Foo\\Learned.exe";
        c.game_only = row.on_before;
        log::ScopedCapture logs;
        auto got = apply_game_choice(*rig.game_access, *rig.handle, row.exe, row.cls, row.enable, row.from);
        EXPECT_FALSE(rig.driver.told_without_lock);
        if (row.refusal) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *row.refusal);
            auto refused = logs->find(kSystemTarget, fmt::format("game picker: choice refused ({})", *row.refusal));
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].field_text("exe"), row.exe) << "untrimmed";
            EXPECT_EQ(refused[0].level, log::Level::Debug);
            EXPECT_TRUE(logs->containing("a game was chosen").empty());
            EXPECT_EQ(c.game, row.stored);
            EXPECT_FALSE(rig.written());
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        auto wanted = binding_from_choice(row.exe, row.cls);
        EXPECT_EQ(c.game, wanted);
        ASSERT_TRUE(got->game);
        EXPECT_EQ(got->game->exe_path, wanted.exe_path);
        EXPECT_EQ(c.game_launch_exe.has_value(), row.chosen_after);
        EXPECT_EQ(c.game_launch_learned.has_value(), row.learned_after);
        EXPECT_EQ(logs->count("the launch exe chosen for the last game is forgotten: another game"),
                  row.chosen && !row.chosen_after ? 1u : 0u);
        EXPECT_EQ(logs->count("the launch exe learned for the last game is forgotten: another game"),
                  row.learned && !row.learned_after ? 1u : 0u);
        EXPECT_EQ(c.game_only, row.on_after);
        EXPECT_EQ(got->enabled, row.on_after);
        bool switched = row.on_after != row.on_before;
        // The binding's re-evaluation, and the switch's.
        EXPECT_EQ(rig.driver.reasons.size(), (row.rebound ? 1u : 0u) + (switched ? 1u : 0u));
        EXPECT_EQ(rig.written(), row.rebound || switched);
        auto chosen = logs->find(kSystemTarget, row.enable == true ? "a game was chosen; game-only goes on with it"
                                                                   : "a game was chosen");
        ASSERT_EQ(chosen.size(), 1u);
        EXPECT_EQ(chosen[0].field_text("origin"), row.origin);
        if (!row.rebound) {
            EXPECT_EQ(logs->find("halvern_core::agent", "game-only setting unchanged").size(), row.enable == true && !switched ? 2u : 1u);
        }
    }
}

TEST(GameChoice, DisplayNameIsTheTrimmedPathsLastPiece) {
    EXPECT_EQ(binding_from_choice(" C:\\a\\b.exe\t", " K ").display_name, "b.exe");
    EXPECT_EQ(binding_from_choice("/x/y/", "K").display_name, "");
    EXPECT_EQ(binding_from_choice("game.exe", "K").display_name, "game.exe");
}

TEST(GameChoice, AnUnwritableConfigKeepsTheChoiceInMemory) {
    OwnerRig rig;
    rig.unwritable();
    log::ScopedCapture logs;
    auto got = apply_game_choice(*rig.game_access, *rig.handle, "D:\\Bar\\Bar.exe", "BarWindow", true, {});
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->game);
    EXPECT_EQ(got->game->exe_name, "Bar.exe");
    EXPECT_TRUE(got->enabled);
    // One from the binding, one from the switch, each with its command's own.
    EXPECT_EQ(logs->containing("game-only setting not saved to config.json: ").size(), 2u);
    EXPECT_EQ(logs->containing("chosen game not saved: ").size(), 1u);
    EXPECT_EQ(logs->containing("game-only switch not saved: ").size(), 1u);
}

TEST(GameOnlySwitch, SameValueWritesNothingButStillAnswers) {
    OwnerRig rig;
    log::ScopedCapture logs;
    auto view = set_game_only(*rig.game_access, *rig.handle, false, "home");
    EXPECT_FALSE(view.enabled);
    auto switched = logs->find(kSystemTarget, "game-only switched");
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].field_text("origin"), "the main view");
    EXPECT_EQ(logs->find(log::Level::Debug, "game-only setting unchanged").size(), 1u);
    EXPECT_FALSE(rig.written());

    view = set_game_only(*rig.game_access, *rig.handle, true, std::nullopt);
    EXPECT_TRUE(view.enabled);
    EXPECT_NE(rig.file().find("\"game_only\": true"), std::string::npos) << rig.file();
}

TEST(GuestsSwitch, TextsByGameOnlyAndAFailedSave) {
    for (bool game_only : {false, true}) {
        SCOPED_TRACE(game_only);
        OwnerRig rig;
        rig.config().game_only = game_only;
        rig.unwritable();
        log::ScopedCapture logs;
        auto view = set_game_only_for_guests(*rig.game_access, *rig.handle, true);
        EXPECT_TRUE(view.for_guests);
        auto text = game_only ? "«Только для гостей» switched"
                              : "«Только для гостей» switched (game-only is off: in force once it is on)";
        ASSERT_EQ(logs->find(kSystemTarget, text).size(), 1u);
        EXPECT_EQ(logs->containing("«Только для гостей» switch not saved: ").size(), 1u);
    }
}

}  // namespace
}  // namespace halvern::app::game_only
