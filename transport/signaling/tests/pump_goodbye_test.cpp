/*
 * Runs a signaling pump against a scripted backend and checks how it leaves when asked to say
 * goodbye. An ask goes in through a handle made from the rig's ask channel, and the pump answers
 * on a separate step channel: Flushed once its last frames are written, Confirmed once the backend
 * answers the close, or Failed with an error. The tests read three sides of the same event: frames
 * at the backend, steps at the asker, and log fields in the rig's capture. Pump time moves when a
 * test advances the rig's clock, so deadlines are checked to the millisecond.
 */
#include <gtest/gtest.h>

#include "transport/signaling/tests/support/pump_rig.hpp"

namespace halvern::transport::signaling {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;
using testing::PumpRig;
using testing::ServerWs;
using A = AgentToServer;
using Kind = GoodbyeStep::Kind;

// The ten seconds here are real time from the system timers, separate from the rig's clock, so
// advancing the rig does not use them up. An empty result means no further step came, which the
// tests use to show that the reporter went away.
std::optional<GoodbyeStep> next_step(PendingGoodbye& pending) {
    auto step = pending.steps.blocking_recv(rt::system_timers().after(10s));
    if (!step) return std::nullopt;
    return *step;
}

// A goodbye asked before the pump starts, which takes it on its first round.
PendingGoodbye ask_first(PumpRig& rig, GoodbyeReason reason) {
    // The ask must be in its channel before the pump starts. The seed then makes the first round
    // look at asks ahead of the outbound queue, so messages queued earlier are drained by the
    // goodbye itself and not by ordinary writes. The logged count of queued messages depends on
    // this.
    PendingGoodbye pending = ask_pump_goodbye(GoodbyeHandle{*rig.asks}, reason, rig.timers);
    rig.start(testing::seed_starting_at(1));
    return pending;
}

TEST(PumpGoodbye, WritesWhatIsQueuedThenTheGoodbyeAndTheClose) {
    PumpRig rig;
    // Both messages are still queued when the ask is taken, so they are logged as queued=2 and
    // later as ahead=2. They must reach the backend in this order, before agent_goodbye.
    rig.outbound->try_send(A{A::SessionEnd{"s1", std::string("owner_ended"), std::nullopt}});
    rig.outbound->try_send(A{A::SessionStats{"s1", {}, true}});
    PendingGoodbye pending = ask_first(rig, GoodbyeReason::Quit);
    ASSERT_TRUE(pending.sent);

    EXPECT_EQ(rig.backend.read().payload, R"({"type":"session_end","session_id":"s1","reason":"owner_ended"})");
    EXPECT_NE(rig.backend.read().payload.find(R"("type":"session_stats")"), std::string::npos);
    EXPECT_EQ(rig.backend.read().payload, R"({"type":"agent_goodbye","reason":"quit"})");
    auto close = rig.backend.read();  // the backend answers the close
    EXPECT_EQ(close.kind, ServerWs::Read::Kind::Closed);
    EXPECT_EQ(close.close_code, 1000);
    EXPECT_EQ(close.close_reason, "goodbye");

    // Flushed speaks for the agent's side alone. Confirmed needs the backend's answer to the
    // close, which the read above has just triggered.
    EXPECT_EQ(next_step(pending)->kind, Kind::Flushed);
    EXPECT_EQ(next_step(pending)->kind, Kind::Confirmed);
    EXPECT_FALSE(next_step(pending));  // the reporter is dropped at the end
    EXPECT_TRUE(rig.wait_end().empty());
    EXPECT_EQ(rig.end().why, PumpEnd::Goodbye);

    auto saying = rig.cap->find("halvern_transport::signaling",
                                "signaling: saying goodbye — what is queued, then agent_goodbye and a close frame");
    ASSERT_EQ(saying.size(), 1u);
    EXPECT_EQ(saying[0].field_text("queued"), "2");
    EXPECT_EQ(saying[0].field_text("budget_ms"), "500");
    auto flushed = rig.cap->find("halvern_transport::signaling",
                                 "signaling: agent_goodbye and the close frame written and flushed");
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].field_text("ahead"), "2");
    auto exited = rig.cap->find("halvern_transport::signaling", "signaling pump exited").at(0);
    EXPECT_EQ(exited.field_text("why"), "goodbye");
    EXPECT_EQ(exited.field_text("cause"), "said goodbye");
    // Two queued messages plus agent_goodbye make 3; the close frame is not counted as a sent
    // message.
    EXPECT_EQ(exited.field_text("sent"), "3");
}

