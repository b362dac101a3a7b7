/*
 * Drives the goodbye hold with the test playing the connection's pump and, through a manual clock,
 * time itself. In most tests a pump's handle is installed, an ask is started on a second thread
 * because it blocks, and the test then receives that ask and decides its end by reporting steps,
 * dropping the reporter or advancing time. Checks fall on the returned outcome, the hold and the
 * captured log records, so the exact message texts are part of what is tested.
 */
#include "core/orchestrator/goodbye/goodbye.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "base/runtime/channel.hpp"

namespace halvern::core::goodbye {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;
using transport::signaling::GoodbyeAsk;
using transport::signaling::GoodbyeStep;
using K = GoodbyeOutcome::Kind;
// The captured records are looked up by this target; it must equal the one the goodbye code logs
// under, or the lookups come back empty.
constexpr std::string_view kTarget = "halvern_core::goodbye";

// A connection's pump as the goodbye sees it: the receiving end of its
// goodbye asks, played by the test.
struct FakePump {
    // Optional so that a test can drop the receiving end with `reset()`, which is how an ended
    // pump looks to the asking side.
    std::optional<rt::Receiver<GoodbyeAsk>> asks;
    GoodbyeHandle handle;

    // Delegates so that one channel is made and its two ends are shared out between the two
    // members.
    FakePump() : FakePump(rt::unbounded_channel<GoodbyeAsk>()) {}
    explicit FakePump(std::pair<rt::Sender<GoodbyeAsk>, rt::Receiver<GoodbyeAsk>> ends)
        : asks(std::move(ends.second)), handle{std::move(ends.first)} {}

    // Waits on the system's timers, not the rig's: manual time stands still unless a test advances
    // it, so a missing ask would hang the test instead of throwing after 10 s.
    GoodbyeAsk take() {
        auto ask = asks->blocking_recv(rt::system_timers().after(10s));
        if (!ask) throw std::runtime_error("no goodbye asked");
        return std::move(*ask);
    }
};

// Members are built in the order declared: the timers are made from the clock and the goodbye from
// the timers, so neither may move above what it uses. The capture is built first and destroyed
// last, so it outlives what logs into it.
struct GoodbyeRig {
    log::ScopedCapture cap;
    base::ManualClock clock;
    rt::ManualTimers timers{clock};
    Goodbye goodbye{timers};

    // Runs `ask_goodbye` on a thread of its own, as its callers do.
    std::future<GoodbyeOutcome> ask(GoodbyeReason reason) {
        // `async` forces a thread at once; a deferred launch would run the ask only at `get()`,
        // after `take()` had waited for it in vain. The future's destructor joins the thread,
        // which uses `this`, so the future must be declared after the rig.
        return std::async(std::launch::async, [this, reason] { return ask_goodbye(goodbye, reason); });
    }
    std::vector<log::Record> lines(std::string_view message) { return cap->find(kTarget, message); }
};

TEST(GoodbyeHold, ConfirmedByALivePump) {
    GoodbyeRig rig;
    FakePump pump;
    const base::Instant start = rig.clock.now();
    // Subscribed before the ask, so that the start of the hold counts as a change this receiver
    // has not seen yet.
    auto watch = rig.goodbye.watch_hold();
    EXPECT_FALSE(install_goodbye_handle(rig.goodbye, 1, pump.handle).held);
    auto outcome = rig.ask(GoodbyeReason::Sleep);
    GoodbyeAsk ask = pump.take();
    EXPECT_EQ(ask.reason, GoodbyeReason::Sleep);
    EXPECT_EQ(ask.deadline - ask.asked_at, 500ms);
    EXPECT_EQ(ask.close_grace, 2s);
    // A flush does not end the wait: the confirmation queued behind it decides the outcome.
    ask.reporter.try_send(GoodbyeStep{GoodbyeStep::Kind::Flushed, {}});
    ask.reporter.try_send(GoodbyeStep{GoodbyeStep::Kind::Confirmed, {}});
    GoodbyeOutcome o = outcome.get();
    EXPECT_EQ(o.kind, K::Confirmed);
    EXPECT_EQ(o.link, 1u);
    EXPECT_LT(o.took, 500ms);

    auto hold = rig.goodbye.hold();
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->since, start);
    // Exact equality holds because manual time has not moved since `start` was read.
    EXPECT_EQ(hold->ends_at, start + 30s);
    EXPECT_TRUE(watch.blocking_changed(rt::system_timers().after(1s)).has_value());  // the run loop wakes
    auto held = rig.lines("goodbye: no reconnecting until the hold is lifted (resume, a cancelled shutdown, the owner's "
                          "retry) or its limit passes");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].field_text("limit_s"), "30");
    auto said = rig.lines("goodbye said: the backend has it (it answered the close)");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].field_text("on"), "asked");
    EXPECT_EQ(said[0].field_text("budget_ms"), "500");

    // The handle went with the goodbye: retiring the connection afterwards
    // finds it gone.
    retire_goodbye_handle(rig.goodbye, 1);
    auto not_retired = rig.lines("goodbye handle not retired: not the current one (taken by a goodbye, or replaced)");
    ASSERT_EQ(not_retired.size(), 1u);
    EXPECT_EQ(not_retired[0].field_text("current"), "None");
}

