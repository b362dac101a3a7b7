// The run loop on a manual clock over a scripted connection: the backoff
// and its draws, what resets it, the waits a refusal calls for, a block's
// teardown, the goodbye hold, and the commands served between attempts.

#include "core/orchestrator/agent/run_loop.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/orchestrator/agent/reconnect/step.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "core/orchestrator/goodbye/goodbye.hpp"
#include "core/state/records/journal/sessions.hpp"

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;
namespace sig = transport::signaling;
using O = ConnectionOutcome;

// A failure with no details of how connecting failed: the second member stays empty. The test
// about switching ways fills it in itself.
O failed() { return O{O::Failed{reconnect::AttemptFailure{base::Error("scripted").context("signaling connect"), {}}}}; }
// A connection that was up and then lost. lived is only reported to the loop; the clock doesn't
// move by it.
O ended(base::Duration lived) {
    sig::LinkEnd end;
    end.lived = lived;
    end.why = sig::PumpEnd::StreamEnded;
    return O{O::Ended{end}};
}
O refused(std::string code) { return O{O::Refused{std::move(code), std::nullopt}}; }

class RunLoop : public AgentFixture {
protected:
    // The outcomes the scripted connection gives, in order; once they are
    // used up, the next attempt waits until the test ends.
    std::deque<O> script;
    // When each attempt began, and by which way.
    std::vector<base::Instant> attempts;
    std::vector<entry::Way> ways;
    // Unlike the two flags below it, this one isn't used up: every scripted attempt reports itself
    // connected while it is set.
    bool mark_connected = false;
    // The first attempt ends under a goodbye asked while it ran.
    bool hold_during_attempt = false;
    // The next attempt panics.
    bool panic_in_attempt = false;
    // Set while a loop is running. A test that joins the loop itself must reset it, or TearDown
    // tries to stop that loop a second time.
    std::optional<rt::JoinHandle<base::Result<void>>> loop;

    void start(std::uint64_t jitter = 42) {
        // Both seeds must be set before the loop is spawned. With the jitter seed fixed, the waits
        // are the same in every run and can be worked out by reference_draw.
        agent->jitter_seed = jitter;
        agent->link.select_seed = 3;
        loop.emplace(spawn_loop(sim));
        // Runs the first attempt and stops at the first wait that needs the clock, so a test sees
        // one attempt right after start().
        sim.run_until_idle();
    }
    // Takes the runtime as an argument so that one test can run the loop on a runtime it destroys.
    // The callback keeps this, so the fixture must outlive the loop.
    rt::JoinHandle<base::Result<void>> spawn_loop(rt::ManualRuntime& on) {
        return on.spawn("run-agent", run_agent(*agent, [this](Agent& a, const SignalingWay& way,
                                                              rt::Receiver<AgentCommand>& commands,
                                                              rt::Receiver<SessionEvent>&) {
                            return attempt_by(a, way, commands);
                        }));
    }
    rt::Awaitable<O> attempt_by(Agent& a, const SignalingWay& way, rt::Receiver<AgentCommand>& commands) {
        // Noted for every attempt, as its time is in attempt(), so the same index in ways and
        // attempts means the same attempt.
        ways.push_back(way.endpoint);
        return attempt(a, commands);
    }

    rt::Awaitable<O> attempt(Agent& a, rt::Receiver<AgentCommand>& commands) {
        attempts.push_back(sim.timers().now());
        // The time is noted before the throw, so a panicking attempt counts too. The exchange
        // clears the flag, and the next attempt runs normally.
        if (std::exchange(panic_in_attempt, false)) throw std::runtime_error("scripted panic");
        // Checked before the remaining flags: with an empty script neither hold_during_attempt nor
        // mark_connected has any effect.
        if (script.empty()) {
            // Serving until the owner's commands end.
            while (co_await commands.recv()) {
            }
            // Reached once the sender of the commands is gone, so an attempt still waiting when
            // the test ends lets the loop finish.
            co_return O{O::CommandsClosed{}};
        }
        // Asks for the goodbye before the outcome is returned, so the loop finds a hold in force
        // when it comes to judge how the attempt ended.
        if (std::exchange(hold_during_attempt, false)) {
            (void)goodbye::ask_goodbye(*a.goodbye, sig::GoodbyeReason::Quit);
        }
        if (mark_connected) {
            std::lock_guard lock(a.status->mutex);
            a.status->status.connected = true;
        }
        O next = std::move(script.front());
        script.pop_front();
        co_return next;
    }

