// Viewer sessions and pairing against the stand-in backend over real TLS on
// 127.0.0.1: what the backend hears of an answered, an expired, a refused
// and a viewer-ended session, of the sessions an exit ends ahead of its
// goodbye, and the pairing panel's code spent by a viewer's request.

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/eventually.hpp"
#include "core/orchestrator/agent/exit.hpp"
#include "core/orchestrator/agent/session_event.hpp"
#include "core/orchestrator/agent/tests/connection_rig.hpp"

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;

// Both messages name s1, and the request has to go first: an offer is answered only for a session
// that was requested.
constexpr const char* kRequest =
    R"({"type":"session_request","session_id":"s1","telegram_user_id":7,)"
    R"("turn":{"urls":["stun:stun.test"],"username":"u","credential":"c"}})";
constexpr const char* kOffer = R"({"type":"sdp","session_id":"s1","sdp_type":"offer","sdp":"v=0"})";

// Matches the whole reason, not its ending. A frame without one of the fields reads as an empty
// string and simply does not match. The reason is captured by value because the predicate outlives
// this call.
auto ends_with(std::string reason) {
    return [reason](const nlohmann::json& m) { return m.value("session_id", "") == "s1" && m.value("reason", "") == reason; };
}

// Serves one link on which s1 is requested and offered; gives the answer
// that reached the backend.
std::expected<devbackend::AgentFrame, std::string> answered_session(ConnectionRig& rig) {
    rig.start();
    if (!rig.wait_handed_to_relay()) return std::unexpected("the link was not handed to the relay");
    // The offer is sent only if the request went out. Failures come back as text, so the calling
    // test can print them with its own assertion.
    if (!rig.server.send(kRequest) || !rig.server.send(kOffer)) return std::unexpected("no link to send on");
    return rig.server.expect("sdp");
}

TEST(SessionBackend, AnAnsweredSessionThatTheViewerEndsReachesTheBackendWithItsReason) {
    ConnectionRig rig;
    auto answer = answered_session(rig);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->json.value("sdp_type", ""), "answer");
    // The driver's answer carries the offer's own text, "v=0" behind "answer:", which shows that
    // the offer reached it unchanged.
    EXPECT_EQ(answer->json.value("sdp", ""), "answer:v=0");
    EXPECT_EQ(rig.calls->count("decide_first_offer s1"), 1u);

    // The end is put into the agent's session event channel, so no message from the backend plays
    // a part in it.
    send_peer_ended(rig.agent->session_events_tx, "s1", PeerEnd::ViewerClosed);
    auto ended = rig.server.expect("session_end");
    ASSERT_TRUE(ended) << ended.error();
    // The backend's word differs from the agent's own: `ViewerClosed` goes out as "peer_closed".
    EXPECT_EQ(ended->json.value("reason", ""), "peer_closed");
    rig.server.drop(devbackend::Drop::Reset);
    (void)rig.join();
}

// Two ways for a requested session to end before it is live: the clock runs out with no offer, or
// the admission turns the offer down. In both the backend hears the reason and the admission is
// told that the session is over.
TEST(SessionBackend, ExpiredAndRefusedSessionsReachTheBackendWithTheirReasons) {
    struct Row {
        const char* name;
        bool offer;
        const char* reason;
    };
    for (const Row row : {Row{"no offer within 30 s", false, "no_session_request"},
                          Row{"the offer refused", true, "proof_mismatch"}}) {
        SCOPED_TRACE(row.name);
        ConnectionRig rig;
        FirstOfferDecision refused;
        refused.verdict = Verdict{"proof_mismatch", std::nullopt};
        // Set in both rows, but it matters only in the second, as the first sends no offer to
        // decide on.
        rig.admission.next_decision = refused;
        rig.start();
        ASSERT_TRUE(rig.wait_handed_to_relay());
        ASSERT_TRUE(rig.server.send(kRequest));
        // The request must be taken in before the clock moves: its 30 s count from then, and an
        // earlier advance would leave it the full wait.
        ASSERT_TRUE(base::testing::eventually([&] { return rig.calls->count("session_requested s1") == 1; }));
        if (row.offer) {
            ASSERT_TRUE(rig.server.send(kOffer));
        } else {
            ASSERT_TRUE(rig.wait_armed(1));
            rig.timers.advance(30s);
        }
        // Filtered by reason, so an end with a different one does not pass for the expected one.
        auto ended = rig.server.expect("session_end", ends_with(row.reason));
        EXPECT_TRUE(ended) << ended.error();
        EXPECT_EQ(rig.calls->count("answer_offer"), 0u);
        // Polled on its own, since the frame at the backend does not show that the admission has
        // been told yet.
        EXPECT_TRUE(base::testing::eventually([&] { return rig.calls->count("admission_session_ended s1") == 1; }));
        rig.server.drop(devbackend::Drop::Reset);
        (void)rig.join();
    }
}