TEST(GoodbyeHold, ASecondAskOnlyExtendsTheHold) {
    GoodbyeRig rig;
    FakePump pump;
    install_goodbye_handle(rig.goodbye, 1, pump.handle);
    auto first = rig.ask(GoodbyeReason::Sleep);
    // Kept in scope so that its reporter stays open; dropping it would end the wait as
    // `NoConnection` before the budget ran out.
    GoodbyeAsk unanswered = pump.take();
    // Lets the asking thread reach its timed wait before manual time moves, so the 500 ms run out
    // while it waits.
    ASSERT_TRUE(rig.timers.wait_armed(1));
    rig.timers.advance(500ms);
    EXPECT_EQ(first.get().kind, K::TimedOut);

    rig.timers.advance(10s);
    // Can run on the test's own thread: with the goodbye already said there is no pump to wait
    // for, so the call returns without time moving.
    GoodbyeOutcome again = ask_goodbye(rig.goodbye, GoodbyeReason::Quit);
    EXPECT_EQ(again.kind, K::AlreadySaid);
    EXPECT_EQ(again.was, GoodbyeReason::Sleep);
    EXPECT_EQ(again.ago, 10500ms);
    auto hold = *rig.goodbye.hold();
    EXPECT_EQ(hold.reason, GoodbyeReason::Quit);
    // Counted from the first ask, the sleep would end at 30 s and the quit ends at 10.5 + 60 =
    // 70.5 s.
    EXPECT_EQ(hold.ends_at, rig.clock.now() + 60s);  // the later of the two ends
    EXPECT_EQ(hold.since, rig.clock.now() - 10500ms);
    EXPECT_FALSE(pump.asks->try_recv().has_value());  // nothing more asked of the pump
    auto already = rig.lines("goodbye already said: nothing more to send");
    ASSERT_EQ(already.size(), 1u);
    EXPECT_EQ(already[0].field_text("was"), "sleep");
    EXPECT_EQ(already[0].field_text("ago_ms"), "10500");
    EXPECT_EQ(rig.lines("goodbye asked while one already holds the agent: the hold takes the newer reason and the later "
                        "end")
                  .size(),
              1u);
}

TEST(GoodbyeHold, WhatThePumpReports) {
    // One way for a pump to behave: `steps` are reported in order, then the reporter is closed if
    // `close_reporter` is set. `line` is the log message that must appear exactly once for it.
    struct Row {
        const char* name;
        std::vector<GoodbyeStep> steps;
        bool close_reporter;
        K kind;
        const char* line;
    };
    // The flush makes the difference: after one, a silent pump and a vanished pump both give
    // `Flushed`; without one, silence gives `TimedOut` and a vanished pump `NoConnection`.
    const Row rows[] = {
        {"flushed_then_nothing", {{GoodbyeStep::Kind::Flushed, {}}}, false, K::Flushed,
         "goodbye said: written and flushed; the backend's close did not come within the budget"},
        {"nothing", {}, false, K::TimedOut,
         "goodbye not written within the budget (the path is dying, or the runtime is starved): the backend learns of "
         "it from its heartbeat"},
        {"failed", {{GoodbyeStep::Kind::Failed, "ws send: Broken pipe"}}, false, K::Failed,
         "goodbye failed: the backend learns of it from its heartbeat"},
        {"flushed_then_gone", {{GoodbyeStep::Kind::Flushed, {}}}, true, K::Flushed,
         "goodbye said: written and flushed; the backend's close did not come within the budget"},
        {"gone", {}, true, K::NoConnection, "goodbye skipped: the connection ended just as it was asked"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GoodbyeRig rig;
        FakePump pump;
        install_goodbye_handle(rig.goodbye, 5, pump.handle);
        auto outcome = rig.ask(GoodbyeReason::Shutdown);
        // Optional so that `reset()` can destroy the ask, and its reporter with it, while the
        // asking thread still waits.
        std::optional<GoodbyeAsk> ask = pump.take();
        for (const auto& step : row.steps) ask->reporter.try_send(step);
        if (row.close_reporter) {
            ask.reset();  // the pump ends
        } else if (row.kind != K::Failed) {  // the budget runs out
            // A reported failure ends the wait by itself, so that row might have no timer to find
            // armed; the rows that come here need the whole 500 ms to pass.
            ASSERT_TRUE(rig.timers.wait_armed(1));
            rig.timers.advance(500ms);
        }
        GoodbyeOutcome o = outcome.get();
        EXPECT_EQ(o.kind, row.kind);
        // The link is set even when the outcome is `NoConnection`, because a handle was there to
        // ask.
        EXPECT_EQ(o.link, 5u);
        auto lines = rig.lines(row.line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].field_text("link"), "5");
        if (row.kind == K::Failed) {
            EXPECT_EQ(lines[0].field_text("error"), "ws send: Broken pipe");
        }
    }
}

