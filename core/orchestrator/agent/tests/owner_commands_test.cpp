#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/overload.hpp"
#include "base/runtime/async.hpp"
#include "core/orchestrator/agent/announce.hpp"
#include "core/orchestrator/agent/command.hpp"
#include "core/orchestrator/agent/exit.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "core/state/records/journal/sessions.hpp"

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;
using owner_request::OwnerRequestStage;
using transport::signaling::OwnerRequestKind;

class OwnerCommands : public AgentFixture {
protected:
    void command(AgentCommand c) { sim.run(handle_agent_command(*agent, outbox(), std::move(c))); }
    void bind(std::int64_t user, Role role) {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.bound.push_back(BoundPerson{user, role, std::nullopt, std::nullopt});
    }
    bool paused() {
        std::lock_guard lock(agent->status->mutex);
        return agent->status->status.paused;
    }
    std::vector<std::string> ended_events() {
        std::vector<std::string> out;
        for (auto& e : events()) {
            if (auto* ended = std::get_if<OrchestratorEvent::SessionEnded>(&e.v)) {
                out.push_back(ended->session_id + " " + ended->reason);
            }
        }
        return out;
    }
};

TEST_F(OwnerCommands, TheKillSwitchEndsEverythingAndPauses) {
    add_live("s1", 42);
    add_pending("r1", 7);
    agent->pause_book = {5, 6};
    command(AgentCommand{AgentCommand::KillSwitch{}});
    EXPECT_TRUE(paused());
    EXPECT_EQ(calls->calls.front(), "release_all kill switch");  // the release goes before any end
    const auto lines = sent_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "session_end s1 kill_switch"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "session_end r1 kill_switch"), lines.end());
    EXPECT_TRUE(agent->pause_book.empty());
    EXPECT_TRUE(admission.sessions.empty());  // nothing holds the trusted-devices window
    EXPECT_EQ(logs->count("KILL SWITCH: ending every session; new connections are refused until the owner resumes"), 1U);

    // Again while paused: the same steps, but the pause is not a new one.
    agent->pause_book = {5};
    command(AgentCommand{AgentCommand::KillSwitch{}});
    EXPECT_EQ(agent->pause_book.size(), 1U);
    EXPECT_TRUE(paused());

    command(AgentCommand{AgentCommand::Resume{}});
    EXPECT_FALSE(paused());
    EXPECT_TRUE(agent->pause_book.empty());
    command(AgentCommand{AgentCommand::Resume{}});
    EXPECT_EQ(logs->count("owner asked to resume while not paused: nothing to do"), 1U);
}

TEST_F(OwnerCommands, EndSessionsJournalsEndedOnPcAndTellsTheBackendOwnerEnded) {
    command(AgentCommand{AgentCommand::EndSessions{}});
    EXPECT_EQ(logs->count("end sessions on this PC: nobody is connected or connecting; nothing to end"), 1U);
    EXPECT_TRUE(calls->calls.empty());

    open_journal();
    add_live("s1", 42);
    add_pending("r1", 7);
    command(AgentCommand{AgentCommand::EndSessions{}});
    EXPECT_FALSE(paused());
    const auto lines = sent_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "session_end s1 owner_ended"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "session_end r1 owner_ended"), lines.end());
    EXPECT_EQ(calls->count("release_all end sessions on this PC"), 1U);
    EXPECT_TRUE(admission.sessions.empty());
}

TEST_F(OwnerCommands, UnbindAndMakeOwner) {
    bind(1, Role::Owner);
    bind(2, Role::Guest);
    struct Row {
        AgentCommand::Unbind unbind;
        std::vector<std::string> sent;
        std::size_t unbound;
    };
    command(AgentCommand{AgentCommand::Unbind{2}});
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"unbind"});
    EXPECT_EQ(calls->count("person_unbound 2 guest pc"), 1U);
    command(AgentCommand{AgentCommand::Unbind{99}});  // not listed: unbound as a guest all the same
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"unbind"});
    EXPECT_EQ(calls->count("person_unbound 99 guest pc"), 1U);

    command(AgentCommand{AgentCommand::Unbind{1}});  // the owner: an owner request
    auto sent_now = sent();
    ASSERT_EQ(sent_now.size(), 1U);
    EXPECT_EQ(sent_now[0].as<AgentToServer::OwnerRequest>().kind, OwnerRequestKind::UnbindOwner);
    EXPECT_EQ(calls->count("person_unbound 1"), 0U);

    command(AgentCommand{AgentCommand::MakeOwner{2}});  // one in flight already
    EXPECT_TRUE(sent().empty());
    {
        std::lock_guard lock(agent->status->mutex);
        const auto& rows = agent->status->status.owner_request.rows;
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].outcome, owner_request::OwnerRequestOutcome::Busy);
    }
}

