#include <gtest/gtest.h>

#include "app/src/helper/game_helper/tests/rig.hpp"
#include "app/src/helper/game_helper/watch.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::game_helper {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct WatchRig : Rig {
    GameHelperWatch watch{handle};

    // Cycles of 500 ms until `until` returns true or `limit` has passed;
    // the time passed.
    template <class Until>
    base::Duration run(base::Duration limit, Until until) {
        base::Duration passed{};
        while (passed < limit) {
            clock->advance(milliseconds(500));
            passed += milliseconds(500);
            watch.cycle();
            if (until()) break;
        }
        return passed;
    }
    void run_for(base::Duration d) {
        run(d, [] { return false; });
    }
    [[nodiscard]] std::int64_t since_made_s() const { return whole_s(clock->now() - handle->made_at); }
    static std::int64_t whole_s(base::Duration d) { return std::chrono::duration_cast<seconds>(d).count(); }
};

TEST(HelperWatch, TheStartStartsAMatchingHelpersTaskOnly) {
    struct Row {
        const char* name;
        bool enabled;
        bool record;
        bool outdated;
        platform::TaskRunState task;
        const char* mismatch;
        int runs;
    } rows[] = {
        {"matches", true, true, false, platform::TaskRunState::NotRunning, "none", 1},
        {"matches and outdated", true, true, true, platform::TaskRunState::NotRunning, "none", 1},
        {"matches, running", true, true, false, platform::TaskRunState::Running, "none", 0},
        {"switched off", false, true, false, platform::TaskRunState::NotRunning, "none", 0},
        {"not installed", true, false, false, platform::TaskRunState::NotRunning, "the helper is not installed", 0},
        {"task gone", true, true, false, platform::TaskRunState::NoTask, "the helper is not installed", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture logs;
        WatchRig rig;
        rig.handle->config->settings.config.game_helper = row.enabled;
        if (row.record) {
            auto r = game_record();
            if (row.outdated) r.task_priority.reset();
            rig.record(r);
        }
        rig.task(row.task);
        rig.watch.start();
        EXPECT_EQ(rig.scheduler->run_calls(), row.runs);
        auto line = logs->find(kTarget, "game helper at the app's start");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0].field_text("enabled"), row.enabled ? "true" : "false");
        EXPECT_EQ(line[0].field_text("mismatch"), row.mismatch);
        EXPECT_EQ(line[0].field_text("outdated"), row.outdated ? "true" : "false");
        EXPECT_EQ(line[0].field_text("launch"), "C:\\Games\\Foo\\Launcher.exe (chosen by the owner)");
        EXPECT_EQ(logs->containing("game helper installation read (the app started): ").size(), 1u);
    }
}

TEST(HelperWatch, AStoppedHelperIsStartedAgainWithAGrowingBackOff) {
    log::ScopedCapture logs;
    WatchRig rig;
    rig.record();
    rig.task(platform::TaskRunState::NotRunning);
    rig.watch.start();
    ASSERT_EQ(rig.scheduler->run_calls(), 1);  // the start's own

    std::vector<std::int64_t> looks;
    std::int64_t last = 0;
    for (int i = 0; i < 6; ++i) {
        int runs = rig.scheduler->run_calls();
        rig.run(seconds(2000), [&] { return rig.scheduler->run_calls() > runs; });
        looks.push_back(rig.since_made_s() - last);
        last = rig.since_made_s();
    }
    EXPECT_EQ(looks, (std::vector<std::int64_t>{60, 120, 240, 480, 960, 960}));
    auto started = logs->containing("game helper: its task started again — the helper is on and installed, no state.json of "
                                    "it is there (stale after 90 s) and its task is not running: it stopped (crashed, or ended)");
    ASSERT_EQ(started.size(), 6u);
    std::vector<std::string> restart, next;
    for (const auto& r : started) {
        restart.push_back(r.field_text("restart"));
        next.push_back(r.field_text("next_look_in_s"));
    }
    EXPECT_EQ(restart, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(next, (std::vector<std::string>{"120", "240", "480", "960", "960", "960"}));
}

TEST(HelperWatch, FreshAgainClearsTheCountAndTheNextStaleSpellWaitsFromTheLastLook) {
    log::ScopedCapture logs;
    WatchRig rig;
    rig.record();
    rig.task(platform::TaskRunState::NotRunning);
    rig.scheduler->set_run_answer(std::unexpected(std::string("the task is disabled")));
    rig.watch.start();
    rig.run(seconds(200), [&] { return rig.scheduler->run_calls() == 3; });
    EXPECT_EQ(rig.since_made_s(), 180);
    auto failed = logs->containing("game helper: its task did not start again (the task is disabled) — ");
    ASSERT_EQ(failed.size(), 2u) << "a failed start counts as a restart";
    EXPECT_EQ(failed[1].field_text("next_look_in_s"), "240");

    rig.state(state_at(rig.now_ms()));
    rig.run(seconds(3), [] { return false; });
    auto fresh = logs->find(kTarget, "game helper: its state.json is fresh again after its task was started again");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].field_text("restarts"), "2");
    EXPECT_EQ(rig.handle->restart.copy().restarts, 0u);

    // Written last at 163 s: stale after 253 s, more than 60 s after the
    // last look, so it is looked at in the first check that finds it stale.
    rig.state(state_at(rig.now_ms() - 20'000));
    int runs = rig.scheduler->run_calls();
    rig.run(seconds(200), [&] { return rig.scheduler->run_calls() > runs; });
    EXPECT_GT(rig.since_made_s(), 253);
    EXPECT_LE(rig.since_made_s(), 256);
    auto again = logs->containing("game helper: its task did not start again (the task is disabled) — the helper is on and "
                                  "installed, its newest state.json was written ");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].field_text("restart"), "1");
    EXPECT_EQ(logs->find(kTarget, "game helper: its state.json is fresh again after its task was started again").size(), 1u);
}