TEST(PumpGoodbye, TheAgentsFailureWritesWhatIsQueuedAndClosesAsAFailureWithNoGoodbye) {
    PumpRig rig;
    rig.outbound->try_send(A{A::SessionEnd{"s1", std::string("capture_lost"), std::nullopt}});
    // The last argument turns the goodbye into a failure close. The reason Quit then does not
    // reach the wire: the queue is still drained, agent_goodbye is left out, and the close carries
    // 1011 instead of 1000. That is why the exit line counts one sent message, the session_end.
    PendingGoodbye pending = ask_pump_goodbye(GoodbyeHandle{*rig.asks}, GoodbyeReason::Quit, rig.timers, true);
    rig.start(testing::seed_starting_at(1));
    ASSERT_TRUE(pending.sent);

    EXPECT_EQ(rig.backend.read().payload, R"({"type":"session_end","session_id":"s1","reason":"capture_lost"})");
    auto close = rig.backend.read();  // no agent_goodbye before it
    EXPECT_EQ(close.kind, ServerWs::Read::Kind::Closed);
    EXPECT_EQ(close.close_code, 1011);
    EXPECT_EQ(close.close_reason, "failure");
    EXPECT_EQ(next_step(pending)->kind, Kind::Flushed);
    EXPECT_EQ(next_step(pending)->kind, Kind::Confirmed);
    rig.wait_end();
    auto exited = rig.cap->find("halvern_transport::signaling", "signaling pump exited").at(0);
    EXPECT_EQ(exited.field_text("why"), "goodbye");
    EXPECT_EQ(exited.field_text("cause"), "closed for the agent's failure");
    EXPECT_EQ(exited.field_text("sent"), "1");
    EXPECT_EQ(rig.cap->find("halvern_transport::signaling", "signaling: the failure's close frame written and flushed")
                  .at(0)
                  .field_text("reason"),
              "failure");
}

TEST(PumpGoodbye, TheBackendsCloseEarlyOrLate) {
    // Both delays fall inside the 2500 ms wait, so both end in Confirmed. They lie on either side
    // of the 500 ms budget: 300 ms is logged with late=false and 1200 ms with late=true. Lateness
    // changes the log, not the outcome.
    for (auto after : {300ms, 1200ms}) {
        SCOPED_TRACE(after.count());
        PumpRig rig;
        PendingGoodbye pending = ask_first(rig, GoodbyeReason::Sleep);
        EXPECT_EQ(next_step(pending)->kind, Kind::Flushed);
        EXPECT_EQ(rig.outbound->len(), 0u);
        // The backend answers the close when the test reads it, so advancing the clock before the
        // reads sets the answer's delay. Waiting for Flushed first makes sure the frames are
        // already out, and took_ms then equals the delay exactly.
        rig.advance(after);
        EXPECT_EQ(rig.backend.read().payload, R"({"type":"agent_goodbye","reason":"sleep"})");
        EXPECT_EQ(rig.backend.read().kind, ServerWs::Read::Kind::Closed);
        EXPECT_EQ(next_step(pending)->kind, Kind::Confirmed);
        rig.wait_end();
        auto answered = rig.cap->find("halvern_transport::signaling",
                                      "signaling: the backend answered the goodbye's close: it has read the goodbye");
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(answered[0].field_text("code"), "1000");
        EXPECT_EQ(answered[0].field_text("took_ms"), std::to_string(after.count()));
        EXPECT_EQ(answered[0].field_text("late"), after > 500ms ? "true" : "false");
        EXPECT_EQ(rig.cap->find("halvern_transport::signaling", "signaling: agent_goodbye and the close frame written and flushed")
                      .at(0)
                      .field_text("ahead"),
                  "0");
    }
}

