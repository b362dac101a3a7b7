/*
 * Runs the real relay task on a hand-driven clock and plays both of its neighbours, the
 * orchestrator on the control channel and the pump on the far end of each link. RelayRig starts
 * the task, and its helpers queue something and then run the runtime until idle, so the effects
 * can be checked right after the call. Results are read from the pump's queue, from tallies and
 * barrier replies, and from captured log lines. Those lines are looked up by their text, so
 * rewording a message in the relay means rewording it here too. Time moves only through advance,
 * which is why a hand-back that nobody sends or closes leaves the relay waiting.
 */
#include "core/orchestrator/relay/relay.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"

namespace halvern::core::relay {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;
namespace sig = transport::signaling;
using A = AgentToServer;
// Must match the relay's own log target, since lines() looks records up by it.
constexpr std::string_view kTarget = "halvern_core::relay";

// The builders cover both sides of the rule: ice and a final report are held during an outage,
// while a non-final report, event and pong are dropped. The session name tells messages apart.
A ice(std::string session) { return A{A::Ice{std::move(session), sig::IceCandidate{"c", {}, {}, {}}}}; }
A stats(std::string session, bool final) { return A{A::SessionStats{std::move(session), {}, final}}; }
A event() { return A{A::AgentEvent{R"({"at":1,"kind":"agent_started"})"}}; }
A pong() { return A{A::Pong{}}; }

// One link as the pump's side sees it.
struct PumpSide {
    // Optional so that a test can destroy the receiver, which makes the relay's next send on this
    // link fail.
    std::optional<rt::Receiver<AgentToServer>> queue;
    // Three cases: send a list, reset it to end without a hand-back, or leave it alone so that the
    // relay runs into its timeout.
    std::optional<rt::OneshotSender<std::vector<AgentToServer>>> hand_back;
    std::uint64_t id;

    // Empties the queue, so a second call shows just what came since. Entries read "ice:s1", or
    // "agent_event:-" for a message without a session. The queue must not have been reset.
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        while (auto m = queue->try_recv()) {
            out.push_back(std::string(m->kind()) + ":" + std::string(sig::message_session(*m).value_or("-")));
        }
        return out;
    }
};

struct RelayRig {
    // Declared first, so it is built before the relay starts and destroyed after the other
    // members.
    log::ScopedCapture cap;
    rt::ManualRuntime sim;
    // Both senders are optional because dropping one is how a test ends the relay.
    std::optional<rt::Sender<AgentToServer>> outbox;
    std::optional<rt::Sender<RelayControl>> control;
    rt::JoinHandle<Tally> task;

    RelayRig() {
        NewRelay made = new_relay(sim.timers());
        outbox.emplace(std::move(made.outbox));
        control.emplace(std::move(made.control));
        task = sim.spawn("relay", relay_outbox(std::move(made.relay)));
        // Lets the relay reach its first wait, so each test starts with an idle task and no link.
        sim.run_until_idle();
    }

    void send(A m) {
        outbox->try_send(std::move(m));
        sim.run_until_idle();
    }
    // When no older link is current, the held messages are already in the returned queue. Keep the
    // result alive: destroying it drops the pump's ends of the link.
    PumpSide up(std::uint64_t id) {
        auto [tx, rx] = rt::unbounded_channel<AgentToServer>();
        auto [btx, brx] = rt::oneshot<std::vector<AgentToServer>>();
        control->try_send(RelayControl{LinkUp{RelayLink{std::move(tx), id, std::move(brx)}}});
        sim.run_until_idle();
        return PumpSide{std::move(rx), std::move(btx), id};
    }
    // Can return while the relay is still waiting for the hand-back; the test then has to send it,
    // reset it or advance the clock.
    void down(std::uint64_t id) {
        control->try_send(RelayControl{LinkDown{id}});
        sim.run_until_idle();
    }
    // Throws when there is no answer once the runtime is idle, as happens while the relay waits
    // for a hand-back.
    BarrierReply barrier() {
        auto [tx, rx] = rt::oneshot<BarrierReply>();
        control->try_send(RelayControl{Barrier{std::move(tx)}});
        sim.run_until_idle();
        auto r = rx.try_recv();
        if (!r) throw std::runtime_error("no barrier reply");
        return *r;
    }
    // Ends the relay through the outbox and leaves control open. It needs a relay that isn't
    // waiting for a hand-back, since the closed outbox is noticed only back in the main loop.
    Tally stop() {
        outbox.reset();
        sim.run_until_idle();
        auto end = task.try_join();
        if (!end || !*end) throw std::runtime_error("the relay did not stop");
        return **end;
    }
    std::vector<log::Record> lines(std::string_view message) { return cap->find(kTarget, message); }
};

