/*
 * Checks the signaling pump's ordinary life: serving frames, judging how long the backend may stay
 * silent, and ending with the right cause. Each test starts a pump on a rig, acts as the backend
 * or as the owner of the channels, then waits for the end and compares the end record, the
 * handed-back messages and the log. Time is moved by hand, so a test first waits until the pump
 * has armed the expected deadline or answered a frame, and then advances. A seed fixes which
 * source the pump looks at first where several are ready at once.
 */
#include "transport/signaling/pump/pump.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"

#include "transport/signaling/tests/support/pump_rig.hpp"

namespace halvern::transport::signaling {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;
using testing::PumpRig;
using testing::ServerWs;
using A = AgentToServer;
// The 15 bytes of the backend's JSON ping, kept here so that byte totals can be worked out from
// its size.
constexpr std::string_view kPing = R"({"type":"ping"})";

TEST(Pump, SilentBackendEndsAfterTheLongLimit) {
    PumpRig rig;
    rig.start();
    EXPECT_EQ(rig.cap->count(
                  "signaling pump started; the silence limit is the long one until the backend's pings are seen to "
                  "come often; every write is bounded by the send limit and the silence limit"),
              1u);
    // One millisecond before the limit the pump must still be waiting on the same deadline, t0 +
    // 45 s. The next millisecond ends it, which fixes the limit as exactly 45000 ms.
    rig.advance(45s - 1ms);
    EXPECT_EQ(rig.timers.next_deadline(), rig.t0 + 45s);  // still waiting
    rig.advance(1ms);
    EXPECT_TRUE(rig.wait_end().empty());
    EXPECT_EQ(rig.end().why, PumpEnd::Silence);
    EXPECT_FALSE(rig.link->live);
    auto dead = rig.cap->find("halvern_transport::signaling",
                              "the backend has said nothing, not even its heartbeat ping, for too long: the connection "
                              "is taken as dead");
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].field_text("silent_ms"), "45000");
    auto exited = rig.cap->find("halvern_transport::signaling", "signaling pump exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0].field_text("why"), "silence");
    EXPECT_EQ(exited[0].field_text("cause"), "the backend went silent");
    EXPECT_EQ(exited[0].field_text("unsent"), "0");
}

TEST(Pump, FrequentPingsShortenTheSilenceLimit) {
    PumpRig rig;
    rig.start();
    // Reading the pong proves that the pump handled this ping at time 0. Without that, the advance
    // could run first and the measured gap would not be 5 s.
    rig.ping_and_read_pong();
    rig.advance(5s);
    rig.ping_and_read_pong();
    auto judged = rig.cap->find(
        "halvern_transport::signaling",
        "signaling: the backend's ping cadence decides the silence limit (it pings often: the short limit)");
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].field_text("gap_ms"), "5000");
    EXPECT_EQ(judged[0].field_text("fast_cadence_ms"), "10000");
    EXPECT_EQ(judged[0].field_text("silence_limit_ms"), "20000");
    EXPECT_EQ(judged[0].field_text("was_ms"), "45000");
    // The link shares its state with readers outside the pump, so the new limit and the time last
    // heard have to show there as well as in the log. The latter is 5000, in milliseconds since
    // the start.
    EXPECT_EQ(rig.link->silence_limit_ms.load(), 20000u);
    EXPECT_EQ(rig.link->last_heard_ms.load(), 5000u);

    rig.advance(20s - 1ms);
    // The short limit counts from the last frame heard, not from the start: 5 s + 20 s = 25 s.
    EXPECT_EQ(rig.timers.next_deadline(), rig.t0 + 25s);
    rig.advance(1ms);
    rig.wait_end();
    EXPECT_EQ(rig.end().why, PumpEnd::Silence);
    EXPECT_EQ(rig.end().frames_in, 2u);
    EXPECT_EQ(rig.end().bytes_in, 2 * kPing.size());
}

TEST(Pump, RarePingsKeepTheLongLimitAndAreJudgedOnce) {
    PumpRig rig;
    rig.start();
    // Pings come at 0, 30 and 60 s. The second gives a gap of 30 s, over the 10 s mark, so the
    // long limit stays and the log shows 45000 both before and after. The third has the same gap
    // but must not be judged again.
    for (int i = 0; i < 3; ++i) {
        if (i) rig.advance(30s);
        rig.ping_and_read_pong();
    }
    auto judged = rig.cap->find("halvern_transport::signaling",
                                "signaling: the backend's ping cadence decides the silence limit (it pings rarely (an "
                                "older backend): the long limit, so no ping races it)");
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].field_text("silence_limit_ms"), "45000");
    EXPECT_EQ(judged[0].field_text("was_ms"), "45000");
    // The deadline follows the latest ping: 60 s + 45 s = 105 s after the start.
    EXPECT_TRUE(rig.wait_deadline(rig.t0 + 60s + 45s));  // the first judgement re-armed the timer
    EXPECT_EQ(rig.cap->find(log::Level::Trace, "signaling message").size(), 6u);  // three pings, three pongs
}

