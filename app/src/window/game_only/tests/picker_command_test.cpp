// "list_game_windows" over scripted windows and a desktop that cannot be read.

#include "app/src/window/game_only/picker_command.hpp"

#include <gtest/gtest.h>

#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "platform/testing/sim_window.hpp"

namespace halvern::app::game_only {
namespace {

std::string call(commands::Dispatcher& d, platform::shell::AppHandle& app) {
    auto answers = std::make_shared<commands::testing::Answers>();
    auto c = commands::testing::make_call("list_game_windows", "{}", answers);
    EXPECT_TRUE(d.dispatch_command(app, c));
    return answers->got.at(0);
}

TEST(PickerCommand, AnswersTheWindowsOrWhyTheDesktopCannotBeRead) {
    commands::testing::States s;
    auto app = commands::testing::headless_app(s);
    {
        commands::Dispatcher d;
        register_game_picker_command(d, []() -> base::Result<std::unique_ptr<platform::WindowSystem>> {
            return base::fail("no display");
        });
        EXPECT_EQ(call(d, app.handle()), R"({"error":"no display"})");
    }
    commands::Dispatcher d;
    register_game_picker_command(d, []() -> base::Result<std::unique_ptr<platform::WindowSystem>> {
        auto sim = std::make_unique<platform::SimWindowSystem>();
        sim->windows.push_back(platform::testing::sim_window(5, 4242, "Tetris", "Tetris"));
        sim->names[4242] = "tetris";
        sim->paths[4242] = std::string("/usr/games/tetris");
        return std::unique_ptr<platform::WindowSystem>(std::move(sim));
    });
    EXPECT_EQ(call(d, app.handle()),
              R"({"ok":[{"exe_path":"/usr/games/tetris","exe_name":"tetris","window_class":"Tetris","title":"Tetris",)"
              R"("needs_driver":false}]})");
}

}  // namespace
}  // namespace halvern::app::game_only