TEST(Relay, HoldableKinds) {
    EXPECT_TRUE(is_holdable(A{A::PairingCancel{}}));
    EXPECT_TRUE(is_holdable(A{A::Unbind{1}}));
    EXPECT_TRUE(is_holdable(A{A::OwnerRequest{}}));
    EXPECT_TRUE(is_holdable(A{A::OwnerRequestCancel{"r"}}));
    EXPECT_TRUE(is_holdable(A{A::Sdp{"s", sig::SdpType::Answer, "v=0"}}));
    EXPECT_TRUE(is_holdable(ice("s")));
    EXPECT_TRUE(is_holdable(A{A::SessionEnd{"s", {}, {}}}));
    EXPECT_TRUE(is_holdable(stats("s", true)));
    // The same kind as the line above with the final flag off: the flag decides, not the kind.
    EXPECT_FALSE(is_holdable(stats("s", false)));
    for (const A& stale : {A{A::AgentHello{}}, A{A::RequestPairing{}}, A{A::PairResponse{}}, A{A::DeviceName{}},
                           A{A::SessionNonces{}}, A{A::KeyMode{}}, A{A::GrantToken{}}, A{A::PartyAck{}},
                           A{A::PartyState{}}, pong(), A{A::AgentGoodbye{}}, event(), A{A::SecureDesktopOngoing{}}}) {
        EXPECT_FALSE(is_holdable(stale)) << stale.kind();
    }
}

// One message for each outcome: the non-final report counts as dropped_stats, the event as
// dropped_other, and the ice is held.
TEST(Relay, WhileDownHoldsWhatMattersAndDropsTheRest) {
    RelayRig rig;
    rig.send(stats("s1", false));
    rig.send(event());
    rig.send(ice("s1"));
    auto dropped = rig.lines("message dropped: it would be stale by the time a connection is back");
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].field_text("when"), "signaling is down");
    EXPECT_EQ(dropped[0].field_text("kind"), "session_stats");
    auto held = rig.lines("signaling is down: message held for the next connection");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].field_text("session"), "s1");
    EXPECT_EQ(held[0].field_text("held"), "1");

    // No link has been up yet, so the down time runs from the relay's creation and is exactly this
    // advance.
    rig.sim.advance(1500ms);
    auto link = rig.up(1);
    EXPECT_EQ(link.taken(), std::vector<std::string>{"ice:s1"});
    auto up = rig.lines("signaling link up: what was held while it was down is delivered, in order");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].field_text("first"), "true");
    EXPECT_EQ(up[0].field_text("down_ms"), "1500");
    EXPECT_EQ(up[0].field_text("delivered"), "1");
    EXPECT_EQ(up[0].field_text("dropped_stats"), "1");
    EXPECT_EQ(up[0].field_text("dropped_other"), "1");

    rig.send(event());  // forwarded as it comes
    EXPECT_EQ(link.taken(), std::vector<std::string>{"agent_event:-"});
    Tally total = rig.stop();
    // The ice message sent at the link-up counts as delivered, not forwarded, so the event is the
    // only one here.
    EXPECT_EQ(total.forwarded, 1u);
    EXPECT_EQ(total.delivered, 1u);
    EXPECT_EQ(total.held, 1u);
    auto stopped = rig.lines("signaling relay stopped").at(0);
    EXPECT_EQ(stopped.field_text("why"), "every outbox sender is gone");
    // Still connected, because stopping doesn't retire the link.
    EXPECT_EQ(stopped.field_text("connected"), "true");
}

TEST(Relay, NothingHeldOrDropped) {
    RelayRig rig;
    auto link = rig.up(9);
    auto line = rig.lines("signaling link up; nothing was held or dropped while it was down");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("first"), "true");
    EXPECT_EQ(line[0].field_text("link"), "9");
}