    // Ends the loop while its agent lives.
    void stop() {
        // Dropping the control closes the command channel, which is what ends the loop. A loop
        // that hasn't finished once the runtime is idle fails the assertion.
        control.reset();
        sim.run_until_idle();
        ASSERT_TRUE(loop->try_join().has_value());
        loop.reset();
    }

    // The loop works on the fixture's agent by reference, so it has to end before the fixture is
    // taken apart.
    void TearDown() override {
        if (loop) stop();
    }

    void command(AgentCommand c) {
        // Runs until idle after sending, so the command's effects are there when this returns,
        // with the clock where it was.
        ASSERT_TRUE(control->commands.try_send(std::move(c)));
        sim.run_until_idle();
    }

    // Collects one field from each log line containing the text, in the order logged, so a whole
    // sequence of waits can be compared at once.
    std::vector<std::string> field_of(std::string_view part, std::string_view field) {
        std::vector<std::string> out;
        for (const auto& r : logs->containing(part)) out.push_back(r.field_text(field));
        return out;
    }
};

// SplitMix64 as written in the reference, for the draws.
std::uint64_t reference_draw(std::uint64_t& state, std::uint64_t backoff_us) {
    // The state is carried from draw to draw, so the draws must be made in the loop's own order,
    // one for each backoff wait.
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z = z ^ (z >> 31);
    // The remainder is taken by backoff plus one, so both ends can occur: a backoff of 1 s gives 0
    // to 1'000'000 microseconds.
    return z % (backoff_us + 1);
}

TEST_F(RunLoop, FailedRoundsGrowTheBackoffToThirtySecondsWithReferenceDraws) {
    for (int i = 0; i < 7; ++i) script.push_back(failed());
    start(42);
    // The ceilings add up to 1+2+4+8+16+30+30 = 91 s, so 200 s covers all seven waits whatever was
    // drawn. The eighth attempt finds the script empty and stays waiting.
    sim.advance(200s);
    ASSERT_EQ(attempts.size(), 8u);
    // The logged backoff is the ceiling and not the wait drawn below it. It doubles each round
    // until the limit of 30 s takes the place of 32.
    EXPECT_EQ(field_of("reconnecting in", "backoff_ms"),
              (std::vector<std::string>{"1000", "2000", "4000", "8000", "16000", "30000", "30000"}));
    std::uint64_t state = 42;
    const std::uint64_t ceilings_s[] = {1, 2, 4, 8, 16, 30, 30};
    for (std::size_t i = 0; i < 7; ++i) {
        const std::uint64_t us = reference_draw(state, ceilings_s[i] * 1'000'000);
        // The wait between two attempts must match the draw to the microsecond, as the attempts
        // themselves take no simulated time.
        EXPECT_EQ(attempts[i + 1] - attempts[i], std::chrono::microseconds(us)) << "round " << i;
    }
}