struct CadenceCase {
    const char* name;
    // Time between two pings, the first of them at the start. Under 1 s it is taken as a backlog
    // and not judged; from 1 s up to and including 10 s it counts as often; above that, as rarely.
    base::Duration gap;
    const char* expect;  // the judgement's text, or the backlog line
};

class PumpCadence : public ::testing::TestWithParam<CadenceCase> {};

// Each row expects its line exactly once, so a judgement logged twice fails as well as a wrong
// one.
TEST_P(PumpCadence, JudgesTheGapBetweenTwoPings) {
    const auto& c = GetParam();
    PumpRig rig;
    rig.start();
    rig.ping_and_read_pong();
    rig.advance(c.gap);
    rig.ping_and_read_pong();
    EXPECT_EQ(rig.count(c.expect), 1u) << c.name;
}

// The rows sit in pairs on both edges: 10 s against 10001 ms, and 999 ms against 1 s. The name of
// each row becomes part of the test's name, so gtest needs it to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Gaps, PumpCadence,
    ::testing::Values(
        CadenceCase{"ten_seconds_is_often", 10s,
                    "signaling: the backend's ping cadence decides the silence limit (it pings often: the short limit)"},
        CadenceCase{"just_over_is_rarely", 10001ms,
                    "signaling: the backend's ping cadence decides the silence limit (it pings rarely (an older "
                    "backend): the long limit, so no ping races it)"},
        CadenceCase{"under_a_second_is_a_backlog", 999ms,
                    "signaling: two pings close together (a backlog): the cadence is not judged by them"},
        CadenceCase{"one_second_is_judged", 1s,
                    "signaling: the backend's ping cadence decides the silence limit (it pings often: the short "
                    "limit)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pump, AnswersPingFramesAndIgnoresOtherFrames) {
    PumpRig rig;
    rig.start();
    rig.backend.ping("abcd");
    rig.backend.binary("xyz");
    rig.backend.text("not json");
    // Frames are handled in order, so the pong to this ping shows that the three frames before it
    // have been dealt with and the checks below can run. Text that does not parse is logged and
    // skipped; the connection goes on.
    rig.ping_and_read_pong();
    EXPECT_EQ(rig.backend.pongs(), std::vector<std::string>{"abcd"});
    EXPECT_EQ(rig.count("ignored ws frame (binary, pong or raw)"), 1u);
    auto unparsed = rig.cap->containing("unparsed ws message: ");
    ASSERT_EQ(unparsed.size(), 1u);
    EXPECT_EQ(unparsed[0].field_text("kind"), "?");
    EXPECT_EQ(unparsed[0].field_text("bytes"), "8");

    rig.backend.close(1001, "going away");
    rig.wait_end();
    auto end = rig.end();
    EXPECT_EQ(end.why, PumpEnd::ClosedByBackend);
    EXPECT_EQ(end.close_code, 1001);
    EXPECT_EQ(end.frames_in, 5u);  // ping frame, binary, text, JSON ping, close
    // Payload bytes: 4 for "abcd", 3 for "xyz", 8 for "not json", 15 for the JSON ping and 10 for
    // the close reason, 40 in all. The close code adds nothing to the total.
    EXPECT_EQ(end.bytes_in, 4u + 3u + 8u + kPing.size() + 10u);
    auto closed = rig.cap->find("halvern_transport::signaling", "signaling connection closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].field_text("code"), "1001");
    EXPECT_EQ(closed[0].field_text("reason"), "going away");
    auto exited = rig.cap->find("halvern_transport::signaling", "signaling pump exited").at(0);
    EXPECT_EQ(exited.field_text("sent"), "1");  // the JSON pong; the pong frame is not counted
    EXPECT_EQ(exited.field_text("received"), "1");
}

TEST(Pump, CloseWithoutCodeAndStreamEnd) {
    {
        PumpRig rig;
        rig.start();
        // A close frame without a code still counts as closed by the backend; the code is absent
        // from the end record and from the log, not written as 0.
        rig.backend.close(0, "");
        rig.wait_end();
        EXPECT_EQ(rig.end().why, PumpEnd::ClosedByBackend);
        EXPECT_FALSE(rig.end().close_code);
        auto closed = rig.cap->find("halvern_transport::signaling", "signaling connection closed").at(0);
        EXPECT_EQ(closed.field("code"), nullptr);
        EXPECT_EQ(closed.field_text("reason"), "");
    }
    {
        PumpRig rig;
        rig.start();
        // Here the stream ends with no close frame at all, which has to be told apart from a close
        // as StreamEnded.
        rig.backend.hang_up();
        rig.wait_end();
        EXPECT_EQ(rig.end().why, PumpEnd::StreamEnded);
    }
}

TEST(Pump, AMessageOverTheCapFailsTheLink) {
    PumpRig rig;
    rig.start();
    // One byte over the cap is enough to end the connection with WsError, logged as a warning.
    rig.backend.text(std::string(ws::kMaxMessageBytes + 1, ' '));
    rig.wait_end();
    EXPECT_EQ(rig.end().why, PumpEnd::WsError);
    auto failed = rig.cap->containing("signaling ws error: Space limit exceeded: a message of at least ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Warn);
    EXPECT_EQ(rig.end().bytes_in, 0u);  // refused from its header, never buffered
}

TEST(Pump, HandsServerMessagesOnAndEndsWhenNobodyReads) {
    PumpRig rig;
    rig.start();
    rig.backend.text(
        R"({"type":"session_request","session_id":"s1","telegram_user_id":7,)"
        R"("turn":{"urls":["turn:127.0.0.1"],"username":"u","credential":"c"}})");
    auto m = rig.inbound->blocking_recv(rt::system_timers().after(10s));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->kind(), "session_request");
    // Its line is the orchestrator's to write, once the request's lines are
    // its own.
    EXPECT_TRUE(rig.cap->find(log::Level::Debug, "signaling message").empty());

    // With the reader gone, the next message has nowhere to go. The party_leave gives the pump
    // something to hand on, and that ends it with OrchestratorGone.
    rig.inbound.reset();
    rig.backend.text(R"({"type":"party_leave","party_id":"p"})");
    rig.wait_end();
    EXPECT_EQ(rig.end().why, PumpEnd::OrchestratorGone);
}

TEST(Pump, WritesWhatIsQueuedThenRetires) {
    PumpRig rig;
    for (int i = 0; i < 3; ++i) rig.outbound->try_send(A{A::DeviceName{"pc" + std::to_string(i)}});
    // Closing the sender before the start does not lose what was queued: the pump writes pc0, pc1
    // and pc2 in order, and ends as Retired once the closed queue is empty. Nothing is left to
    // hand back.
    rig.outbound.reset();  // the relay retires the link
    rig.start();
    for (int i = 0; i < 3; ++i) {
        auto r = rig.backend.read();
        EXPECT_EQ(r.payload, R"({"type":"device_name","name":"pc)" + std::to_string(i) + "\"}");
    }
    EXPECT_TRUE(rig.wait_end().empty());
    EXPECT_EQ(rig.end().why, PumpEnd::Retired);
    EXPECT_EQ(rig.cap->find("halvern_transport::signaling", "signaling pump exited").at(0).field_text("sent"), "3");
}

TEST(Pump, AFailedWriteHandsItBackFirst) {
    PumpRig rig;
    rig.outbound->try_send(A{A::AgentEvent{"not an object"}});  // cannot be serialised
    rig.outbound->try_send(A{A::Ice{"s1", IceCandidate{"c", std::nullopt, std::nullopt, std::nullopt}}});
    rig.outbound->try_send(A{A::SessionEnd{"s1", std::string("ended"), std::nullopt}});
    // This seed makes the pump look at the outbound queue first, so the broken event is the first
    // thing it meets.
    rig.start(testing::seed_starting_at(0));
    auto back = rig.wait_end();
    // The failed message comes back ahead of the two that were never tried, so the original order
    // is kept for whoever queues them again. All three count as unsent.
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].kind(), "agent_event");
    EXPECT_EQ(back[1].kind(), "ice");
    EXPECT_EQ(back[2].kind(), "session_end");
    EXPECT_EQ(rig.end().why, PumpEnd::SendFailed);
    EXPECT_EQ(rig.count("signaling send failed: agent_event: the event's text is not a JSON object"), 1u);
    EXPECT_EQ(rig.count("signaling message queued but never written: handed back"), 3u);
    EXPECT_EQ(rig.cap->find("halvern_transport::signaling", "signaling pump exited").at(0).field_text("unsent"), "3");
}