TEST_F(OwnerCommands, ACancelGoesOnlyForAnOpenedRequest) {
    struct Row {
        std::optional<std::string> request_id;
        OwnerRequestStage stage;
        bool sent;
    };
    const Row rows[] = {
        {std::nullopt, OwnerRequestStage::Asked, false},
        {"or-1", OwnerRequestStage::Asked, false},
        {"or-1", OwnerRequestStage::Pending, true},
        {"or-1", OwnerRequestStage::Rechecking, true},
        {"or-1", OwnerRequestStage::Cancelling, false},
    };
    for (const auto& row : rows) {
        {
            std::lock_guard lock(agent->status->mutex);
            owner_request::OwnerRequestInFlight in_flight;
            in_flight.request_id = row.request_id;
            in_flight.telegram_user_id = 2;
            in_flight.stage = row.stage;
            agent->status->status.owner_request.in_flight = in_flight;
        }
        command(AgentCommand{AgentCommand::CancelOwnerRequest{}});
        EXPECT_EQ(sent_lines().size(), row.sent ? 1U : 0U) << owner_request::stage_name(row.stage);
        std::lock_guard lock(agent->status->mutex);
        const auto stage = agent->status->status.owner_request.in_flight->stage;
        EXPECT_EQ(stage, row.sent ? OwnerRequestStage::Cancelling : row.stage);
    }
}

TEST_F(OwnerCommands, WakeFromSleepStartsTheNonceBookOver) {
    FakeKeyStore store;
    store.batches = 3;
    store.spent = 5;
    agent->key_store = &store;
    command(AgentCommand{AgentCommand::ResumedFromSleep{}});  // no nonce pool on this connection
    EXPECT_EQ(store.clears, 1U);
    EXPECT_TRUE(sent().empty());
    const auto cleared = logs->find("halvern_core::viewer_keys::nonce", "nonce book: cleared (resume from sleep)");
    ASSERT_EQ(cleared.size(), 1U);
    EXPECT_EQ(cleared[0].field_text("spent"), "5");

    agent->keys.nonce_pool = true;
    command(AgentCommand{AgentCommand::ResumedFromSleep{}});
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"session_nonces"});
    EXPECT_EQ(agent->last_batch_at, sim.timers().now());
}

TEST_F(OwnerCommands, TheWindowSidesTickReadsTheLinkAndTheBoundPeople) {
    bind(2, Role::Owner);
    {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.connected = true;
        owner_request::OwnerRequestInFlight f;
        f.telegram_user_id = 2;
        f.since = 1'000;
        f.stage = OwnerRequestStage::Rechecking;
        agent->status->status.owner_request.in_flight = f;
    }
    owner_request_tick(*control->status, 6'000);
    std::lock_guard lock(agent->status->mutex);
    EXPECT_FALSE(agent->status->status.owner_request.in_flight);
    ASSERT_EQ(agent->status->status.owner_request.rows.size(), 1U);
    EXPECT_EQ(agent->status->status.owner_request.rows[0].outcome, owner_request::OwnerRequestOutcome::Confirmed);
}

TEST(ExitTeardownWait, WhatIsLeftLessTheMarginAtMostAHundred) {
    EXPECT_EQ(exit_teardown_wait(1000ms, 100ms), 100ms);
    EXPECT_EQ(exit_teardown_wait(1000ms, 950ms), 30ms);
    EXPECT_EQ(exit_teardown_wait(1000ms, 990ms), 0ms);
    EXPECT_EQ(exit_teardown_wait(300ms, 400ms), 0ms);
}

class Exit : public OwnerCommands {
protected:
    std::optional<ExitReport> exit(base::Duration budget, base::Duration waited = 0ms) {
        auto [tx, rx] = base::rt::oneshot<ExitReport>();
        const base::Instant asked = sim.timers().now();
        sim.advance(waited);
        command(AgentCommand{
            AgentCommand::EndForExit{GoodbyeReason::Quit, asked, budget, std::move(tx), std::nullopt}});
        auto report = rx.try_recv();
        if (!report) return std::nullopt;
        return *report;
    }
};

TEST_F(Exit, PastItsBudgetNothingEndsButHeldAnswersStillGo) {
    add_live("s1");
    HeldAnswer held;
    held.answer = {"req-1", true, "PC", Role::Guest, std::nullopt};
    held.request_id = "req-1";
    held.ticket = 4;
    held.deadline = sim.timers().now() + 2s;
    agent->pair_answers.held.push_back(std::move(held));
    EXPECT_FALSE(exit(300ms, 301ms));
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"pair_response"});
    EXPECT_TRUE(agent->live_sessions.map.contains("s1"));
    EXPECT_TRUE(agent->pair_answers.held.empty());
}

TEST_F(Exit, NothingToEndAnswersAtOnce) {
    const auto report = exit(300ms);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->sessions_ended, 0U);
    EXPECT_EQ(report->requests_ended, 0U);
    EXPECT_TRUE(report->barrier_answered);
    EXPECT_TRUE(sent().empty());
}

// The exit's end reason: `agent_ended` for an exit the agent chose (the
// journal then keeps the session as app_closed), the failure's own for the
// agent's failure (the journal keeps that).
struct ExitEndRow {
    const char* name;
    std::optional<std::string_view> failure;
    const char* reason;
    const char* journal;
};

class ExitEnds : public Exit, public ::testing::WithParamInterface<ExitEndRow> {};