TEST(PumpGoodbye, NoCloseFromTheBackendInTime) {
    PumpRig rig;
    PendingGoodbye pending = ask_first(rig, GoodbyeReason::Update);
    EXPECT_EQ(next_step(pending)->kind, Kind::Flushed);
    // The wait for the backend's close is bounded by a deadline counted from the moment of the
    // ask. Here the backend is never read, so no answer comes.
    const base::Instant end_by = pending.asked + 2500ms;
    ASSERT_TRUE(rig.wait_deadline(end_by));
    // Stops one millisecond short of the deadline to show that the timer is still armed, then
    // takes the last millisecond to fire it.
    rig.advance(end_by - rig.clock.now() - 1ms);
    EXPECT_EQ(rig.timers.next_deadline(), end_by);  // still waiting
    rig.advance(1ms);
    rig.wait_end();
    // Flushed was already reported, so the missing Confirmed is how the asker learns that the
    // backend did not answer in time.
    EXPECT_FALSE(next_step(pending));
    EXPECT_EQ(rig.count("signaling: no close from the backend in time after the goodbye; the connection is dropped"), 1u);
    EXPECT_EQ(rig.cap->find("halvern_transport::signaling", "signaling pump exited").at(0).field_text("cause"),
              "said goodbye (no close from the backend in time)");
}

TEST(PumpGoodbye, AnErrorAnswerAndAPingDoNotStopTheCloseWait) {
    PumpRig rig;
    PendingGoodbye pending = ask_first(rig, GoodbyeReason::Shutdown);
    EXPECT_EQ(next_step(pending)->kind, Kind::Flushed);
    EXPECT_EQ(rig.backend.read().payload, R"({"type":"agent_goodbye","reason":"shutdown"})");
    // These three frames are sent before the backend reads the agent's close, so they arrive ahead
    // of its answer and the pump must get past each of them. The error and the session_end get log
    // lines of their own, and the ping counts as an ignored frame.
    rig.backend.text(R"({"type":"error","code":"bad_message","message":"unknown type"})");
    rig.backend.text(R"({"type":"session_end","session_id":"s1"})");
    rig.backend.ping("zz");
    EXPECT_EQ(rig.backend.read().kind, ServerWs::Read::Kind::Closed);
    EXPECT_EQ(next_step(pending)->kind, Kind::Confirmed);
    rig.wait_end();
    EXPECT_TRUE(rig.backend.pongs().empty());  // no pong after the goodbye began
    auto error = rig.cap->find("halvern_transport::signaling",
                               "signaling: the backend answered with an error after the goodbye (bad_message: a backend "
                               "older than agent_goodbye); the close goes on");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].field_text("code"), "bad_message");
    auto other = rig.cap->find("halvern_transport::signaling",
                               "signaling: a message after the goodbye, not handed on (this agent is leaving)");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].field_text("kind"), "session_end");
    EXPECT_EQ(rig.count("signaling: a frame after the goodbye, ignored"), 1u);
    EXPECT_FALSE(rig.inbound->try_recv().has_value());  // nothing reaches the orchestrator after the goodbye
}