TEST(Pump, UnsentMessagesNobodyTakesBack) {
    // With a message queued, its write fails and it has no taker, so the discard is logged once.
    // With an empty queue the backend hangs up instead, and the missing taker must not be
    // mentioned because nothing was lost.
    for (bool queued : {true, false}) {
        SCOPED_TRACE(queued);
        PumpRig rig;
        if (queued) rig.outbound->try_send(A{A::AgentEvent{"broken"}});
        rig.handback.reset();
        rig.start(testing::seed_starting_at(0));
        if (!queued) rig.backend.hang_up();
        rig.wait_end();
        EXPECT_EQ(rig.count("nobody took back the unsent signaling messages: discarded"), queued ? 1u : 0u);
    }
}

// A message too large for the socket buffers of a backend that reads
// nothing: its write stays pending.
A big_message() { return A{A::Sdp{"s1", SdpType::Answer, std::string(48 * 1024 * 1024, 'x')}}; }

TEST(Pump, AWriteOverTheSendLimit) {
    PumpRig rig;
    rig.start();
    rig.outbound->try_send(big_message());
    // The send limit counts from the start of the write, so the clock must not move before the
    // write is pending; the deadline would otherwise fall later than t0 + 10 s.
    ASSERT_TRUE(rig.wait_write_pending(rig.t0 + 10s));  // the write's deadline, ahead of the silence
    rig.advance(10s);
    auto back = rig.wait_end();
    // A message whose write ran out of time is handed back, and the warning names the session it
    // carried.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].kind(), "sdp");
    EXPECT_EQ(rig.end().why, PumpEnd::SendTimeout);
    auto warned = rig.cap->find(log::Level::Warn,
                                "signaling: a write did not finish within the send limit (the path takes nothing more "
                                "from this agent): the connection is given up and a reconnect follows");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("send_limit_ms"), "10000");
    EXPECT_EQ(warned[0].field_text("waited_ms"), "10000");
    EXPECT_EQ(warned[0].field_text("session"), "s1");
}

