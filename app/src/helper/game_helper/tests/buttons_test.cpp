#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/helper/game_helper/buttons.hpp"
#include "app/src/helper/game_helper/launch.hpp"
#include "app/src/helper/game_helper/task.hpp"
#include "app/src/helper/game_helper/tests/rig.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::game_helper {
namespace {

using namespace testing;

struct ButtonRig : Rig {
    std::shared_ptr<FakeSystem> fake = std::make_shared<FakeSystem>();
    ButtonRig() {
        handle->system = fake;
        fake->task = TaskState::NotRunning;
    }
    void installed(rec::Record r = game_record()) {
        record(r);
        read_helper_task(*handle, "test");
    }
};

rec::Record outdated_record() {
    auto r = game_record();
    r.helper_revision = 1;
    return r;
}

TEST(HelperButtons, AnswersByWhatTheInstallationNeeds) {
    struct Row {
        const char* name;
        HelperAsk ask;
        std::optional<rec::Record> installed;
        std::function<void(ButtonRig&)> arrange;
        std::optional<ElevatedRun> run;
        std::optional<std::string> code;
        std::size_t prompts;
    } rows[] = {
        {"update, nothing to do", HelperAsk::Update, game_record(), {}, std::nullopt, std::nullopt, 0},
        {"replace, nothing to do", HelperAsk::ApplyFound, game_record(), {}, std::nullopt, std::nullopt, 0},
        {"update declined", HelperAsk::Update, outdated_record(), {}, ElevatedRun{ElevatedRun::Kind::Declined, 0},
         std::nullopt, 1},
        {"replace refused", HelperAsk::ApplyFound, game_record(),
         [](ButtonRig& r) {
             auto& c = r.handle->config->settings.config;
             c.game_launch_exe.reset();
             c.game_launch_learned = "C:\\Games\\Foo\\Learned.exe";
         },
         ElevatedRun{ElevatedRun::Kind::Exited, 3}, "not_found", 1},
        {"no game", HelperAsk::Update, game_record(), [](ButtonRig& r) { r.handle->config->settings.config.game.reset(); },
         std::nullopt, "failed", 0},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ButtonRig rig;
        if (row.installed) rig.installed(*row.installed);
        if (row.arrange) row.arrange(rig);
        if (row.run) rig.fake->runs.push_back(*row.run);
        log::ScopedCapture logs;
        auto got = press_helper_button(std::nullopt, *rig.handle, row.ask);
        if (row.code) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *row.code);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_TRUE(got->helper.installed);
        }
        EXPECT_EQ(rig.fake->asked.size(), row.prompts);
        auto pressed = logs->find(kTarget, fmt::format("game helper: the owner pressed {}", helper_ask_text(row.ask)));
        ASSERT_EQ(pressed.size(), 1u);
        EXPECT_EQ(pressed[0].field_text("installed_revision"), row.installed->helper_revision == 1 ? "1" : "2");
        EXPECT_EQ(pressed[0].field_text("carried_revision"), "2");
        EXPECT_EQ(pressed[0].field_text("carried_exe"), carried_helper_sha256());
    }
}

TEST(HelperButtons, NoRecordFields) {
    ButtonRig rig;
    rig.fake->task = TaskState::NoTask;
    rig.fake->runs.push_back(ElevatedRun{ElevatedRun::Kind::Declined, 0});
    log::ScopedCapture logs;
    ASSERT_TRUE(press_helper_button(std::nullopt, *rig.handle, HelperAsk::Update));
    auto pressed = logs->containing("game helper: the owner pressed «Обновить»");
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0].field_text("installed_revision"), "- (no record)");
    EXPECT_EQ(pressed[0].field_text("installed_exe"), "- (no record)");
    EXPECT_EQ(pressed[0].field_text("installed_launch"), "-");
    EXPECT_EQ(pressed[0].field_text("mismatch"), "the helper is not installed");
    EXPECT_EQ(pressed[0].field_text("launch"), "C:\\Games\\Foo\\Launcher.exe (chosen by the owner)");
    EXPECT_EQ(pressed[0].field_text("found"), "-");

    auto without_revision = game_record();
    without_revision.helper_revision.reset();
    rig.installed(without_revision);
    rig.fake->runs.push_back(ElevatedRun{ElevatedRun::Kind::Declined, 0});
    logs->clear();
    ASSERT_TRUE(press_helper_button(std::nullopt, *rig.handle, HelperAsk::Update));
    EXPECT_EQ(logs->containing("game helper: the owner pressed")[0].field_text("installed_revision"), "none (0)");
}

TEST(HelperButtons, ASecondPressJudgesAfterTheFirst) {
    ButtonRig rig;
    rig.installed(outdated_record());
    std::promise<void> in_prompt, go_on;
    auto go = go_on.get_future().share();
    rig.fake->on_run = [&] {
        in_prompt.set_value();
        go.wait();
        rig.record();  // the update installs this build's helper
    };
    auto first = std::async(std::launch::async, [&] { return press_helper_button(std::nullopt, *rig.handle, HelperAsk::Update); });
    in_prompt.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return press_helper_button(std::nullopt, *rig.handle, HelperAsk::Update); });
    go_on.set_value();
    ASSERT_TRUE(first.get());
    auto view = second.get();
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->helper.outdated);
    EXPECT_EQ(rig.fake->asked.size(), 1u) << "the second found nothing to update";
}

}  // namespace
}  // namespace halvern::app::game_helper