// Two ways to the same outcome, told apart by the link: with no handle installed it is empty,
// while a handle whose pump has ended still names its connection, 3.
TEST(GoodbyeHold, NoConnection) {
    GoodbyeRig rig;
    GoodbyeOutcome o = ask_goodbye(rig.goodbye, GoodbyeReason::Quit);
    EXPECT_EQ(o.kind, K::NoConnection);
    EXPECT_FALSE(o.link);
    EXPECT_TRUE(rig.goodbye.hold());  // the hold starts all the same
    auto line = rig.lines("goodbye skipped: no connection to the backend (offline, or still connecting); a connection "
                          "made during the hold is told at once");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field("link"), nullptr);

    // The pump ended between the hand-off and the ask.
    GoodbyeRig ended;
    FakePump pump;
    install_goodbye_handle(ended.goodbye, 3, pump.handle);
    // The handle stays installed but nobody can receive from it, so the ask returns with no report
    // and without using up the budget; that is why it needs no second thread.
    pump.asks.reset();
    GoodbyeOutcome gone = ask_goodbye(ended.goodbye, GoodbyeReason::Update);
    EXPECT_EQ(gone.kind, K::NoConnection);
    EXPECT_EQ(gone.link, 3u);
    EXPECT_EQ(ended.lines("goodbye skipped: the connection ended just as it was asked").size(), 1u);
}

TEST(GoodbyeHold, HandOffsDuringAHoldAndTheHeldConnection) {
    GoodbyeRig rig;
    (void)ask_goodbye(rig.goodbye, GoodbyeReason::Sleep);
    // 2 s into the sleep's 30 s, so the hold is still in force when the connection arrives;
    // `held_ms` below is this same span.
    rig.timers.advance(2s);
    FakePump pump;
    InstallResult held = install_goodbye_handle(rig.goodbye, 2, pump.handle);
    EXPECT_TRUE(held.held);
    EXPECT_EQ(held.reason, GoodbyeReason::Sleep);
    auto line = rig.lines("a signaling connection came up during the goodbye's hold: not served; the goodbye is said on "
                          "it at once");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("held_ms"), "2000");

    // The caller passes on the handle and the reason from the install result itself, since an
    // install during a hold does not put the handle in the slot.
    auto outcome = std::async(std::launch::async, [&] {
        return say_goodbye_on_held_connection(pump.handle, 2, held.reason, rig.timers);
    });
    GoodbyeAsk ask = pump.take();
    EXPECT_EQ(ask.reason, GoodbyeReason::Sleep);
    // A confirmation counts even when no flush was reported before it.
    ask.reporter.try_send(GoodbyeStep{GoodbyeStep::Kind::Confirmed, {}});
    EXPECT_EQ(outcome.get().kind, K::Confirmed);
    auto said = rig.lines("goodbye said: the backend has it (it answered the close)");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].field_text("on"), "a connection made during the hold");

    // The slot was left as it was.
    retire_goodbye_handle(rig.goodbye, 2);
    EXPECT_EQ(rig.lines("goodbye handle not retired: not the current one (taken by a goodbye, or replaced)").size(), 1u);
}