// At the exit s1 is live and r2 has only been requested. Both must be ended at the backend before
// the goodbye, although the teardown of s1 never completes.
TEST(SessionBackend, AnExitEndsTheLiveSessionAndTheWaitingRequestAheadOfItsGoodbye) {
    ConnectionRig rig;
    auto answer = answered_session(rig);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(rig.server.send(R"({"type":"session_request","session_id":"r2","telegram_user_id":8,)"
                                R"("turn":{"urls":[],"username":"u","credential":"c"}})"));
    ASSERT_TRUE(base::testing::eventually([&] { return rig.calls->count("session_requested r2") == 1; }));

    goodbye::GoodbyeOutcome said;
    // The exit call blocks on the rig's clock, which only this thread moves, so it needs a thread
    // of its own. `said` is written there and may be read only after the join.
    std::thread desktop([&] { said = end_sessions_for_exit(*rig.control, goodbye::GoodbyeReason::Quit, rig.timers); });
    // The session's teardown never finishes here: its wait runs out on the clock.
    ASSERT_TRUE(base::testing::eventually([&] {
        return rig.logs->count("exit: waiting for the session teardowns, within what is left of the budget") == 1;
    }));
    // Advanced only after the log line shows that the wait has begun; these 100 ms use up what is
    // left of the budget.
    rig.timers.advance(100ms);
    desktop.join();
    EXPECT_EQ(said.kind, goodbye::GoodbyeOutcome::Kind::Confirmed);

    auto goodbye = rig.server.expect("agent_goodbye");
    ASSERT_TRUE(goodbye) << goodbye.error();
    EXPECT_EQ(goodbye->json.value("reason", ""), "quit");
    std::vector<std::string> ends;
    // The walk follows the order of the frames and stops at the goodbye, so an end sent after it
    // would be missing from the list and fail the comparison.
    for (const auto& f : rig.server.frames()) {
        if (f.kind() == "session_end") ends.push_back(f.json.value("session_id", "") + " " + f.json.value("reason", ""));
        if (f.kind() == "agent_goodbye") break;
    }
    // The order counts too: the live session first, then the waiting request.
    EXPECT_EQ(ends, (std::vector<std::string>{"s1 agent_ended", "r2 agent_ended"}));
    EXPECT_EQ(rig.logs->count("exit: live sessions ended before the goodbye"), 1u);
    EXPECT_TRUE(base::testing::eventually([&] {
        return rig.calls->count("admission_session_ended s1") == 1 && rig.calls->count("admission_session_ended r2") == 1;
    }));
    // No drop is needed here: the goodbye closes the link, and the run reports `Ended` by itself.
    EXPECT_TRUE(std::holds_alternative<ConnectionOutcome::Ended>(rig.join().v));
}

// The code goes through its whole life: asked for by the open panel, shown, then spent by a
// viewer's request, which also makes the agent cancel it at the backend.
TEST(SessionBackend, AViewersRequestSpendsTheOpenPanelsCode) {
    ConnectionRig rig;
    {
        std::lock_guard lock(rig.agent->status->mutex);
        rig.agent->status->status.pairing.panel = pairing::PanelState::Open;
    }
    rig.start();
    ASSERT_TRUE(rig.wait_handed_to_relay());
    auto asked = rig.server.expect("request_pairing");
    ASSERT_TRUE(asked) << asked.error();
    ASSERT_TRUE(rig.server.send(R"({"type":"pairing_code","code":"123456","expires_at":4000000000000})"));
    // The viewer's request must find a code on show, so the test waits for it. The lock is taken
    // anew for each look, which lets the agent store the code in between.
    ASSERT_TRUE(base::testing::eventually([&] {
        std::lock_guard lock(rig.agent->status->mutex);
        return rig.agent->status->status.pairing.code.has_value();
    }));
    ASSERT_TRUE(rig.server.send(R"({"type":"pair_request","request_id":"p1","telegram_user_id":7,)"
                                R"("first_name":"Anna","expires_at":4000000000000})"));
    auto cancel = rig.server.expect("pairing_cancel");
    EXPECT_TRUE(cancel) << cancel.error();
    {
        // Read once after the cancel has arrived, so the panel, code and prompt must all be
        // updated before that frame is sent.
        std::lock_guard lock(rig.agent->status->mutex);
        const auto& p = rig.agent->status->status.pairing;
        EXPECT_EQ(p.panel, pairing::PanelState::Redeemed);
        EXPECT_FALSE(p.code.has_value());
        ASSERT_TRUE(p.prompt.has_value());
        EXPECT_EQ(p.prompt->request_id, "p1");
    }
    rig.server.drop(devbackend::Drop::Reset);
    (void)rig.join();
}

}  // namespace
}  // namespace halvern::core::agent::testing
