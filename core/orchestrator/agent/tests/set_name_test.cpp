/*
 * Runs the owner's commands for the device name and for a retry through the agent's command
 * handler, then compares three places: the settings in memory, config.json and the messages to the
 * backend. A name is trimmed and checked before anything changes, so a refusal leaves all three
 * alone. A name that passes holds in memory and is sent even when it cannot be written. The last
 * test uses a real runtime with one worker to show that a slow write does not block other tasks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"
#include "core/orchestrator/agent/command.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "core/state/config/tests/test_files.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::core::agent::testing {
namespace {

using log::Level;
using namespace std::chrono_literals;

class SetName : public AgentFixture {
protected:
    void command(AgentCommand c) { sim.run(handle_agent_command(*agent, outbox(), std::move(c))); }
    void set_name(std::string name) { command(AgentCommand{AgentCommand::SetName{std::move(name)}}); }
    // Parses the file itself, so it shows what was written and not what the agent remembers. The
    // marker text keeps a missing file apart from an empty name.
    std::string stored_name() {
        auto path = dir.path() / "config.json";
        if (!std::filesystem::exists(path)) return "<no file>";
        return config::deserialize_config(platform::read_text(path))->name;
    }
};

TEST_F(SetName, TheNameIsCheckedStoredAndSent) {
    const std::string sixty_four(64, 'x');
    struct Row {
        std::string typed;
        std::optional<std::string> stored;  // none: refused
        std::string_view why;
    };
    const Row rows[] = {
        {"  Living room PC \xEF\xBB\xBF", "Living room PC", ""},
        {" " + sixty_four + " ", sixty_four, ""},
        {sixty_four + "y", std::nullopt, "too_long"},
        {"Living\troom", std::nullopt, "control_char"},
        {"   ", std::nullopt, "empty"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.typed);
        std::string before = agent->settings->settings.config.name;
        logs->clear();
        set_name(r.typed);
        if (r.stored) {
            EXPECT_EQ(sent_lines(), std::vector<std::string>{"device_name " + *r.stored});
            EXPECT_EQ(agent->settings->settings.config.name, *r.stored);
            EXPECT_EQ(stored_name(), *r.stored);
            auto changed = logs->find(Level::Info, "device name changed; sending it to the backend, the Mini App follows");
            ASSERT_EQ(changed.size(), 1u);
            EXPECT_EQ(changed[0].field_text("from"), before);
        } else {
            EXPECT_TRUE(sent().empty());
            EXPECT_EQ(agent->settings->settings.config.name, before);
            auto refused = logs->containing("; the old one stays");
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].field_text("why"), r.why);
            EXPECT_EQ(refused[0].field_text("name"), r.typed);
        }
    }
    EXPECT_EQ(logs->count("device name refused (a device name cannot be empty); the old one stays"), 1u);

    // The same name again, after trimming: nothing written, nothing sent.
    std::filesystem::remove(dir.path() / "config.json");
    logs->clear();
    set_name(" " + sixty_four + "\t");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(stored_name(), "<no file>");
    EXPECT_EQ(logs->count("device name set to the one it already has"), 1u);
}

TEST_F(SetName, WithoutAFileTheNameHoldsForThisRunAndStillGoesOut) {
    build(base_config(), false);
    set_name("Den");
    EXPECT_EQ(agent->settings->settings.config.name, "Den");
    EXPECT_EQ(stored_name(), "<no file>");
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"device_name Den"});
}

TEST_F(SetName, AFailedSaveKeepsTheNameInForceAndSendsIt) {
    // The writer cannot put a file where a directory stands, so the save fails for certain.
    std::filesystem::create_directories(dir.path() / "config.json");  // a folder where the file should be
    set_name("Den");
    EXPECT_EQ(agent->settings->settings.config.name, "Den");
    EXPECT_EQ(logs->containing("device name not saved to config.json: ").size(), 1u);
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"device_name Den"});
}

TEST_F(SetName, RetryOnALiveConnectionChangesNothing) {
    command(AgentCommand{AgentCommand::Retry{}});
    EXPECT_EQ(logs->count("owner asked to retry while connected: nothing to do"), 1u);
    EXPECT_TRUE(sent().empty());
}

// A config.json held by another program makes the writer wait and retry for
// up to a second. That wait must not take the runtime's only worker: the
// other task here releases the held write, which it can do only while the
// worker is free.
TEST(SetNameOffTheWorker, AHeldWriteLeavesTheOtherTasksRunning) {
    platform::TempDir dir;
    base::rt::Runtime runtime(base::rt::RuntimeOptions{.workers = 1});
    platform::FaultyFiles files;
    // One refused rename makes the writer wait once; its second try goes through, so the name is
    // on disk at the end.
    files.hold_rename("config.json", 1);
    base::SeededRandom random(3);
    std::atomic<bool> waiting{false};
    std::atomic<bool> released{false};
    std::atomic<bool> freed_while_held{false};
    // Takes the place of the writer's pause between tries. It blocks its thread until the other
    // task sets released, for 5000 steps of 1 ms at most. Were this the only worker, the other
    // task could not run, the loop would run out and freed_while_held would stay false, so the
    // test fails instead of hanging.
    Disk disk{&files, &random, &base::system_clock(), [&](base::Duration) {
                  waiting = true;
                  for (int i = 0; i < 5000 && !released; ++i) std::this_thread::sleep_for(1ms);
                  freed_while_held = released.load();
              }};
    config::Config c = AgentFixture::base_config();
    AgentDeps deps;
    deps.blocking = &runtime.blocking();
    deps.disk = &disk;
    deps.random = &random;
    auto made = new_agent(Settings{c, dir.path() / "config.json"}, nullptr, InjectedObjects{}, deps);
    Agent agent = std::move(made.agent);
    Outbox outbox = agent.outbox;

    // The flags are parameters and not captures: the closure is a temporary that is gone before
    // the coroutine resumes, while parameters live in its frame. The flags themselves outlast both
    // tasks, which are joined below.
    auto other = runtime.spawn("other", [](std::atomic<bool>& waiting, std::atomic<bool>& released)
                                            -> base::rt::Awaitable<void> {
        // Awaiting gives the worker back between looks; a sleep of the thread would hold it and
        // spoil the test.
        for (int i = 0; i < 5000 && !waiting; ++i) co_await base::rt::sleep_for(1ms);
        released = true;
    }(waiting, released));
    auto name = runtime.spawn("set-name",
                              handle_agent_command(agent, outbox, AgentCommand{AgentCommand::SetName{"Den"}}));
    ASSERT_TRUE(name.blocking_join().has_value());
    ASSERT_TRUE(other.blocking_join().has_value());
    EXPECT_TRUE(freed_while_held.load());
    EXPECT_EQ(files.renames_refused(), 1);
    EXPECT_EQ(config::deserialize_config(platform::read_text(dir.path() / "config.json"))->name, "Den");
}

}  // namespace
}  // namespace halvern::core::agent::testing