TEST_P(ExitEnds, SessionsAndRequestsEndAheadOfTheBarrierWithTheExitsReason) {
    const ExitEndRow& row = GetParam();
    open_journal();
    add_live("s1", 42);
    add_pending("r1", 7);
    journal::open_session_entry(*agent->journal, "s1", journal::Person{"Anna", 42, "anna_k"}, false,
                                static_cast<std::int64_t>(sim.clock().wall_unix_ms()));
    // The relay is not running here: the barrier waits its 150 ms unanswered.
    auto [tx, rx] = base::rt::oneshot<ExitReport>();
    const base::Instant asked = sim.timers().now();
    auto job = sim.spawn("exit", handle_agent_command(*agent, outbox(),
                                                     AgentCommand{AgentCommand::EndForExit{
                                                         GoodbyeReason::Quit, asked, 300ms, std::move(tx),
                                                         row.failure}}));
    sim.advance(150ms);
    sim.advance(100ms);  // the fake sessions' teardowns never finish: the wait runs out
    sim.run_until_idle();
    const auto report = rx.try_recv();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->sessions_ended, 1U);
    EXPECT_EQ(report->requests_ended, 1U);
    EXPECT_FALSE(report->barrier_answered);
    auto waits = logs->find(log::Level::Debug, "exit: waiting for the session teardowns, within what is left of the budget");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].field_text("wait_ms"), "100");  // 300 − 150 − 20, at most 100
    const auto lines = sent_lines();
    const std::string reason = row.reason;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "session_end s1 " + reason), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "session_end r1 " + reason), lines.end());
    EXPECT_EQ(ended_events(), (std::vector<std::string>{"s1 " + reason, "r1 " + reason}));
    EXPECT_TRUE(admission.sessions.empty());
    EXPECT_TRUE(agent->pending_requests.empty());
    EXPECT_EQ(agent->live_sessions.ordinary_end, "the exit asked for the sessions' end");
    const auto journal = journal_lines(2);
    ASSERT_GE(journal.size(), 2u);
    EXPECT_NE(journal[1].find(fmt::format(R"("reason":"{}")", row.journal)), std::string::npos) << journal[1];
}

INSTANTIATE_TEST_SUITE_P(
    Exit, ExitEnds,
    ::testing::Values(ExitEndRow{"an exit the agent chose ends them as agent_ended", std::nullopt, "agent_ended",
                                 "app_closed"},
                      ExitEndRow{"the agent's own failure ends them with its reason", "capture_lost", "capture_lost",
                                 "capture_lost"}),
    [](const ::testing::TestParamInfo<ExitEndRow>& info) { return info.index == 0 ? "Chosen" : "Failure"; });

TEST_F(OwnerCommands, EachNewConnectionNamesThePcAndItsLiveSessions) {
    announce_after_reconnect(*agent, 1, outbox());
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"device_name Gaming PC"});  // no key list here: no key_mode
    EXPECT_EQ(logs->count("signaling connected; no session to re-announce"), 1U);

    add_live("s1", 42);
    add_live("s2", 43);
    add_pending("r1", 7);
    agent->settings->settings.config.name = "  Living\troom ";
    announce_after_reconnect(*agent, 2, outbox());
    auto lines = sent_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "session_end r1 agent_disconnected"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("session_stats"); }),
              2);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("device_name"); }),
              0);
    EXPECT_EQ(ended_events(), std::vector<std::string>{"r1 agent_disconnected"});
    EXPECT_TRUE(agent->pending_requests.empty());
    EXPECT_FALSE(admission.sessions.contains("r1"));
    const auto info = logs->find(log::Level::Info, "signaling connected with sessions from before: each named to the backend");
    ASSERT_EQ(info.size(), 1U);
    EXPECT_EQ(info[0].field_text("live"), "2");
    EXPECT_EQ(info[0].field_text("requests_given_up"), "1");

    agent->settings->settings.config.name = "  Den PC  ";
    announce_after_reconnect(*agent, 3, outbox());
    lines = sent_lines();
    EXPECT_EQ(lines.front(), "device_name Den PC");
}

}  // namespace
}  // namespace halvern::core::agent::testing

namespace halvern::core::agent::testing {
namespace {

TEST_F(OwnerCommands, TheDesktopsExitRequestWithoutARunningOrchestrator) {
    // Sleep asks nothing of the orchestrator: its command channel stays empty.
    const auto slept = end_sessions_for_exit(*control, GoodbyeReason::Sleep, sim.timers());
    EXPECT_EQ(logs->count("leaving for sleep: the sessions are not ended (the process carries on)"), 1U);
    EXPECT_FALSE(agent->commands.try_recv());
    EXPECT_TRUE(read_shared_state(*control->goodbye));  // the hold is on all the same
    (void)slept;

    agent.reset();  // the orchestrator is gone: its command channel is closed
    const auto outcome = end_sessions_for_exit(*control, GoodbyeReason::Quit, sim.timers());
    EXPECT_EQ(logs->count("exit: the agent is not running; no session to end"), 1U);
    EXPECT_EQ(outcome.kind, goodbye::GoodbyeOutcome::Kind::AlreadySaid);
}

}  // namespace
}  // namespace halvern::core::agent::testing