TEST_F(RunLoop, ALinkThatLivedAWholeMinuteStartsTheBackoffAgain) {
    struct Row {
        base::Duration lived;
        const char* backoff_after;
    };
    // Two failures use up 1000 and 2000. A link that lived 59.9 s then carries on at 4000, while
    // one that lived exactly 60 s starts again at 1000.
    for (const Row row : {Row{59'900ms, "4000"}, Row{60s, "1000"}}) {
        SCOPED_TRACE(row.backoff_after);
        build();
        logs->clear();
        attempts.clear();
        script = {failed(), failed(), ended(row.lived)};
        start();
        // Enough for all three waits, whose ceilings add up to 7 s at most.
        sim.advance(20s);
        auto backoffs = field_of("reconnecting in", "backoff_ms");
        ASSERT_EQ(backoffs.size(), 3u);
        EXPECT_EQ(backoffs[2], row.backoff_after);
        // The loop of this row must end before the next build() replaces the agent it runs on.
        stop();
    }
}

TEST_F(RunLoop, ReplacedWaitsForTheOwnersRetryAndServesCommandsMeanwhile) {
    script = {refused("replaced"), failed()};
    start();
    ASSERT_EQ(attempts.size(), 1u);
    // No timer runs after this refusal: even two hours bring no second attempt, only the owner's
    // Retry does.
    sim.advance(2h);
    EXPECT_EQ(attempts.size(), 1u);
    // An answer to a pairing request means nothing without the backend, so it is dropped with a
    // log line. The rename that follows can be served here, with the news for the backend kept for
    // later.
    command(AgentCommand{AgentCommand::RespondToPair{"r1", true, std::nullopt, false, std::nullopt}});
    EXPECT_EQ(logs->count("ignoring respond_to_pair while signaling is offline: it needs a live backend"), 1u);
    command(AgentCommand{AgentCommand::SetName{"Den PC"}});
    sim.run_until_idle();
    EXPECT_EQ(logs->count("serving set_name while signaling is offline; what it tells the backend is held for the "
                          "next connection"),
              1u);
    EXPECT_EQ(attempts.size(), 1u);
    command(AgentCommand{AgentCommand::Retry{}});
    EXPECT_EQ(attempts.size(), 2u);
    // The Retry started the backoff again.
    EXPECT_EQ(field_of("reconnecting in", "backoff_ms"), std::vector<std::string>{"1000"});
    std::lock_guard lock(agent->status->mutex);
    // The attempt after the Retry failed in an ordinary way, so the status no longer shows the
    // refusal.
    EXPECT_FALSE(agent->status->status.refusal.has_value());
}

TEST_F(RunLoop, TheSameFatalCodeTwiceIsLoggedOnceAsNewAndRetriedEveryFifteenMinutes) {
    script = {refused("account_blocked"), refused("account_blocked"), failed()};
    start();
    // A fatal code is retried after exactly 900 s, with no jitter. The second refusal carries the
    // same code, so it is logged as a repeat and not as new.
    sim.advance(900s);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[1] - attempts[0], 900s);
    sim.advance(900s);
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(logs->count("the backend refuses this agent with a fatal code: the usual reconnecting stops; retrying "
                          "slowly, and at once when the owner asks"),
              1u);
    EXPECT_EQ(logs->count("the backend still refuses this agent"), 1u);
    EXPECT_EQ(logs->count("slow retry after a fatal refusal: connecting again"), 2u);
    int refusals = 0;
    for (const auto& e : events()) refusals += std::holds_alternative<OrchestratorEvent::SignalingRefused>(e.v);
    // Only the log treats the repeat differently: the desktop gets an event for each refusal.
    EXPECT_EQ(refusals, 2);
    // The attempt after them failed another way: the refusal is no longer shown.
    EXPECT_EQ(logs->count("this attempt ended without a refusal (it failed some other way): back to the usual "
                          "reconnecting until the backend answers"),
              1u);
}

// After each attempt the loop logs its decision as its step, a slow
// retry's interval in words beside it; a repeated refusal's line names
// the same.
TEST_F(RunLoop, EachAttemptsDecisionIsLoggedAsItsStep) {
    script = {failed(), refused("account_blocked"), refused("account_blocked"), refused("replaced")};
    start();
    // The first backoff has a ceiling of 1 s, so one second is enough to reach the second attempt.
    sim.advance(1s);
    ASSERT_EQ(attempts.size(), 2u);
    sim.advance(900s);
    sim.advance(900s);
    ASSERT_EQ(attempts.size(), 4u);
    // The wait is measured between the attempts and rendered with the loop's own function, so the
    // expected text needs no drawn value written out.
    const std::string drawn = reconnect::render_duration(attempts[1] - attempts[0]);
    EXPECT_EQ(field_of("waiting before the next signaling attempt", "next"),
              (std::vector<std::string>{"Wait(Backoff(" + drawn + "))", "Wait(Slow(900s)) (15 min)",
                                        "Wait(Slow(900s)) (15 min)", "Wait(UntilOwner)"}));
    EXPECT_EQ(field_of("waiting before the next signaling attempt", "wait"),
              (std::vector<std::string>{"backoff", "slow_retry", "slow_retry", "until_owner"}));
    EXPECT_EQ(field_of("the backend still refuses this agent", "next"),
              std::vector<std::string>{"Wait(Slow(900s)) (15 min)"});
}

TEST_F(RunLoop, DeviceBlockedEndsSessionsAndRequestsAtEveryRefusal) {
    add_live("s1");
    // A request that has no offer yet stands beside a live session, since the block has to end
    // both and does so by different paths.
    add_pending("r1");
    script = {refused("device_blocked"), refused("device_blocked")};
    start();
    // Released once, before the session's end refuses its input.
    EXPECT_EQ(calls->count("release_all device_blocked"), 1u);
    // Calls are recorded in the order they happen, so comparing the two positions proves that held
    // input was released before the session began refusing input.
    const auto& c = calls->calls;
    auto released = std::find(c.begin(), c.end(), "release_all device_blocked");
    auto refused_input = std::find(c.begin(), c.end(), "mark_input_refused blocked");
    ASSERT_NE(refused_input, c.end());
    EXPECT_LT(released, refused_input);
    EXPECT_TRUE(agent->live_sessions.map.empty());
    EXPECT_TRUE(agent->pending_requests.empty());
    EXPECT_EQ(logs->count("session request ended by device_blocked before its offer arrived"), 1u);
    bool request_ended = false;
    for (const auto& e : events()) {
        if (const auto* end = std::get_if<OrchestratorEvent::SessionEnded>(&e.v)) {
            // The request never became a session, yet the desktop is told with the same event as
            // for one, so it can close whatever it shows for r1.
            request_ended |= end->session_id == "r1" && end->reason == "blocked";
        }
    }
    EXPECT_TRUE(request_ended);
    // The admission forgets each once.
    EXPECT_EQ(calls->count("admission_session_ended s1"), 1u);
    EXPECT_EQ(calls->count("admission_session_ended r1"), 1u);
    EXPECT_TRUE(admission.sessions.empty());
    sim.advance(900s);
    // The block is retried at the slow pace too. This second refusal runs the same teardown, finds
    // nothing to end and so releases nothing again.
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(logs->count("device_blocked: slow retry — connecting again to see whether the block was lifted"), 1u);
    // Nothing left the second time.
    EXPECT_EQ(logs->count("device_blocked: no session or request left on this agent to end"), 1u);
    EXPECT_EQ(calls->count("release_all device_blocked"), 1u);
}

TEST_F(RunLoop, ALostLinkClearsConnectedAndTellsTheDesktop) {
    // The attempt itself sets connected, so the false checked below can only come from the loop
    // clearing it.
    mark_connected = true;
    script = {ended(5s)};
    start();
    std::lock_guard lock(agent->status->mutex);
    EXPECT_FALSE(agent->status->status.connected);
    int lost = 0;
    for (const auto& e : events()) lost += std::holds_alternative<OrchestratorEvent::SignalingDisconnected>(e.v);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(logs->count("signaling lost: no pairing state to keep or drop"), 1u);
}

TEST_F(RunLoop, AGoodbyeHoldMakesNoAttemptUntilItEndsOrIsLifted) {
    // A hold in force at the start: no attempt until its limit passes.
    (void)goodbye::ask_goodbye(*agent->goodbye, sig::GoodbyeReason::Sleep);
    script = {ended(1s)};
    start();
    EXPECT_TRUE(attempts.empty());
    EXPECT_EQ(logs->count("no signaling attempt while a goodbye holds the agent"), 1u);
    EXPECT_EQ(field_of("waiting before the next signaling attempt", "next"), std::vector<std::string>{"Wait(Held(30s))"});
    // Exactly the 30 s of the logged wait. The loop then ends the hold by itself, logs that
    // nothing lifted it and makes the attempt.
    sim.advance(30s);
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(logs->count("the goodbye's hold ran out with nothing lifting it (no resume, no cancelled shutdown heard, "
                          "the process still here): connecting again"),
              1u);
    EXPECT_FALSE(agent->goodbye->hold().has_value());
}

TEST_F(RunLoop, AConnectionEndedUnderAHoldPublishesNothingAndALiftConnects) {
    // The outcome is a fatal refusal, but the hold in force goes first: the refusal isn't put in
    // the status and no slow retry begins.
    script = {refused("account_blocked")};
    hold_during_attempt = true;
    start();
    sim.run_until_idle();
    EXPECT_EQ(logs->count("signaling ended under a goodbye's hold: no reconnect until it is lifted"), 1u);
    {
        std::lock_guard lock(agent->status->mutex);
        EXPECT_FALSE(agent->status->status.refusal.has_value());
    }
    EXPECT_EQ(attempts.size(), 1u);
    goodbye::lift_goodbye(*agent->goodbye, "the system resumed from sleep");
    // The clock hasn't moved, so the second attempt comes from the lift itself and not from the
    // hold running out.
    sim.run_until_idle();
    EXPECT_EQ(logs->count("the goodbye's hold was lifted: connecting now"), 1u);
    EXPECT_EQ(attempts.size(), 2u);
}

TEST_F(RunLoop, AJudgesSwitchOfWayMakesTheNextAttemptAtOnceWithTheBackoffAsItStood) {
    // The production address has an RU alternative; its entry on the test's clock.
    const std::string primary = config::production_server_url();
    agent->entry = std::make_shared<entry::ServerEntry>(primary, entry::ru_entry_url(primary), nullptr, sim.clock());
    // A name that doesn't resolve, reported for the primary address. It travels inside the
    // failure, where the judging of ways can read it, unlike the plain failure made by failed().
    sig::ConnectFailed unresolved;
    unresolved.url = primary;
    unresolved.stage = sig::ConnectStage::Dns;
    unresolved.failure = sig::ConnectFailure::of(sig::ConnectFailure::Kind::NotResolved);
    // Drawn waits may be short: enough rounds to pass the minute the probe needs.
    for (int i = 0; i < 30; ++i) {
        script.push_back(O{O::Failed{reconnect::AttemptFailure{base::Error(unresolved.text()), {unresolved}}}});
    }
    start();
    sim.advance(600s);
    auto to_ru = std::find(ways.begin(), ways.end(), entry::Way::Ru);
    ASSERT_NE(to_ru, ways.end());
    // Index of the first attempt by the other way; k - 1 is the last one that failed by the
    // primary address.
    const auto k = static_cast<std::size_t>(to_ru - ways.begin());
    ASSERT_GT(k, 0u);
    EXPECT_EQ(attempts[k], attempts[k - 1]);  // no wait between them
    EXPECT_FALSE(logs->containing("signaling: the next attempt follows at once, in the same round").empty());
    // The backoff after the switched attempt goes on where the failed rounds left it.
    const auto backoffs = field_of("reconnecting in", "backoff_ms");
    // The switch makes no backoff line, since nothing is waited for between attempts k - 1 and k.
    // Entry k - 2 is therefore the last wait before the switch, and entry k - 1 the wait after
    // attempt k.
    ASSERT_GE(backoffs.size(), k + 1);
    EXPECT_EQ(backoffs[k - 1], backoffs[k - 2] == "30000" ? "30000" : std::to_string(2 * std::stoi(backoffs[k - 2])));
}

// However the loop ends, a session still live ends with it while the
// agent's state lives on: its peer told to close, its input refused, its
// release and capture stop started; no final report.
TEST_F(RunLoop, ASessionStillLiveEndsWithTheLoopWhetherItReturnsOrPanics) {
    for (const bool panics : {false, true}) {
        SCOPED_TRACE(panics ? "it panics" : "it returns");
        build();
        calls->calls.clear();
        logs->clear();
        add_live("s1");
        open_journal();
        // The entry is opened by hand for the session added above, so there is something in the
        // journal for the loop's end to close.
        journal::open_session_entry(*agent->journal, "s1", journal::Person{"Anna", 42, "anna_k"}, false,
                                    sim.clock().wall_unix_ms());
        panic_in_attempt = panics;
        start();
        // A panic has already ended the loop inside start(). Without one the attempt is still
        // waiting for commands, and closing them makes the loop return.
        if (!panics) control.reset();
        sim.run_until_idle();
        auto end = loop->try_join();
        // Reset before the assertions, so a failing one doesn't leave TearDown with a loop that
        // was already joined.
        loop.reset();
        ASSERT_TRUE(end);
        // The joined value says whether the task ran to its end: a panic comes back in place of
        // the loop's result.
        EXPECT_EQ(end->has_value(), !panics);
        EXPECT_TRUE(agent->live_sessions.map.empty());
        EXPECT_TRUE(peers.back()->get());
        EXPECT_EQ(calls->count("offload_input_end s1 42"), 1u);
        EXPECT_EQ(calls->count("final_report"), 0u);
        // Its journal entry is closed as every other end closes it: the
        // history shows it ended, and why.
        {
            auto held = agent->journal->lock();
            EXPECT_TRUE(held.state().open_sessions.empty());
            ASSERT_FALSE(held.state().entries.empty());
            const journal::Entry& last = held.state().entries.back();
            EXPECT_EQ(last.id, "s1");
            EXPECT_TRUE(last.end.has_value());
            // The reason is the same whether the loop returned or panicked; only the log tells the
            // two apart.
            EXPECT_EQ(last.reason, std::optional<std::string>("agent_ended"));
        }
        const auto said = logs->containing(panics ? "the orchestrator ended with sessions live"
                                                  : "the orchestrator ended as asked with sessions live");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].field_text("sessions"), "1");
        if (panics) {
            EXPECT_EQ(said[0].field_text("panicking"), "true");
            // A dash means no end was noted before the loop went, while an orderly end names its
            // reason in why.
            EXPECT_EQ(said[0].field_text("asked"), "-");
        } else {
            EXPECT_EQ(said[0].field_text("why"), "nothing can command it any more");
        }
    }
}

