#include <gtest/gtest.h>

#include <stdlib.h>

#include "app/src/ground/commands/dispatcher.hpp"
#include "app/src/ground/window_state/window_state.hpp"
#include "app/src/helper/game_helper/frame.hpp"
#include "app/src/helper/game_helper/tests/rig.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/manual_runtime.hpp"

namespace halvern::app::game_helper {
namespace {

using namespace testing;

TEST(HelperCommands, AnotherWindowIsRefusedWithoutADialogOrAChange) {
    ::setenv("HALVERN_SHELL", "headless", 1);
    Rig rig;
    auto fake = std::make_shared<FakeSystem>();
    rig.handle->system = fake;
    auto agent = core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{});
    auto control = std::make_shared<core::agent::AgentControl>(agent.control);
    control->settings = rig.handle->config;
    base::rt::ManualRuntime sim;
    base::rt::BlockingPool pool(1);
    commands::Dispatcher d(sim.executor());
    int dialogs = 0;
    register_game_helper_commands(d, pool, [&dialogs](platform::shell::AppHandle&) {
        ++dialogs;
        return std::make_shared<platform::SimFileDialog>("cancel");
    });
    platform::shell::Builder builder;
    builder.manage(control);
    builder.manage(rig.handle);
    builder.manage(std::make_shared<desktop::LocaleState>());
    auto app = builder.build(platform::shell::Context{});
    ASSERT_TRUE(app);
    const auto before = rig.handle->config->settings.config;
    for (const char* command : {"choose_game_launch", "update_game_helper", "apply_found_launch"}) {
        SCOPED_TRACE(command);
        log::ScopedCapture logs;
        auto got = std::make_shared<std::vector<std::string>>();
        platform::shell::CommandCall call;
        call.command = command;
        call.args = "{}";
        call.window = "pair-request";
        call.reply = platform::shell::CommandReply([got](std::string a) { got->push_back(std::move(a)); });
        ASSERT_TRUE(d.dispatch_command(app->handle(), call));
        sim.run_until_idle();
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ((*got)[0], R"({"error":"failed"})");
        auto refused = logs->find(kTarget, "game helper: a change asked from another window, refused");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].field_text("window"), "pair-request");
    }
    EXPECT_EQ(dialogs, 0);
    EXPECT_TRUE(fake->asked.empty());
    EXPECT_EQ(rig.handle->config->settings.config.game_launch_exe, before.game_launch_exe);
    EXPECT_EQ(rig.handle->config->settings.config.game_helper, before.game_helper);
}

}  // namespace
}  // namespace halvern::app::game_helper