TEST(GoodbyeHold, TheAgentsFailureHoldsAsAQuitAndClosesWithNoGoodbyeThenAndOnAHeldConnection) {
    GoodbyeRig rig;
    FakePump pump;
    EXPECT_FALSE(install_goodbye_handle(rig.goodbye, 1, pump.handle).held);
    // The rig's `ask` covers only `ask_goodbye`, so this blocking call gets its own thread here.
    auto outcome = std::async(std::launch::async, [&] { return close_for_failure(rig.goodbye); });
    GoodbyeAsk ask = pump.take();
    EXPECT_TRUE(ask.failure);
    ask.reporter.try_send(GoodbyeStep{GoodbyeStep::Kind::Flushed, {}});
    ask.reporter.try_send(GoodbyeStep{GoodbyeStep::Kind::Confirmed, {}});
    EXPECT_EQ(outcome.get().kind, K::Confirmed);
    auto hold = rig.goodbye.hold();
    ASSERT_TRUE(hold);
    EXPECT_TRUE(hold->failure);
    // A failure has no limit of its own: it takes the quit's 60 s, not the sleep's 30 s.
    EXPECT_EQ(hold->ends_at - hold->since, 60s);
    EXPECT_EQ(rig.lines("goodbye: no reconnecting until the hold is lifted (resume, a cancelled shutdown, the owner's "
                        "retry) or its limit passes")
                  .at(0)
                  .field_text("reason"),
              "failure");
    // The pump's reports are the same as for a goodbye, but the record differs, so the log does
    // not claim a goodbye that was never said.
    auto closed = rig.lines("no goodbye for the agent's failure: what was queued is written and the connection closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].field_text("on"), "asked");
    EXPECT_TRUE(rig.lines("goodbye said: the backend has it (it answered the close)").empty());

    // A connection made during that hold is closed the same way.
    FakePump later;
    // The failure flag goes from the hold into this result and from there into the call below,
    // whose parameter defaults to false: a caller that leaves it out would have a goodbye said.
    InstallResult held = install_goodbye_handle(rig.goodbye, 2, later.handle);
    EXPECT_TRUE(held.held);
    EXPECT_TRUE(held.failure);
    auto second = std::async(std::launch::async, [&] {
        return say_goodbye_on_held_connection(later.handle, 2, held.reason, rig.timers, held.failure);
    });
    GoodbyeAsk again = later.take();
    EXPECT_TRUE(again.failure);
    again.reporter.try_send(GoodbyeStep{GoodbyeStep::Kind::Confirmed, {}});
    EXPECT_EQ(second.get().kind, K::Confirmed);
    // The first such record belongs to connection 1, so this one is the second; `at` throws when
    // it is missing, which fails the test instead of reading past the end.
    EXPECT_EQ(rig.lines("no goodbye for the agent's failure: what was queued is written and the connection closed")
                  .at(1)
                  .field_text("on"),
              "a connection made during the hold");
}

TEST(GoodbyeHold, HandlesAndLifting) {
    GoodbyeRig rig;
    FakePump one, two;
    install_goodbye_handle(rig.goodbye, 1, one.handle);
    // An install over a handle that was not retired is allowed: the newer connection takes the
    // slot.
    install_goodbye_handle(rig.goodbye, 2, two.handle);
    auto replaced = rig.lines("goodbye handle replaced (the old connection was not retired first)");
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].field_text("old"), "1");
    EXPECT_EQ(replaced[0].field_text("link"), "2");
    // Retiring goes by link id, so a late retire of connection 1 leaves the handle of connection 2
    // in place.
    retire_goodbye_handle(rig.goodbye, 1);
    EXPECT_EQ(rig.lines("goodbye handle not retired: not the current one (taken by a goodbye, or replaced)")
                  .at(0)
                  .field_text("current"),
              "Some(2)");
    retire_goodbye_handle(rig.goodbye, 2);
    EXPECT_EQ(rig.lines("goodbye handle retired with its connection").size(), 1u);

    (void)ask_goodbye(rig.goodbye, GoodbyeReason::Shutdown);
    // The slot is empty after the retire, so the ask above only started the hold, and these 4 s
    // are all that `held_ms` measures.
    rig.timers.advance(4s);
    lift_goodbye(rig.goodbye, "Windows cancelled the end of the session");
    // A second lift is harmless: it finds no hold, logs its own reason and leaves the single
    // lifted record alone.
    lift_goodbye(rig.goodbye, "the owner asked to retry");
    EXPECT_FALSE(rig.goodbye.hold());
    auto lifted = rig.lines("goodbye hold lifted: the agent connects to the backend again");
    ASSERT_EQ(lifted.size(), 1u);
    EXPECT_EQ(lifted[0].field_text("held_ms"), "4000");
    EXPECT_EQ(lifted[0].field_text("reason"), "shutdown");
    EXPECT_EQ(rig.lines("nothing to lift: no goodbye holds the agent").at(0).field_text("why"), "the owner asked to retry");
}

}  // namespace
}  // namespace halvern::core::goodbye