TEST(Relay, TheHoldIsCapped) {
    RelayRig rig;
    // Two over the cap of 256: s0 goes with the warning, s1 with a debug line, and s2 to s257
    // remain.
    for (int i = 0; i < 258; ++i) rig.send(ice("s" + std::to_string(i)));
    auto warn = rig.lines("signaling has been down long enough to fill the hold queue: dropping the oldest held messages");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field_text("cap"), "256");
    EXPECT_EQ(warn[0].field_text("session"), "s0");
    EXPECT_EQ(rig.lines("held message dropped: the hold queue is full").size(), 1u);

    auto link = rig.up(1);
    auto taken = link.taken();
    ASSERT_EQ(taken.size(), 256u);
    EXPECT_EQ(taken.front(), "ice:s2");
    EXPECT_EQ(rig.lines("signaling link up: what was held while it was down is delivered, in order")
                  .at(0)
                  .field_text("overflowed"),
              "2");
    // A new outage warns again.
    link.hand_back.reset();
    // With the hand-back sender gone the relay doesn't wait, so the link is fully retired when
    // this returns.
    rig.down(1);
    // One over the cap is enough. The link-up zeroed the outage's overflow count, so this first
    // drop warns again and the total of warnings becomes two.
    for (int i = 0; i < 257; ++i) rig.send(ice("t" + std::to_string(i)));
    EXPECT_EQ(rig.lines("signaling has been down long enough to fill the hold queue: dropping the oldest held messages")
                  .size(),
              2u);
}

TEST(Relay, FinalReportsAndTheServersWindow) {
    struct Row {
        base::Duration held;
        bool delivered;
    };
    // The two sides of an inclusive limit: held for exactly the 60 s window, and 1 ms longer.
    for (const Row& row : {Row{60s, true}, Row{60s + 1ms, false}}) {
        SCOPED_TRACE(row.delivered);
        RelayRig rig;
        rig.send(stats("s1", true));
        rig.sim.advance(row.held);
        auto link = rig.up(1);
        EXPECT_EQ(link.taken().size(), row.delivered ? 1u : 0u);
        if (row.delivered) {
            auto kept = rig.lines("final session report still within the server's window: delivered");
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0].field_text("held_ms"), "60000");
        } else {
            auto gone = rig.lines(
                "final session report dropped: held past the server's window for late reports (it would store nothing)");
            ASSERT_EQ(gone.size(), 1u);
            EXPECT_EQ(gone[0].field_text("held_ms"), "60001");
            EXPECT_EQ(gone[0].field_text("window_ms"), "60000");
            EXPECT_EQ(rig.stop().finals_expired, 1u);
        }
    }
    // A report whose first sight was forgotten (another came more than 120 s
    // later) goes at the next link-up, without a held time.
    RelayRig rig;
    rig.send(stats("s1", true));
    // More than twice the 60 s window. Sending s2 then purges the first sight of s1, while s2
    // itself has an age of zero at the link-up.
    rig.sim.advance(121s);
    rig.send(stats("s2", true));
    auto link = rig.up(1);
    EXPECT_EQ(link.taken(), std::vector<std::string>{"session_stats:s2"});
    auto gone = rig.lines(
        "final session report dropped: held past the server's window for late reports (it would store nothing)");
    ASSERT_EQ(gone.size(), 1u);
    // A null field means it wasn't logged at all, which tells this drop from one with a known age.
    EXPECT_EQ(gone[0].field("held_ms"), nullptr);
}

TEST(Relay, LinkDownAndRetirement) {
    RelayRig rig;
    // No link has ever been up, so the id can't match and nothing is retired.
    rig.down(7);
    auto ignored = rig.lines("down for a signaling link that is not current (already retired): ignored");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].field_text("current"), "None");

    auto link = rig.up(1);
    // Link 1 is current, so a down for 2 must leave it in place; the retirement further down shows
    // that it did.
    rig.down(2);
    EXPECT_EQ(rig.lines("down for a signaling link that is not current (already retired): ignored")
                  .at(1)
                  .field_text("current"),
              "Some(1)");
    link.hand_back.reset();  // the pump ends without handing anything back
    rig.down(1);
    EXPECT_EQ(rig.lines("the signaling pump ended without handing anything back").size(), 1u);
    auto retired = rig.lines("signaling link retired; nothing was in flight");
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0].field_text("why"), "its connection ended");
    EXPECT_TRUE(link.queue->is_closed());  // the pump's queue closed with the sender
}