TEST(Pump, AWriteAfterTheBackendsCloseGoesBackAndTheCloseEndsThePump) {
    // The backend closes while a long write is in flight (more than the
    // socket buffers hold); the next round looks at the outbound queue
    // first, while the close waits behind.
    std::uint64_t seed = 1;
    // Searches for a seed whose second draw is divisible by 4. The first draw belongs to the round
    // that takes the big message; the second decides where the next round starts, and remainder 0
    // means the outbound queue. That round then tries the ice message before it sees the waiting
    // close.
    for (;; ++seed) {
        base::SeededRandom r(seed);
        (void)r.next_u64();
        if (r.next_u64() % 4 == 0) break;
    }
    PumpRig rig;
    rig.outbound->try_send(big_message());
    rig.outbound->try_send(A{A::Ice{"s1", IceCandidate{"c", std::nullopt, std::nullopt, std::nullopt}}});
    rig.start(seed);
    // One message left in the queue and a single timer at t0 + 10 s together show that the big
    // message was taken and its write is in flight. The close has to arrive during that write.
    ASSERT_TRUE(rig.wait_until([&] {
        return rig.outbound->len() == 1 && rig.timers.armed() == 1 && rig.timers.next_deadline() == rig.t0 + 10s;
    }));
    rig.backend.close(1001, "restart");  // it reads what is written until the agent answers its close
    auto back = rig.wait_end();
    // The big message got through, so the ice alone comes back. Its refused write must not hide
    // the real cause: the end is ClosedByBackend with the backend's code, and no send failure is
    // logged.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].kind(), "ice");
    EXPECT_EQ(rig.end().why, PumpEnd::ClosedByBackend);
    EXPECT_EQ(rig.end().close_code, 1001);
    EXPECT_EQ(rig.cap->containing("signaling send failed").size(), 0u);
}

TEST(Pump, AWritePendingAtTheSilenceDeadline) {
    struct Row {
        base::Duration begins_at;
        PumpEnd end;
        const char* waited;
    };
    // 3 s before the silence deadline; and on the very instant the send
    // limit would end too, where the send limit wins.
    for (const Row& row : {Row{42s, PumpEnd::Silence, "3000"}, Row{35s, PumpEnd::SendTimeout, "10000"}}) {
        SCOPED_TRACE(row.waited);
        PumpRig rig;
        rig.start();
        rig.advance(row.begins_at);
        rig.outbound->try_send(big_message());
        // In both rows the nearest deadline is t0 + 45 s, so one wait serves for either limit.
        ASSERT_TRUE(rig.wait_write_pending(rig.t0 + 45s));
        rig.advance(45s - row.begins_at);
        rig.wait_end();
        EXPECT_EQ(rig.end().why, row.end);
        // Silence during a pending write has a log line of its own, different from that of an idle
        // pump, and it reports how long the write had waited.
        const char* line = row.end == PumpEnd::Silence
                               ? "the backend has said nothing for the silence limit while a write was pending: the "
                                 "connection is taken as dead"
                               : "signaling: a write did not finish within the send limit (the path takes nothing "
                                 "more from this agent): the connection is given up and a reconnect follows";
        auto lines = rig.cap->find("halvern_transport::signaling", line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].field_text("waited_ms"), row.waited);
    }
}

}  // namespace
}  // namespace halvern::transport::signaling
