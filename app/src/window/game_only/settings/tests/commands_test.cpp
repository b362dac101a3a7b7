#include <gtest/gtest.h>

#include <stdlib.h>

#include "app/src/ground/commands/dispatcher.hpp"
#include "app/src/window/game_only/settings/commands.hpp"
#include "app/src/window/game_only/settings/tests/owner_rig.hpp"
#include "base/runtime/blocking_pool.hpp"

namespace halvern::app::game_only {
namespace {

using namespace testing;

// The page's calls through the dispatcher of a headless shell that holds
// the agent's control and the helper handle.
struct Page {
    OwnerRig rig;
    core::agent::NewAgent agent = core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{});
    base::rt::BlockingPool pool{1};
    std::optional<platform::shell::App> app;

    explicit Page(bool with_helper = true) {
        ::setenv("HALVERN_SHELL", "headless", 1);
        auto control = std::make_shared<core::agent::AgentControl>(agent.control);
        control->settings = rig.handle->config;
        control->game_access = rig.game_access;
        auto d = std::make_shared<commands::Dispatcher>();
        register_game_only_commands(*d, pool);
        platform::shell::Builder builder;
        builder.manage(control);
        if (with_helper) builder.manage(rig.handle);
        builder.call_handler([d](platform::shell::AppHandle& a, platform::shell::CommandCall& c) { return d->dispatch_command(a, c); });
        auto built = builder.build(platform::shell::Context{});
        if (!built) throw std::runtime_error(built.error().display());
        app.emplace(std::move(*built));
    }

    std::string call(std::string command, std::string args) {
        auto got = std::make_shared<std::vector<std::string>>();
        platform::shell::CommandCall call;
        call.command = std::move(command);
        call.args = std::move(args);
        call.window = "main";
        call.reply = platform::shell::CommandReply([got](std::string a) { got->push_back(std::move(a)); });
        app->handle().call(std::move(call));
        return got->size() == 1 ? (*got)[0] : std::string("(answers: ") + std::to_string(got->size()) + ")";
    }
};

TEST(GameOnlyCommands, BadInputIsRefusedBeforeAnyEffect) {
    struct Row {
        const char* command;
        const char* args;
        bool with_helper;
        const char* answer;
    } rows[] = {
        {"set_game_window", R"({"exePath":"D:\\Bar\\Bar.exe","windowClass":"K"})", false,
         R"({"error":"state not managed for field `helper` on command `set_game_window`"})"},
        {"set_game_window", R"({"exePath":"D:\\Bar\\Bar.exe"})", true,
         R"({"error":"command set_game_window missing required key windowClass"})"},
        {"set_game_window", R"({"exePath":"D:\\Bar\\Bar.exe","windowClass":"K","enable":"yes"})", true,
         R"({"error":"invalid args `enable` for command `set_game_window`: invalid type: string \"yes\", expected a boolean"})"},
        {"set_game_window", R"({"exePath":" ","windowClass":"K"})", true, R"({"error":"the bound exe path is empty"})"},
        {"set_game_only", R"({"from":"home"})", true, R"({"error":"command set_game_only missing required key enabled"})"},
        {"set_game_only_for_guests", R"({"enabled":1})", true,
         R"({"error":"invalid args `enabled` for command `set_game_only_for_guests`: invalid type: integer `1`, expected a boolean"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args);
        Page page(row.with_helper);
        EXPECT_EQ(page.call(row.command, row.args), row.answer);
        EXPECT_FALSE(page.rig.config().game);
        EXPECT_FALSE(page.rig.config().game_only);
        EXPECT_FALSE(page.rig.config().game_only_for_guests);
        EXPECT_FALSE(page.rig.written());
    }
}

TEST(GameOnlyCommands, AChoiceAnswersTheView) {
    Page page;
    auto answer = page.call("set_game_window", R"({"exePath":"D:\\Bar\\Bar.exe","windowClass":"BarWindow","enable":null,"from":null})");
    EXPECT_EQ(answer.rfind(R"({"ok":{"enabled":false,"for_guests":false,"game":{"exe_path":"D:\\Bar\\Bar.exe","exe_name":"Bar.exe",)", 0), 0u)
        << answer;
    EXPECT_TRUE(page.rig.written());
}

}  // namespace
}  // namespace halvern::app::game_only