TEST(PumpGoodbye, AWriteThatFailsOrIsCutOff) {
    {
        PumpRig rig;
        // The event's text is not a JSON object, so serialising it fails before anything is
        // written. The asker gets Failed with the reason, and the message comes back through the
        // handback.
        rig.outbound->try_send(A{A::AgentEvent{"broken"}});
        PendingGoodbye pending = ask_first(rig, GoodbyeReason::Quit);
        auto failed = next_step(pending);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, Kind::Failed);
        EXPECT_EQ(failed->error, "agent_event: the event's text is not a JSON object");
        auto back = rig.wait_end();
        ASSERT_EQ(back.size(), 1u);  // the queued message whose write failed goes back
        EXPECT_EQ(back[0].kind(), "agent_event");
        EXPECT_EQ(rig.cap->find("halvern_transport::signaling", "signaling pump exited").at(0).field_text("cause"),
                  "the goodbye could not be written");
    }
    {
        PumpRig rig;
        // 48 MiB is more than the socket buffers take while the backend reads nothing, so the
        // write hangs partway. Unlike the message that could not be serialised, this one is not
        // handed back.
        rig.outbound->try_send(A{A::Sdp{"s1", SdpType::Answer, std::string(48 * 1024 * 1024, 'x')}});
        PendingGoodbye pending = ask_first(rig, GoodbyeReason::Quit);
        // The goodbye's own 2500 ms deadline bounds this write, well before the 10 s send limit
        // that applies to an ordinary write.
        ASSERT_TRUE(rig.wait_deadline(pending.asked + 2500ms));
        rig.advance(2500ms);
        EXPECT_TRUE(rig.wait_end().empty());  // the message cut off goes with the connection
        EXPECT_FALSE(next_step(pending));     // nothing is reported
        EXPECT_EQ(rig.count("signaling: the goodbye was not written in time (a write stuck on a dying path): the "
                            "connection is dropped"),
                  1u);
    }
}

TEST(PumpGoodbye, AskedDuringAWriteThatTimesOut) {
    PumpRig rig;
    rig.start();
    rig.outbound->try_send(A{A::Sdp{"s1", SdpType::Answer, std::string(48 * 1024 * 1024, 'x')}});
    // The write must be pending before the ask is made; otherwise the pump could take the ask
    // first and this would become a cut-off goodbye. The ordinary limit of 10 s applies, and the
    // ask waits in its channel until the pump ends with SendTimeout.
    ASSERT_TRUE(rig.wait_write_pending(rig.t0 + 10s));
    PendingGoodbye pending = ask_pump_goodbye(GoodbyeHandle{*rig.asks}, GoodbyeReason::Quit, rig.timers);
    rig.advance(10s);
    rig.wait_end();
    EXPECT_EQ(rig.end().why, PumpEnd::SendTimeout);
    EXPECT_FALSE(next_step(pending));  // the ask was never taken; its reporter went with the pump
    EXPECT_EQ(rig.count("signaling: saying goodbye — what is queued, then agent_goodbye and a close frame"), 0u);
}

TEST(PumpGoodbye, EveryHandleGone) {
    PumpRig rig;
    // Dropping the ask channel before the start means the first round finds it closed. The pump
    // has to log that once and stop watching it; a closed channel must not be mistaken for a
    // goodbye or end the connection.
    rig.asks.reset();
    rig.start(testing::seed_starting_at(1));
    ASSERT_TRUE(rig.wait_until([&] {
        return rig.count("signaling: every goodbye handle is gone; none can be asked of this connection any more") == 1;
    }));
    rig.ping_and_read_pong();  // serving goes on
}

TEST(PumpGoodbye, AskedOfAPumpThatHasEnded) {
    PumpRig rig;
    // The handle is made while the ask channel is open and outlives the pump, so the late ask
    // tests a pump that has gone, not a missing handle.
    GoodbyeHandle handle{*rig.asks};
    rig.start();
    rig.backend.hang_up();
    rig.wait_end();
    // Waits for the inbound channel to end too, so that the ask below comes after the pump has let
    // go of its channels. The refusal then shows at once as sent being false, with no step to wait
    // for.
    EXPECT_FALSE(rig.inbound->blocking_recv(rt::system_timers().after(10s)).has_value());  // the pump is done
    PendingGoodbye late = ask_pump_goodbye(handle, GoodbyeReason::Quit, rig.timers);
    EXPECT_FALSE(late.sent);
    EXPECT_EQ(rig.count("signaling: goodbye not asked: this connection's pump has ended"), 1u);
}

}  // namespace
}  // namespace halvern::transport::signaling