TEST(Relay, HandedBackMessagesGoFirst) {
    RelayRig rig;
    auto old = rig.up(1);
    rig.send(A{A::SessionEnd{"s0", {}, {}}});  // forwarded to the old link
    EXPECT_EQ(old.taken().size(), 1u);

    // A newer link while the old one is current: the old one is retired first.
    auto [tx, rx] = rt::unbounded_channel<AgentToServer>();
    auto [btx, brx] = rt::oneshot<std::vector<AgentToServer>>();
    // The relay now sits in retire, waiting for link 1's hand-back, and link 2 is not current yet.
    // The clock stands still, so the wait can't time out before the list is sent.
    rig.control->try_send(RelayControl{LinkUp{RelayLink{std::move(tx), 2, std::move(brx)}}});
    rig.sim.run_until_idle();
    EXPECT_EQ(rig.lines("a signaling link came up while another was still current: retiring the old one first").size(),
              1u);
    std::vector<A> back;
    back.push_back(A{A::Sdp{"s1", sig::SdpType::Answer, "v=0"}});
    // A stale message between two holdable ones: it must go without disturbing their order.
    back.push_back(pong());
    back.push_back(A{A::SessionEnd{"s1", {}, {}}});
    (void)old.hand_back->send(std::move(back));
    rig.sim.run_until_idle();

    PumpSide fresh{std::move(rx), std::move(btx), 2};
    EXPECT_EQ(fresh.taken(), (std::vector<std::string>{"sdp:s1", "session_end:s1"}));
    auto stale = rig.lines("message dropped: it would be stale by the time a connection is back");
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0].field_text("when"), "handed back unsent by the dying connection");
    auto retired = rig.lines("signaling link retired: session messages are held until the next connection").at(0);
    // Three came back, pong included, but two were kept; the tallies below make the same
    // distinction.
    EXPECT_EQ(retired.field_text("handed_back"), "3");
    EXPECT_EQ(retired.field_text("held"), "2");
    EXPECT_EQ(retired.field_text("why"), "replaced by a newer link");
    Tally total = rig.stop();
    EXPECT_EQ(total.handed_back, 3u);
    EXPECT_EQ(total.held, 2u);
}