TEST(HelperWatch, ConditionsWithoutARestartAreLoggedOnce) {
    struct Row {
        const char* name;
        std::expected<platform::TaskRunState, std::string> task;
        const char* line;
        const char* reason;
    } rows[] = {
        {"running", platform::TaskRunState::Running,
         "game helper: the helper is on and installed, but no state.json of it is there (stale after 90 s) while its task runs: "
         "the helper hangs, or cannot write its state; not restarted",
         "running"},
        {"gone", platform::TaskRunState::NoTask,
         "game helper: the helper is on and installed, but no state.json of it is there and its task is gone: nothing to start "
         "(Settings asks for the setup)",
         "absent"},
        {"unread", std::unexpected(std::string("task state: broken")),
         "game helper: the helper is on and installed, but no state.json of it is there and its task not read (task state: "
         "broken): not started",
         "unread: task state: broken"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture logs;
        WatchRig rig;
        rig.record();
        rig.task(platform::TaskRunState::Running);
        rig.watch.start();
        rig.scheduler->set_state(helper_task_name(kSid), row.task);
        int before = rig.scheduler->state_calls();
        rig.run_for(seconds(60 + 120 + 240 + 2));
        EXPECT_EQ(logs->find(kTarget, row.line).size(), 1u);
        EXPECT_EQ(rig.handle->restart.copy().last_reason, row.reason);
        EXPECT_EQ(rig.scheduler->run_calls(), 0);
        // Without a restart the back-off stays 60 s; NoTask is stored and
        // ends the looking until the installation is read again.
        EXPECT_EQ(rig.scheduler->state_calls() - before, row.task == platform::TaskRunState::NoTask ? 1 : 7);
    }
}

TEST(HelperWatch, NoLookWithoutTheHelperOnItsRecordOrItsTaskOrWhileAChangeRuns) {
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        log::ScopedCapture logs;
        WatchRig rig;
        if (variant != 1) rig.record();
        rig.task(variant == 2 ? platform::TaskRunState::NoTask : platform::TaskRunState::Running);
        rig.handle->config->settings.config.game_helper = variant != 0;
        rig.watch.start();
        int before = rig.scheduler->state_calls();
        rig.run_for(seconds(200));
        EXPECT_EQ(rig.scheduler->state_calls(), before);
        EXPECT_TRUE(logs->containing("game helper: the helper is on").empty());
    }

    log::ScopedCapture logs;
    WatchRig rig;
    rig.record();
    rig.task(platform::TaskRunState::NotRunning);
    rig.watch.start();
    {
        std::lock_guard change(rig.handle->installation_change_lock);
        rig.run_for(seconds(70));
        EXPECT_EQ(rig.scheduler->run_calls(), 1);
        EXPECT_GE(logs->find(kTarget, "game helper: its state.json is stale, but a change is running: its task is looked at "
                                      "after it").size(),
                  2u);
    }
    rig.run_for(seconds(2));
    EXPECT_EQ(rig.scheduler->run_calls(), 2) << "looked at in the first state check after the change";
}

TEST(HelperWatch, TheRecordIsReadAgainEveryFiveSecondsAndAChangedErrorIsLogged) {
    log::ScopedCapture logs;
    WatchRig rig;
    rig.record();
    rig.task(platform::TaskRunState::Running);
    rig.watch.start();
    rig.watch.cycle();
    EXPECT_TRUE(logs->containing("game helper: the installed record changed on disk").empty()) << "no step in the first cycle";
    write_file(rig.install / "record.json", "{");
    rig.run_for(seconds(5));
    write_file(rig.install / "record.json", "[");
    rig.run_for(seconds(5));
    rig.run_for(seconds(5));
    auto changes = logs->containing("game helper: the installed record changed on disk: record unreadable (record.json unreadable: ");
    EXPECT_EQ(changes.size(), 2u);
    EXPECT_EQ(rig.handle->install.copy().task, TaskState::Running) << "the task state stays";
    EXPECT_EQ(restart_backoff(0), seconds(60));
    EXPECT_EQ(restart_backoff(3), seconds(480));
    EXPECT_EQ(restart_backoff(40), seconds(960));
}

}  // namespace
}  // namespace halvern::app::game_helper
