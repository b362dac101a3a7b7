// The serving loop of a live link against the stand-in backend: what the
// link is told when it comes up, one source at a time to its end, the
// agent events' road, and the pairing code's retry.

#include <gtest/gtest.h>

#include "base/runtime/oneshot.hpp"
#include "base/testing/eventually.hpp"
#include "core/orchestrator/agent/tests/connection_rig.hpp"
#include "core/orchestrator/pairing/code_panel.hpp"
#include "core/state/records/agent_events/queue.hpp"

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;
namespace sig = transport::signaling;

// The driver is made to hang inside the handling of the offer, so the end sent behind it can be
// watched waiting: its log line must be missing while the hold lasts and appear once after the
// release.
TEST(Serving, AMessageWaitsInItsChannelWhileTheOneBeforeItIsHandled) {
    ConnectionRig rig;
    // The test keeps the sending half and the driver gets the receiving half, so the answer to the
    // offer completes only when the test sends on `release`.
    auto [release, released] = rt::oneshot<bool>();
    // The session's start awaits its word; the backend's end waits behind it.
    rig.driver.hold = std::make_shared<rt::OneshotReceiver<bool>>(std::move(released));
    rig.start();
    ASSERT_TRUE(rig.wait_handed_to_relay());
    // The three messages go out back to back, without waiting for any effect between them, so the
    // end can already be in while the offer is being handled.
    ASSERT_TRUE(rig.server.send(R"({"type":"session_request","session_id":"s1","telegram_user_id":7,)"
                                R"("turn":{"urls":[],"username":"u","credential":"c"}})"));
    ASSERT_TRUE(rig.server.send(R"({"type":"sdp","session_id":"s1","sdp_type":"offer","sdp":"v=0"})"));
    ASSERT_TRUE(rig.server.send(R"({"type":"session_end","session_id":"s1"})"));
    // Seeing the call first proves that the offer has reached the driver. Without this wait the
    // check below could pass merely because nothing had been read yet.
    ASSERT_TRUE(base::testing::eventually([&] { return rig.calls->count("answer_offer s1") == 1; }));
    // This holds only before the release; moved below it, the check would race with the serving
    // loop.
    EXPECT_EQ(rig.logs->count("session_end s1 (None)"), 0u);
    (void)release.send(true);
    // The end was kept, not lost, while the offer held things up.
    ASSERT_TRUE(base::testing::eventually([&] { return rig.logs->count("session_end s1 (None)") == 1; }));
    rig.server.drop(devbackend::Drop::Reset);
    (void)rig.join();
}

// Each row plants the refusal in just one of two places, the shared status or the link's own
// memory, so either one alone must be enough to bring out the line, and each has its own wording.
TEST(Serving, AnEarlierRefusalIsLiftedByTheNextAuthenticatedLink) {
    struct Row {
        std::optional<Refusal> published;
        std::optional<reconnect::FatalError> remembered;
        const char* line;
        const char* was;
    };
    const Row rows[] = {
        {Refusal{Refusal::Fatal{"device_blocked"}}, std::nullopt,
         "device_blocked lifted: the backend accepts this PC again (an admin lifted the block); serving as before",
         "device_blocked"},
        {std::nullopt, reconnect::FatalError{reconnect::FatalError::Replaced{}, std::nullopt},
         "the backend accepts this agent again after refusing it", "replaced"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.was);
        ConnectionRig rig;
        {
            // The status is shared with the agent and is touched under its mutex throughout, here
            // even before the link runs.
            std::lock_guard lock(rig.agent->status->mutex);
            rig.agent->status->status.refusal = row.published;
        }
        rig.agent->link.last_refusal_logged = row.remembered;
        rig.start();
        // The checks below read the log and the state once, without polling, so they rely on the
        // refusal being lifted by the time of this handover.
        ASSERT_TRUE(rig.wait_handed_to_relay());
        auto lines = rig.logs->find("halvern_core::agent", row.line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].field_text("was"), row.was);
        // Only the second row puts this to the test, as the first starts with it empty; for the
        // published refusal below it is the other way round.
        EXPECT_FALSE(rig.agent->link.last_refusal_logged.has_value());
        {
            std::lock_guard lock(rig.agent->status->mutex);
            EXPECT_FALSE(rig.agent->status->status.refusal.has_value());
            EXPECT_TRUE(rig.agent->status->status.connected);
        }
        rig.server.drop(devbackend::Drop::Reset);
        (void)rig.join();
    }
}

// One event is recorded before the link exists and one while it is served, which covers both
// occasions for sending. The last argument of `record_agent_event` comes back as the frame's `at`,
// so 1 and 2 tell them apart.
TEST(Serving, AgentEventsGoOnConnectAndWhenQueuedAndComeBackWhenTheLinkEnds) {
    ConnectionRig rig;
    auto queue = std::make_shared<agent_events::AgentEventQueue>(
        std::nullopt, agent_events::QueueOptions{nullptr, &rig.clock, {}});
    queue->claimed = true;
    const auto setting = [](bool on) {
        return agent_events::AgentEventKind{agent_events::PcSettingChanged{agent_events::PcSettingKey::GameOnly, on}};
    };
    (void)agent_events::record_agent_event(*queue, setting(true), 1);
    // The queue is attached before the start with one event already in it, so the first frame has
    // to come from connecting, not from a new arrival.
    rig.agent->link.events = queue;
    rig.start();
    auto first = rig.server.expect("agent_event");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->json["at"], 1);
    (void)agent_events::record_agent_event(*queue, setting(false), 2);
    // The first frame has been received by now, so this one can only be the event recorded on the
    // running link.
    auto second = rig.server.expect("agent_event");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->json["at"], 2);
    {
        std::lock_guard lock(queue->mutex);
        // The test confirms neither event, so both stay in flight, marked with link 1, the rig's
        // first connection.
        EXPECT_EQ(queue->in_flight.size(), 2u);
        for (const auto& [id, flight] : queue->in_flight) EXPECT_EQ(flight.link, 1u);
    }
    rig.server.drop(devbackend::Drop::Reset);
    (void)rig.join();
    std::lock_guard lock(queue->mutex);
    EXPECT_TRUE(queue->in_flight.empty());  // sent again on the next link
    // Two recorded, two sent, none confirmed: both must be back in the queue after the link is
    // gone.
    EXPECT_EQ(queue->events.size(), 2u);
}