TEST(Relay, AHandBackThatNeverComes) {
    RelayRig rig;
    auto link = rig.up(1);
    // The test keeps the hand-back sender alive and unused, so neither a list nor a closed channel
    // can end the wait.
    rig.down(1);
    // Exactly the relay's default wait, which is enough to reach the deadline.
    rig.sim.advance(1s);
    auto lost =
        rig.lines("the signaling pump did not hand back its unsent messages in time: whatever it still had is lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].field_text("wait_ms"), "1000");
}

TEST(Relay, ALinkWhosePumpHasStopped) {
    RelayRig rig;
    auto link = rig.up(1);
    link.queue.reset();  // the pump stopped; its hand-back is there at once
    (void)link.hand_back->send({ice("s1")});
    // The refusal retires the link, and its hand-back, ice:s1, enters the hold before the refused
    // session_end:s1.
    rig.send(A{A::SessionEnd{"s1", {}, {}}});
    EXPECT_EQ(rig.lines("the signaling pump refused a message: its connection is gone").size(), 1u);
    EXPECT_EQ(rig.lines("signaling link retired: session messages are held until the next connection")
                  .at(0)
                  .field_text("why"),
              "its pump refused a message");

    // A new link already gone at its link-up: the held message stays first.
    auto [tx, rx] = rt::unbounded_channel<AgentToServer>();
    auto [btx, brx] = rt::oneshot<std::vector<AgentToServer>>();
    // Closed before the link is announced, so the first held message is refused and nothing is
    // delivered. The empty hand-back lets the relay retire the link at once.
    rx.close();
    (void)btx.send({});
    rig.control->try_send(RelayControl{LinkUp{RelayLink{std::move(tx), 2, std::move(brx)}}});
    rig.sim.run_until_idle();
    EXPECT_EQ(rig.lines("the new signaling link refused a held message: it is already gone").size(), 1u);
    EXPECT_EQ(rig.lines("signaling link retired: session messages are held until the next connection")
                  .at(1)
                  .field_text("why"),
              "it refused a held message");

    // Two links have failed by now and both messages are still there, in their first order.
    auto good = rig.up(3);
    // What the dying pump handed back ahead of the message it refused.
    EXPECT_EQ(good.taken(), (std::vector<std::string>{"ice:s1", "session_end:s1"}));
}

TEST(Relay, Barriers) {
    RelayRig rig;
    BarrierReply down = rig.barrier();
    EXPECT_FALSE(down.link);
    EXPECT_EQ(down.drained, 0u);
    EXPECT_EQ(rig.lines("signaling relay: barrier — everything queued before it is forwarded").at(0).field_text("link"),
              "None");

    auto link = rig.up(4);
    // Both messages and the barrier are queued before the relay runs again. Control is taken
    // first, so the barrier's own drain forwards the two, and they show up in its count.
    rig.outbox->try_send(ice("s1"));
    rig.outbox->try_send(ice("s2"));
    auto [tx, rx] = rt::oneshot<BarrierReply>();
    rig.control->try_send(RelayControl{Barrier{std::move(tx)}});
    rig.sim.run_until_idle();
    auto reply = rx.try_recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->link, 4u);
    EXPECT_EQ(reply->drained, 2u);
    EXPECT_EQ(link.taken().size(), 2u);
    EXPECT_EQ(rig.lines("signaling relay: barrier — everything queued before it is forwarded").at(1).field_text("link"),
              "Some(4)");

    auto [gone_tx, gone_rx] = rt::oneshot<BarrierReply>();
    // The asker gives up before the barrier is sent, so the reply fails; the relay logs that and
    // goes on.
    gone_rx.close();
    rig.control->try_send(RelayControl{Barrier{std::move(gone_tx)}});
    rig.sim.run_until_idle();
    EXPECT_EQ(rig.lines("signaling relay: the barrier's asker stopped waiting").size(), 1u);
}

TEST(Relay, ABarrierDrainsOnlyWhatWasQueuedWhenItCame) {
    RelayRig rig;
    auto dead = rig.up(1);
    dead.queue.reset();  // its pump has stopped; the hand-back will be late
    // Queued together with the barrier, so the barrier counts one message and forwards it itself.
    rig.outbox->try_send(ice("before"));
    auto [tx, rx] = rt::oneshot<BarrierReply>();
    rig.control->try_send(RelayControl{Barrier{std::move(tx)}});
    rig.sim.run_until_idle();  // the refused message retires the link: the relay waits for its hand-back
    rig.outbox->try_send(ice("after"));  // queued while the barrier is draining
    // Ends the hand-back wait. The relay then holds "before", answers the barrier, and only after
    // that takes "after" from the outbox.
    rig.sim.advance(1s);
    auto reply = rx.try_recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->drained, 1u);
    // The link was retired during the drain, and the reply gives the state after it.
    EXPECT_FALSE(reply->link);
    auto held = rig.lines("signaling is down: message held for the next connection");
    ASSERT_EQ(held.size(), 2u);  // "after" went the ordinary way, after the barrier answered
    EXPECT_EQ(held[1].field_text("session"), "after");
}

TEST(Relay, StopsWhenTheOrchestratorGoes) {
    RelayRig rig;
    rig.send(ice("s1"));
    // A closed control channel stops the relay even though the outbox sender is still there and a
    // message is held.
    rig.control.reset();
    rig.sim.run_until_idle();
    auto end = rig.task.try_join();
    ASSERT_TRUE(end && *end);
    auto stopped = rig.lines("signaling relay stopped").at(0);
    EXPECT_EQ(stopped.field_text("why"), "the orchestrator is gone");
    EXPECT_EQ(stopped.field_text("held_discarded"), "1");
    EXPECT_NE(stopped.field_text("total").find("held: 1"), std::string::npos);

    // The outbox sender still exists, but its receiver went with the relay, so the send fails and
    // the message is dropped.
    EXPECT_FALSE(send_or_hold(*rig.outbox, ice("s2")));
    auto gone = rig.cap->find(kTarget, "the signaling relay is gone (the agent is stopping): message not sent");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].field_text("session"), "s2");
}

}  // namespace
}  // namespace halvern::core::relay
