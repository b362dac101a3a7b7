#include <gtest/gtest.h>

#include "core/orchestrator/agent/tests/agent_fixture.hpp"

namespace halvern::core::agent::testing {
namespace {

using log::Level;

class AgentState : public AgentFixture {};

TEST_F(AgentState, APausedConfigIsLoggedAndShownFromTheStart) {
    logs->clear();
    auto c = base_config();
    c.paused = true;
    c.input_not_reaching = true;
    c.game = config::GameBinding{"C:\\Games\\tetris.exe", "TetrisWnd", ""};
    c.game_only = true;
    build(c);
    auto lines = logs->records();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].message,
              "the window's «Управление не доходит» highlight carries over from config.json (controls did not reach "
              "an administrator's window without the driver)");
    EXPECT_EQ(lines[1].level, Level::Warn);
    EXPECT_TRUE(lines[1].message.starts_with("connections paused on this PC (carried over from config.json"));
    EXPECT_EQ(lines[2].message, "game access: the PC's game-only settings at start");
    EXPECT_EQ(lines[2].field_text("policy"), "game-only on, «Только для гостей» off, game tetris.exe");
    std::lock_guard lock(control->status->mutex);
    EXPECT_TRUE(control->status->status.paused);
    EXPECT_TRUE(control->status->status.input_not_reaching);
    EXPECT_FALSE(control->status->status.connected);
}

TEST_F(AgentState, AnUnpausedConfigLogsOneLineBeforeTheGamePolicy) {
    logs->clear();
    build();
    auto lines = logs->records();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Level::Debug);
    EXPECT_EQ(lines[0].message, "connections not paused at start (config.json)");
    EXPECT_EQ(lines[1].field_text("policy"), "game-only off, «Только для гостей» off, game none");
}

TEST_F(AgentState, WithoutRandomBytesTheSeedComesFromTheClockAndTheProcess) {
    base::FailingRandom broken("getrandom failed");
    auto seed_at = [&](std::int64_t ns, std::uint32_t pid) {
        AgentDeps deps;
        deps.timers = &sim.timers();
        deps.random = &broken;
        deps.wall_ns = [ns] { return ns; };
        deps.process_id = [pid] { return pid; };
        return new_agent(Settings{base_config(), std::nullopt}, nullptr, InjectedObjects{}, deps).agent.jitter_seed;
    };
    logs->clear();
    EXPECT_EQ(seed_at(1'700'000'000'123'456'789, 4242), 1'700'000'000'123'456'789ull ^ (4242ull << 32));
    auto line = logs->find("halvern_core::reconnect",
                           "reconnect jitter: no random seed from the system (getrandom failed); seeded from the clock "
                           "and the process id");
    EXPECT_EQ(line.size(), 1u);
    EXPECT_NE(seed_at(1'700'000'000'123'456'789, 4242), seed_at(1'700'000'000'123'457'001, 4243));
    EXPECT_EQ(seed_at(-5, 1), 1ull << 32);  // a clock before 1970 counts as 0
    EXPECT_NE(agent->jitter_seed, 0u);
}

TEST_F(AgentState, TheControlHandleSharesTheAgentsRecords) {
    EXPECT_EQ(control->status, agent->status);
    EXPECT_EQ(control->settings, agent->settings);
    EXPECT_EQ(control->live, agent->live);
    EXPECT_EQ(control->trusted_view_version, 0u);
    AgentControl copy = *control;
    EXPECT_TRUE(copy.commands.same_channel(control->commands));
    ASSERT_TRUE(copy.commands.try_send(AgentCommand{AgentCommand::Retry{}}));
    auto taken = agent->commands.try_recv();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->step_name(), "retry");
    EXPECT_EQ((AgentCommand{AgentCommand::RequestPairing{}}.step_name()), "request_pairing");
    EXPECT_EQ((AgentCommand{AgentCommand::ResumedFromSleep{}}.step_name()), "resumed_from_sleep");
    // The relay's record carries its capacity and its two times.
    EXPECT_EQ(agent->relay->hold_cap, 256u);
    EXPECT_EQ(agent->relay->handback_wait, std::chrono::seconds(1));
    EXPECT_EQ(agent->relay->report_window, std::chrono::seconds(60));
    EXPECT_FALSE(read_shared_state(*agent->goodbye).has_value());
}

TEST_F(AgentState, TheFirstOrdinaryEndReasonStays) {
    logs->clear();
    note_orchestrator_end(agent->live_sessions, "replaced: it stops by its own decision");
    note_orchestrator_end(agent->live_sessions, "nothing can command it any more");
    EXPECT_EQ(logs->count("the orchestrator's end is an ordinary one from here"), 1u);
    EXPECT_EQ(agent->live_sessions.ordinary_end, "replaced: it stops by its own decision");
}

TEST_F(AgentState, ASleepingSubscriberLagsByOneAfter65EventsThenReadsTheKeptOnesInOrder) {
    for (std::uint64_t i = 0; i < 65; ++i) {
        emit_agent_event(*agent, OrchestratorEvent{OrchestratorEvent::SignalingConnected{i}});
    }
    auto first = subscriber->try_recv();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().why, base::rt::RecvError::lagged);
    EXPECT_EQ(first.error().lost, 1u);
    for (std::uint64_t i = 1; i < 65; ++i) {
        auto e = subscriber->try_recv();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(std::get<OrchestratorEvent::SignalingConnected>(e->v).bindings, i);
    }
    EXPECT_FALSE(subscriber->try_recv().has_value());
}

TEST_F(AgentState, AnEventWithNobodyListeningIsOneTraceLine) {
    subscriber.reset();
    logs->clear();
    emit_agent_event(*agent, OrchestratorEvent{OrchestratorEvent::SessionEnded{"s9", "agent_ended"}});
    auto records = logs->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Trace);
    EXPECT_EQ(records[0].message, "agent event: no subscriber");
    EXPECT_EQ(records[0].field_text("event"), "SessionEnded { session_id: \"s9\", reason: \"agent_ended\" }");

    // A subscriber taken later sees only what comes after it.
    subscriber.emplace(control->events.subscribe());
    emit_agent_event(*agent, OrchestratorEvent{OrchestratorEvent::SignalingRefused{Refusal{Refusal::Replaced{}}}});
    emit_agent_event(*agent,
                     OrchestratorEvent{OrchestratorEvent::SignalingRefused{Refusal{Refusal::Fatal{"device_blocked"}}}});
    auto seen = events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(debug_text(seen[0]), "SignalingRefused(Replaced)");
    EXPECT_EQ(debug_text(seen[1]), "SignalingRefused(Fatal { code: \"device_blocked\" })");
}

TEST_F(AgentState, TheLiveRegisterIsReadAsACopy) {
    {
        std::lock_guard lock(agent->live->mutex);
        agent->live->generation = 3;
        agent->live->key_ids = {"b", "a"};
    }
    auto view = read_live_register(*control->live);
    EXPECT_EQ(view.generation, 3u);
    EXPECT_EQ(view.key_ids, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace halvern::core::agent::testing
