#include <deque>

#include <gtest/gtest.h>

#include "app/src/helper/game_helper/switch.hpp"
#include "app/src/helper/game_helper/system/run_setup.hpp"
#include "app/src/helper/game_helper/tests/rig.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/elevation.hpp"

namespace halvern::app::game_helper {
namespace {

using namespace testing;

struct SwitchRig : Rig {
    std::shared_ptr<FakeSystem> fake = std::make_shared<FakeSystem>();
    SwitchRig() {
        handle->system = fake;
        handle->config->settings.config.game_helper = false;
    }
    bool on() { return handle->config->settings.config.game_helper; }
    void installed() {
        record();
        fake->task = TaskState::NotRunning;
    }
};

TEST(HelperSwitch, OnWithoutAPromptWhenItMatches) {
    SwitchRig rig;
    rig.installed();
    auto view = switch_game_helper(*rig.handle, true, std::nullopt);
    ASSERT_TRUE(view) << view.error();
    EXPECT_TRUE(rig.on());
    EXPECT_TRUE(rig.fake->asked.empty());
    EXPECT_EQ(rig.fake->starts, 1);
    EXPECT_NE(view->find(R"("helper":{"enabled":true,"launch_exe":"C:\\Games\\Foo\\Launcher.exe","launch_name":"Launcher.exe","installed":true,"mismatch":null)"),
              std::string::npos)
        << *view;
}

TEST(HelperSwitch, RefusalsAndOutcomes) {
    struct Row {
        const char* name;
        std::function<void(SwitchRig&)> arrange;
        std::expected<ElevatedRun, std::string> run;
        std::optional<std::string> refusal;  // none: the view
        bool on_after;
        std::size_t prompts;
    } rows[] = {
        {"no game", [](SwitchRig& r) { r.handle->config->settings.config.game.reset(); }, ElevatedRun{}, "failed", false, 0},
        {"no launch exe",
         [](SwitchRig& r) {
             r.handle->config->settings.config.game_launch_exe.reset();
             r.handle->config->settings.config.game->exe_path = "C:\\Games\\Foo\\Foo";
         },
         ElevatedRun{}, "not_found", false, 0},
        {"declined", {}, ElevatedRun{ElevatedRun::Kind::Declined, 0}, std::nullopt, false, 1},
        {"exit 3", {}, ElevatedRun{ElevatedRun::Kind::Exited, 3}, "not_found", false, 1},
        {"exit 6", {}, ElevatedRun{ElevatedRun::Kind::Exited, 6}, "failed", false, 1},
        {"timed out", {}, ElevatedRun{ElevatedRun::Kind::TimedOut, 0}, "failed", false, 1},
        {"did not start", {}, std::unexpected(std::string("no")), "failed", false, 1},
        {"done", {}, ElevatedRun{ElevatedRun::Kind::Exited, 0}, std::nullopt, true, 1},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        SwitchRig rig;
        if (row.arrange) row.arrange(rig);
        rig.fake->runs.push_back(row.run);
        rig.fake->on_run = [&rig] { rig.installed(); };
        auto got = switch_game_helper(*rig.handle, true, std::nullopt);
        if (row.refusal) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *row.refusal);
        } else {
            EXPECT_TRUE(got);
        }
        EXPECT_EQ(rig.on(), row.on_after);
        EXPECT_EQ(rig.fake->asked.size(), row.prompts);
    }
}

TEST(HelperSwitch, OffDeclinedThenOnWithoutAPrompt) {
    SwitchRig rig;
    rig.installed();
    rig.handle->config->settings.config.game_helper = true;
    log::ScopedCapture logs;
    rig.fake->runs.push_back(ElevatedRun{ElevatedRun::Kind::Declined, 0});
    ASSERT_TRUE(switch_game_helper(*rig.handle, false, std::nullopt));
    EXPECT_FALSE(rig.on());
    ASSERT_EQ(rig.fake->asked.size(), 1u);
    EXPECT_EQ(rig.fake->asked[0], (std::vector<std::string>{"--game-helper-setup", "remove", kSid}));
    EXPECT_EQ(logs->count("game helper off; it stays installed (the owner did not confirm the removal), and turning it "
                          "on again needs no prompt while it matches"),
              1u);
    ASSERT_TRUE(switch_game_helper(*rig.handle, true, std::nullopt));
    EXPECT_TRUE(rig.on());
    EXPECT_EQ(rig.fake->asked.size(), 1u) << "no second prompt";
}

TEST(HelperSwitch, PlanRendering) {
    EXPECT_EQ(render_plan({false, {}, "the installation already matches"}), "Ready(\"the installation already matches\")");
    EXPECT_EQ(render_plan({true, "C:\\a \"b\".exe", "why"}), "Setup { launch: \"C:\\\\a \\\"b\\\".exe\", why: \"why\" }");
}

TEST(ElevatedRun, QuotingRoundTripsThroughWindowsSplitting) {
    std::vector<std::string> args{"--game-helper-setup", "C:\\Program Files\\Game\\run.exe", "ends with\\", "a \"quote\"",
                                  "two\\\\\"x", "", "tab\there"};
    EXPECT_EQ(platform::split_windows_arguments(quote_windows_arguments(args)), args);
    EXPECT_EQ(quote_windows_arguments({"a\\b", "c\\"}), "\"a\\b\" \"c\\\\\"");
}

}  // namespace
}  // namespace halvern::app::game_helper
