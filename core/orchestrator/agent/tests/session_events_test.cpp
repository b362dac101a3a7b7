/*
 * Feeds session events to the agent's handler and checks what follows: the status row, the
 * connection journal, the messages to the backend and the calls to the admission. Tests send an
 * event straight into the handler, or put it on the agent's channel first and take it off again. A
 * connected signal may come more than once and any event may come after its session is gone, so
 * the tests repeat events and use ids that are no longer listed. The last one closes the receiving
 * end to see what the senders do.
 */
#include <gtest/gtest.h>

#include "base/testing/eventually.hpp"
#include "core/orchestrator/agent/session_events.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "core/state/records/journal/journal.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::core::agent::testing {
namespace {

using log::Level;

class SessionEvents : public AgentFixture {
protected:
    // A missing file reads as empty text, so a test can poll for the first entry before the
    // journal has been written at all.
    std::string journal_text() {
        if (!std::filesystem::exists(dir.path() / journal::kFileName)) return {};
        return platform::read_text(dir.path() / journal::kFileName);
    }
    void send(SessionEvent event) { on_session_event(*agent, std::move(event), outbox()); }
};

TEST_F(SessionEvents, TheFirstConnectedStartsTheTimerAndOpensTheJournalEntryOnce) {
    open_journal();
    add_live("s1", 42, "anna_k");
    send(SessionEvent{SessionEvent::Connected{"s1"}});
    // A repeat must not restart the timer or open a second journal entry. Game access is told both
    // times, which is why its count below is 2 while the journal's is 1.
    send(SessionEvent{SessionEvent::Connected{"s1"}});
    auto connected = logs->find(Level::Info, "session connected: the viewer is receiving");
    ASSERT_EQ(connected.size(), 2u);
    EXPECT_EQ(connected[0].field_text("timer_started"), "true");
    EXPECT_EQ(connected[1].field_text("timer_started"), "false");
    EXPECT_EQ(calls->count("session_connected s1"), 2u);
    {
        std::lock_guard lock(agent->status->mutex);
        const auto& row = agent->status->status.live_sessions.at(0);
        EXPECT_TRUE(row.receiving);
        // The simulated clock has not moved since the first signal, so the times must be equal.
        EXPECT_EQ(row.connected_since, sim.timers().now());
    }
    EXPECT_EQ(logs->count("connection journal: a session's video came up; its entry opened"), 1u);
    // The file is polled for because the entry need not be on disk when the handler returns.
    ASSERT_TRUE(base::testing::eventually([&] { return journal_text().find("\"s1\"") != std::string::npos; }));
    EXPECT_NE(journal_text().find("\"Anna\""), std::string::npos);

    // A session no longer listed: its line and the game access, no journal.
    send(SessionEvent{SessionEvent::Connected{"gone"}});
    EXPECT_EQ(logs->count("connected signal for a session no longer listed"), 1u);
    EXPECT_EQ(calls->count("session_connected gone"), 1u);
    EXPECT_EQ(logs->count("connection journal: a session's video came up; its entry opened"), 1u);
}

TEST_F(SessionEvents, PeerEndsMapToTheirReasonsDetailsAndJournalCloses) {
    struct Row {
        PeerEnd end;
        std::string_view reason;
        std::optional<std::string> detail;
        bool journal_closed_now;
    };
    // The three kinds of close share one reason and differ in the detail alone. They are also the
    // ones that close the journal entry at once; for the other three it must not be closed at this
    // point.
    const Row rows[] = {
        {PeerEnd::Closed, "peer_closed", std::nullopt, true},
        {PeerEnd::ViewerClosed, "peer_closed", "viewer", true},
        {PeerEnd::RtcClosed, "peer_closed", "rtc", true},
        {PeerEnd::IceTimeout, "ice_timeout", std::nullopt, false},
        {PeerEnd::RestartFailed, "ice_restart_failed", std::nullopt, false},
        {PeerEnd::Error, "peer_error", std::nullopt, false},
    };
    open_journal();
    for (const auto& r : rows) {
        SCOPED_TRACE(peer_end_meaning(r.end).name);
        logs->clear();
        // The end of the round before took s1 out of the table, so each row needs a new session.
        add_live("s1");
        send(SessionEvent{SessionEvent::PeerEnded{"s1", r.end}});
        auto messages = sent();
        ASSERT_EQ(messages.size(), 2u);
        const auto& end = messages[1].as<AgentToServer::SessionEnd>();
        EXPECT_EQ(end.reason, r.reason);
        // A detail is there even in rows that expect no ended_detail, because a live session also
        // has a path to report on.
        ASSERT_TRUE(end.detail.has_value());
        EXPECT_EQ(end.detail->ended_detail, r.detail);
        auto closed = logs->find(Level::Debug,
                                 "connection journal: the peer ended by itself; its entry closes now and is open to "
                                 "the backend's reason");
        EXPECT_EQ(closed.size(), r.journal_closed_now ? 1u : 0u);
        if (r.end == PeerEnd::ViewerClosed) {
            ASSERT_EQ(closed.size(), 1u);
            // The journal has its own word for this end: the backend is told "peer_closed" with
            // the detail "viewer", the journal "viewer_left".
            EXPECT_EQ(closed[0].field_text("reason"), "viewer_left");
            EXPECT_EQ(logs->find(Level::Info, "session s1 closed (peer)")[0].field_text("by_viewer"), "true");
        }
        EXPECT_FALSE(agent->live_sessions.map.contains("s1"));
    }
}

TEST_F(SessionEvents, APipelineFailureEndsALiveSessionAndIsIgnoredAfterItsEnd) {
    add_live("s1");
    send(SessionEvent{SessionEvent::PipelineFailure{"s1", "capture_lost"}});
    EXPECT_EQ(logs->count("session s1: the capture pipeline could not be brought back; ending it"), 1u);
    EXPECT_EQ(sent_lines(), (std::vector<std::string>{"session_stats s1", "session_end s1 capture_lost"}));
    logs->clear();
    // The session has left the table by now, so this late report must not produce a second
    // session_end.
    send(SessionEvent{SessionEvent::PipelineFailure{"s1", "encoder_error"}});
    EXPECT_EQ(logs->count("session s1: pipeline failure reported after the session ended; ignored"), 1u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(SessionEvents, TheTrustedJobsResultGoesToTheAdmissionWithTheUnknownCount) {
    admission.unknown = 2;
    // Goes the real way: the sender puts the result on the channel, the test takes it off and
    // hands it to the handler. The recorded call then holds job 9 and the unknown count 2, which
    // the handler asks the admission for.
    deliver_trusted_job_result(agent->session_events_tx, TrustedJobResult{.job = 9, .outcome = {}});
    auto event = agent->session_events.try_recv();
    ASSERT_TRUE(event.has_value());
    send(std::move(*event));
    EXPECT_EQ(calls->count("file_job_done 9 2"), 1u);
}

TEST_F(SessionEvents, SendersDropTheirEventsOnceTheOrchestratorIsGone) {
    auto tx = agent->session_events_tx;
    { auto gone = std::move(agent->session_events); }
    send_connected(tx, "s1");
    send_peer_ended(tx, "s1", PeerEnd::Closed);
    send_pipeline_failure(tx, "s1", "capture_lost");
    deliver_trusted_job_result(tx, TrustedJobResult{});
    EXPECT_EQ(logs->count("connected, but the orchestrator is gone"), 1u);
    EXPECT_EQ(logs->count("peer end not delivered: the orchestrator is gone"), 1u);
    EXPECT_EQ(logs->count("pipeline failure not delivered: the orchestrator is gone"), 1u);
    EXPECT_EQ(logs->count("trusted devices: the orchestrator is gone; a job's result dropped"), 1u);
}

}  // namespace
}  // namespace halvern::core::agent::testing