// A loop whose frame is dropped while it waits (its runtime torn down) ends
// its sessions as its frame goes; no end was noted, so it warns.
TEST_F(RunLoop, ASessionStillLiveEndsWithTheLoopWhenItsFrameIsDropped) {
    add_live("s1");
    // start() isn't used because it spawns on the fixture's runtime. The seeds it would have set
    // are set here instead.
    agent->jitter_seed = 42;
    agent->link.select_seed = 3;
    {
        // The block limits this runtime's life: its end destroys the loop's frame in the middle of
        // a wait, with neither a return nor an exception.
        rt::ManualRuntime other;
        auto dropped = spawn_loop(other);
        other.run_until_idle();
        ASSERT_EQ(attempts.size(), 1u);
        EXPECT_FALSE(dropped.try_join().has_value());
        // Checked while the runtime still lives, so the empty map after the block must come from
        // the frame being dropped.
        EXPECT_EQ(agent->live_sessions.map.size(), 1u);
    }
    EXPECT_TRUE(agent->live_sessions.map.empty());
    EXPECT_TRUE(peers.back()->get());
    EXPECT_EQ(calls->count("offload_input_end s1 42"), 1u);
    const auto said = logs->containing("the orchestrator ended with sessions live");
    ASSERT_EQ(said.size(), 1u);
    // Not a panic and not an asked end either: both fields together tell this case from the other
    // two.
    EXPECT_EQ(said[0].field_text("panicking"), "false");
    EXPECT_EQ(said[0].field_text("asked"), "-");
}

TEST_F(RunLoop, StopsWhenTheCommandsClose) {
    script = {failed()};
    start();
    // The one failure has left the loop in a backoff wait, so this shows that closing the commands
    // ends it there too, without the wait running out.
    control.reset();
    sim.run_until_idle();
    auto end = loop->try_join();
    loop.reset();
    // Three layers are checked: the loop has finished, it did not panic, and the result it
    // returned is a success.
    ASSERT_TRUE(end && *end);
    EXPECT_TRUE(**end);
    EXPECT_EQ(logs->count("command channel closed: the agent stops"), 1u);
}

}  // namespace
}  // namespace halvern::core::agent::testing
