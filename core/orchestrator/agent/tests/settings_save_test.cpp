/*
 * Covers the settings that the agent writes to config.json outside the name: the two game-only
 * switches and the pause. The pause lives as a flag in the status, and the saving functions read
 * it there when they run, so the tests set the flag first and then call a save. Changes of the
 * game-only switches are also recorded in an event queue that the fixture installs in its own
 * slot. Configs without a file, files that cannot be replaced and saves with nothing to change are
 * run through as well. The last test does a save beside a runtime with a single worker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "core/orchestrator/agent/settings_save.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "core/state/config/tests/test_files.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::core::agent::testing {
namespace {

using log::Level;
using namespace std::chrono_literals;

class SettingsSave : public AgentFixture {
protected:
    // The slot belongs to the fixture, so the events counted are those of the test at hand and not
    // of some queue shared by the process.
    SettingsSave() {
        queue = std::make_shared<agent_events::AgentEventQueue>(std::nullopt, agent_events::QueueOptions{});
        agent_events::install_agent_event_queue(queue, slot);
    }
    // The pause config.json holds; none while no file was written.
    std::optional<bool> stored_paused() {
        const auto path = dir.path() / "config.json";
        if (!std::filesystem::exists(path)) return std::nullopt;
        auto stored = config::deserialize_config(platform::read_text(path));
        if (!stored) {
            // A file that cannot be parsed gives none as well, so the failure is noted here;
            // otherwise a test that expects no file would pass on a broken one.
            ADD_FAILURE() << "config.json does not read: " << stored.error().display();
            return std::nullopt;
        }
        return stored->paused;
    }
    // Changes the status flag alone. The config keeps its old value until a save copies the flag
    // over, which is what the tests look for.
    void set_paused(bool paused) {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.paused = paused;
    }
    // Counts without taking anything out, so the number grows over the whole test.
    std::size_t queued_events() {
        std::lock_guard lock(queue->mutex);
        return queue->events.size();
    }

    agent_events::QueueHandle queue;
    agent_events::QueueSlot slot;
};

TEST_F(SettingsSave, GameOnlyTwiceWritesAndRecordsOnce) {
    auto c = base_config();
    c.game = config::GameBinding{"D:/Games/chess.exe", "ChessWnd", " "};
    build(c);
    EXPECT_EQ(set_game_only_policy(*agent->settings, *agent->game_access, &driver, true, Disk::system(), slot),
              std::nullopt);
    // The same value again. It returns no error, but it must not write, record or tell game access
    // a second time, so the counts below stay at 1.
    EXPECT_EQ(set_game_only_policy(*agent->settings, *agent->game_access, &driver, true, Disk::system(), slot),
              std::nullopt);
    EXPECT_EQ(queued_events(), 1u);
    EXPECT_TRUE(config::deserialize_config(platform::read_text(dir.path() / "config.json"))->game_only);
    auto changed = logs->find(Level::Info, "game-only setting changed: the owner turned game-only on");
    ASSERT_EQ(changed.size(), 1u);
    // The log shows the last part of the game's path, not the folders before it.
    EXPECT_EQ(changed[0].field_text("game"), "chess.exe");
    EXPECT_EQ(logs->count("game-only setting unchanged"), 1u);
    EXPECT_EQ(calls->count("game_settings_changed true false the owner turned game-only on"), 1u);
    std::lock_guard lock(agent->game_access->mutex);
    EXPECT_TRUE(agent->game_access->policy.game_only);
}

TEST_F(SettingsSave, WithoutAFileTheGuestsSettingHoldsAndIsRecorded) {
    build(base_config(), false);
    // A config without a file is no failed save: the setting holds in memory and is recorded, the
    // result is no error and no warning is logged.
    EXPECT_EQ(apply_game_only_for_guests(*agent->settings, *agent->game_access, &driver, true, Disk::system(), slot),
              std::nullopt);
    EXPECT_TRUE(agent->settings->settings.config.game_only_for_guests);
    EXPECT_EQ(queued_events(), 1u);
    EXPECT_TRUE(logs->find(Level::Warn, "game-only setting not saved to config.json: ").empty());
}

TEST_F(SettingsSave, ThePauseSavedIsTheStatusFlagWhenTheSaveRuns) {
    set_paused(true);
    // No pause value is passed in. The save takes the flag as it stands when it runs, so of
    // several saves the last to run leaves the latest state in the file.
    save_pause_to_config(*agent->settings, *agent->status, *agent->pause_write, "the kill switch", Disk::system());
    EXPECT_EQ(stored_paused(), true);
    EXPECT_EQ(logs->count("the pause saved to config.json: it holds across a restart and an update"), 1u);
    save_pause_to_config(*agent->settings, *agent->status, *agent->pause_write, "the kill switch", Disk::system());
    EXPECT_EQ(logs->count("the pause in config.json is already so; not written again"), 1u);

    // A file that cannot be replaced is written over in place.
    core::testing::ManualDisk held;
    // A hundred refusals outlast the writer's tries to replace the file, so it falls back to
    // writing over the old content.
    held.files.hold_rename("config.json", 100);
    set_paused(false);
    save_pause_to_config(*agent->settings, *agent->status, *agent->pause_write, "the owner's resume", held.disk);
    EXPECT_EQ(stored_paused(), false);
    EXPECT_EQ(logs->count("the pause saved to config.json, written over in place (see the warning): the next start "
                          "accepts sessions"),
              1u);

    build(base_config(), false);
    // Set after build, since the flag belongs to the agent that build sets up.
    set_paused(true);
    save_pause_to_config(*agent->settings, *agent->status, *agent->pause_write, "the kill switch", Disk::system());
    EXPECT_EQ(logs->count("the pause not saved: this config has no file; in force for this run, but a restart or an "
                          "update would end it"),
              1u);
}

TEST_F(SettingsSave, APauseKeptForTheNextStartIsWrittenOnlyWhenPaused) {
    EXPECT_EQ(keep_pause_for_next_start(*agent->settings, *agent->status, "the orchestrator ended"),
              PauseKept::NotPaused);
    EXPECT_EQ(logs->count("the pause: not paused; nothing to keep"), 1u);
    // Nothing was paused, so not even a file with a false pause may appear.
    EXPECT_EQ(stored_paused(), std::nullopt);

    set_paused(true);
    EXPECT_EQ(keep_pause_for_next_start(*agent->settings, *agent->status, "the orchestrator ended"),
              PauseKept::Written);
    EXPECT_EQ(stored_paused(), true);
    EXPECT_EQ(logs->count("the pause written to config.json: the next start is paused too"), 1u);

    build(base_config(), false);
    set_paused(true);
    // The caller learns from the result that the pause will be lost, apart from the case where
    // there was none to keep.
    EXPECT_EQ(keep_pause_for_next_start(*agent->settings, *agent->status, "the orchestrator ended"),
              PauseKept::NotWritten);
    EXPECT_EQ(logs->count("the pause NOT written to config.json (this config has no file): the next start would not "
                          "be paused unless told so"),
              1u);
}

// Two locks and a write that retries while config.json is held: the save
// runs on the blocking pool, and the runtime's only worker stays free.
TEST(PauseSaveOffTheWorker, AHeldWriteLeavesTheOtherTasksRunning) {
    platform::TempDir dir;
    base::rt::Runtime runtime(base::rt::RuntimeOptions{.workers = 1});
    platform::FaultyFiles files;
    // The first rename is refused, which sends the save into the pause callback below; there it
    // waits for the other task, for about five seconds at most.
    files.hold_rename("config.json", 1);
    base::SeededRandom random(5);
    std::atomic<bool> waiting{false}, released{false}, freed_while_held{false};
    Disk disk{&files, &random, &base::system_clock(), [&](base::Duration) {
                  waiting = true;
                  for (int i = 0; i < 5000 && !released; ++i) std::this_thread::sleep_for(1ms);
                  freed_while_held = released.load();
              }};
    AgentDeps deps;
    deps.blocking = &runtime.blocking();
    deps.disk = &disk;
    deps.random = &random;
    auto made = new_agent(Settings{AgentFixture::base_config(), dir.path() / "config.json"}, nullptr,
                          InjectedObjects{}, deps);
    Agent agent = std::move(made.agent);
    {
        std::lock_guard lock(agent.status->mutex);
        agent.status->status.paused = true;
    }
    auto kill = runtime.spawn("kill-switch", [](Agent& agent) -> base::rt::Awaitable<void> {
        // Starts the save and returns, so joining this task does not mean that the file is
        // written.
        save_pause_in_background(agent, "the kill switch");
        co_return;
    }(agent));
    auto other = runtime.spawn("other", [](std::atomic<bool>& waiting, std::atomic<bool>& released)
                                            -> base::rt::Awaitable<void> {
        for (int i = 0; i < 5000 && !waiting; ++i) co_await base::rt::sleep_for(1ms);
        released = true;
    }(waiting, released));
    ASSERT_TRUE(kill.blocking_join().has_value());
    ASSERT_TRUE(other.blocking_join().has_value());
    // Waits for the save itself through the value it leaves in the settings, read under their lock
    // because the save runs on another thread.
    ASSERT_TRUE(base::testing::eventually([&] {
        std::lock_guard lock(agent.settings->mutex);
        return agent.settings->settings.config.paused;
    }));
    EXPECT_TRUE(freed_while_held.load());
}

}  // namespace
}  // namespace halvern::core::agent::testing
