// The exit as a list of recorded steps: their order, the reasons and kinds
// read from the end-of-session flag at its two reads, missing states passed
// over, and the access cache's last write bounded when a write is stuck.

#include <gtest/gtest.h>

#include <deque>

#include "app/src/start/exit/exit.hpp"
#include "base/log/capture_sink.hpp"
#include "core/state/records/journal/journal.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::exit {
namespace {

class Recording final : public ExitNeighbours {
public:
    std::vector<std::string> steps;
    std::deque<bool> ending;  // the answers of successive reads
    AgentBindings bindings;

    void note_app_leaving(std::string_view why) override { steps.push_back("leaving " + std::string(why)); }
    bool stop_stall_watch(std::string_view) override {
        steps.push_back("stall watch");
        return true;
    }
    bool windows_session_ending() override {
        bool v = ending.empty() ? false : ending.front();
        if (!ending.empty()) ending.pop_front();
        return v;
    }
    GoodbyeOutcome end_sessions_for_exit(core::agent::AgentControl&, transport::signaling::GoodbyeReason why) override {
        steps.push_back(why == transport::signaling::GoodbyeReason::Shutdown ? "goodbye shutdown" : "goodbye quit");
        return GoodbyeOutcome::Flushed;
    }
    GoodbyeOutcome end_sessions_for_failure(core::agent::AgentControl&, std::string_view reason) override {
        steps.push_back("no goodbye, the sessions ended as " + std::string(reason));
        return GoodbyeOutcome::Confirmed;
    }
    AgentBindings agent_bindings(core::agent::AgentControl&) override {
        steps.push_back("bindings");
        return bindings;
    }
    bool supervisor_exit_asked() override { return false; }
    void report_probation_exit(bool) override { steps.push_back("probation"); }
    void wait_agent_events_written() override { steps.push_back("agent events"); }
    void record_exit(core::run_state::ExitKind kind, std::string_view why) override {
        steps.push_back(std::string(kind == core::run_state::ExitKind::OsShutdown ? "os_shutdown " : "app_exit ") +
                        std::string(why));
    }
    void teardown_log_files(std::string_view why) override { steps.push_back("logs " + std::string(why)); }
};

struct Fixture {
    Fixture() {
        agent.emplace(core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{}));
        states.control = std::make_shared<core::agent::AgentControl>(agent->control);
        states.journal = core::journal::open_journal(std::nullopt, 0);
        states.cache = std::make_shared<access_cache::AccessCache>();
        states.cache->path = dir.path() / access_cache::kFileName;
        states.cache->clock = &clock;
    }
    platform::TempDir dir;
    base::ManualClock clock;
    std::optional<core::agent::NewAgent> agent;
    ExitStates states;
    Recording n;
    log::ScopedCapture logs;
};

TEST(ExitSequence, StepsRunInOrderAndTheEndOfSessionFlagIsReadTwice) {
    struct Row {
        const char* name;
        std::deque<bool> ending;
        int code;
        const char* goodbye;
        const char* record;
    };
    const Row rows[] = {
        {"a quit says its goodbye", {false, false}, 0, "goodbye quit", "app_exit exit"},
        {"Windows ending the session says the shutdown's", {true, true}, 0, "goodbye shutdown",
         "os_shutdown exit: Windows ends the session"},
        {"an end of the session cancelled between the two reads is an app exit", {true, false}, 0,
         "goodbye shutdown", "app_exit exit"},
        {"the lost display's exit ends the sessions with its failure and says no goodbye", {false}, 6,
         "no goodbye, the sessions ended as capture_lost", "app_exit exit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        f.n.ending = row.ending;
        f.n.bindings = {{}, true};
        run_exit_sequence(f.n, f.states, f.clock, row.code);
        std::vector<std::string> expected{"leaving exit", "stall watch", row.goodbye, "bindings", "probation",
                                          "agent events", row.record, "logs app_exit"};
        EXPECT_EQ(f.n.steps, expected);
        EXPECT_EQ(f.logs->find("halvern_app_lib::system", "exiting").size(), 1u);
        auto drained = f.logs->find("halvern_app_lib", "exit: the connection journal's writer drained");
        ASSERT_EQ(drained.size(), 1u);
        EXPECT_EQ(drained[0].field_text("drained"), "true");
        EXPECT_EQ(drained[0].field_text("limit_ms"), "2000");
        // The server's empty list of this run is the cache's first write.
        EXPECT_TRUE(std::filesystem::exists(*f.states.cache->path));
    }
}

TEST(ExitSequence, MissingStatesArePassedOverAndTheLaterStepsRun) {
    Fixture f;
    f.states = {};
    run_exit_sequence(f.n, f.states, f.clock);
    EXPECT_EQ(f.n.steps, (std::vector<std::string>{"leaving exit", "stall watch", "probation", "agent events",
                                                   "app_exit exit", "logs app_exit"}));
    for (auto line : {"no agent at exit: no goodbye to the backend", "no connection journal to close at exit",
                      "no access cache or agent at exit: the cache is not checked"}) {
        EXPECT_EQ(f.logs->find(log::Level::Warn, line).size(), 1u) << line;
    }
}

TEST(ExitSequence, AnExitRequestIsOnlyNoted) {
    Fixture f;
    for (int i = 0; i < 2; ++i) {
        on_run_event(f.n, f.states, {platform::shell::RunEventKind::ExitRequested, 3}, f.clock);
    }
    EXPECT_EQ(f.n.steps, (std::vector<std::string>{"leaving exit requested", "leaving exit requested"}));
    auto asked = f.logs->find("halvern_app_lib", "exit requested");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].field_text("exit_code"), "3");
}

TEST(ExitSequence, AListNotHeardIsNotWrittenButAWaitingOneIsAndAStuckWriteDoesNotHoldTheExit) {
    Fixture f;
    platform::write_text(*f.states.cache->path, "old");
    // Not heard this run: nothing planned, nothing written.
    run_exit_sequence(f.n, f.states, f.clock);
    EXPECT_EQ(platform::read_text(*f.states.cache->path), "old");

    // A list planned by the watcher and not written yet, behind a write stuck on the disk.
    Fixture g;
    transport::signaling::BindingInfo anna;
    anna.telegram_user_id = 7;
    anna.first_name = "Anna";
    ASSERT_TRUE(access_cache::compare_access_lists(*g.states.cache, {anna}, true, "state watcher"));
    std::unique_lock stuck(g.states.cache->write_lock);
    std::thread exit_thread([&] { run_exit_sequence(g.n, g.states, g.clock); });
    exit_thread.join();
    stuck.unlock();
    EXPECT_EQ(g.logs->containing("access cache: a planned write is not done yet; written here and now").size(), 1u);
    EXPECT_EQ(g.logs->containing("a write still runs past the exit's wait").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(*g.states.cache->path));
    EXPECT_EQ(g.n.steps.back(), "logs app_exit");
}

}  // namespace
}  // namespace halvern::app::exit