// Both rows start with the same retry, due in 5 s on the rig's hand-driven clock; only the panel's
// state decides whether its time brings a request or a dropped retry.
TEST(Serving, APairingCodeRetryIsAskedAtItsTimeOnlyWhileThePanelWaits) {
    struct Row {
        pairing::PanelState panel;
        bool asked;
    };
    for (const Row row : {Row{pairing::PanelState::Open, true}, Row{pairing::PanelState::Closed, false}}) {
        SCOPED_TRACE(row.asked);
        ConnectionRig rig;
        {
            std::lock_guard lock(rig.agent->status->mutex);
            rig.agent->status->status.pairing.panel = row.panel;
            rig.agent->status->status.pairing.retry = pairing::CodeRetry{rig.timers.now() + 5s, 1};
        }
        rig.start();
        ASSERT_TRUE(rig.wait_handed_to_relay());
        // This request has to be taken off first, or the `expect` after the advance would be met
        // by it and not by the retry.
        if (row.asked) {
            // The open panel asks for a code on the new link at once.
            auto asked = rig.server.expect("request_pairing");
            EXPECT_TRUE(asked) << asked.error();
        }
        // The clock moves only once a timer is waiting on it, so the advance has something to
        // fire.
        ASSERT_TRUE(rig.wait_armed(1));
        rig.timers.advance(5s);
        if (row.asked) {
            auto asked = rig.server.expect("request_pairing");
            EXPECT_TRUE(asked) << asked.error();
            // Read once, without polling: the line has to be logged before the request goes out.
            EXPECT_EQ(rig.logs->count("pairing code refused before: asking the backend again"), 1u);
        } else {
            // This row waits for no frame, so the log line is the sign that the retry was dealt
            // with.
            EXPECT_TRUE(base::testing::eventually([&] {
                return rig.logs->count("pairing code retry dropped: no panel waits for a code any more") == 1;
            }));
        }
        {
            std::lock_guard lock(rig.agent->status->mutex);
            // Asked or dropped, the retry is used up; left in place, it would still be pending.
            EXPECT_FALSE(rig.agent->status->status.pairing.retry.has_value());
        }
        rig.server.drop(devbackend::Drop::Reset);
        (void)rig.join();
    }
}

TEST(Serving, ARetryDroppedForAShownCodeTakesItsRefusalCountWithIt) {
    // With a retry pending or with only the count left, a code on show clears
    // both, so the panel's next refusal waits the first delay again.
    for (const bool scheduled : {true, false}) {
        SCOPED_TRACE(scheduled);
        ConnectionRig rig;
        {
            std::lock_guard lock(rig.agent->status->mutex);
            auto& pairing = rig.agent->status->status.pairing;
            // An open panel with a code on show is not waiting for one, which is what makes the
            // retry pointless.
            pairing.panel = pairing::PanelState::Open;
            pairing.code = pairing::PairingCode{"123456", 1};
            pairing.retry_refusals = 2;
            // The retry would be due at 15 s but the clock moves only 5 s below, so it is dropped
            // because of the code, not because its time came.
            if (scheduled) pairing.retry = pairing::CodeRetry{rig.timers.now() + 15s, 2};
        }
        rig.start();
        ASSERT_TRUE(rig.wait_handed_to_relay());
        ASSERT_TRUE(rig.wait_armed(1));
        rig.timers.advance(5s);
        ASSERT_TRUE(base::testing::eventually([&] {
            return rig.logs->count("pairing code retry dropped: no panel waits for a code any more") == 1;
        }));
        auto lines = rig.logs->find("halvern_core::agent", "pairing code retry dropped: no panel waits for a code any more");
        ASSERT_EQ(lines.size(), 1u);
        // The count is 2 in both rows, so it is reported even when no retry was scheduled.
        EXPECT_EQ(lines[0].field_text("refusals"), "2");
        {
            std::lock_guard lock(rig.agent->status->mutex);
            auto& pairing = rig.agent->status->status.pairing;
            EXPECT_FALSE(pairing.retry.has_value());
            EXPECT_EQ(pairing.retry_refusals, 0u);
            // With the code taken away the panel waits again, and the refusal is applied directly
            // to the shared state, under the lock held here.
            pairing.code.reset();
            pairing::on_code_refused(pairing, rig.timers.now());
            ASSERT_TRUE(pairing.retry.has_value());
            // The clock stands still between the two readings, so the difference is exactly the
            // first delay; a count still at 2 would not start from there.
            EXPECT_EQ(pairing.retry->due - rig.timers.now(), base::Duration(5s));
        }
        rig.server.drop(devbackend::Drop::Reset);
        (void)rig.join();
    }
}

}  // namespace
}  // namespace halvern::core::agent::testing
