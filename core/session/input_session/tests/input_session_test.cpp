/*
 * Exercises the life of an input session's gate: refusal, release of held input, the close, and
 * the end of the injector's session. The tests put held input straight into the gate state instead
 * of sending presses, then read the recording injector, the gate and the log. Sessions that share
 * one injector also share its counters, so a test can tell a release of one session's keys from a
 * release of everything. The order under test is refuse, close, then end, with the end made only
 * by the caller whose close returned true.
 */
#include "core/session/input_session/input_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "core/session/input_session/tests/recording_injector.hpp"

namespace halvern::core::input_session {
namespace {

using protocol::InputMessage;
namespace in = protocol::input;
using testing::RecordingInjector;

// Leaves out the window guard and the hotkeys, which the gate functions tested here do not use.
SharedInputSession make_session(std::shared_ptr<RecordingInjector> injector,
                                std::optional<GameContext> context = std::nullopt) {
    return std::make_shared<InputSession>(std::move(injector), std::move(context), nullptr, nullptr);
}

// What a session pressed, as the admission notes it.
void hold(InputSession& input, std::vector<std::uint8_t> buttons, std::vector<std::string> keys) {
    // The guard lives until the function returns, so the caller may lock the gate again right
    // after.
    auto gate = input.lock_gate();
    for (auto b : buttons) gate->held.buttons.insert(b);
    // The text is derived from the code, KeyA giving kKeyA, so a test can see that a release
    // carries the text of its press.
    for (auto& k : keys) gate->held.keys.emplace(k, "k" + k);
    // Without this flag the close would skip release_all, and release_input_if_holding would
    // return at once.
    gate->needs_release = true;
}

TEST(InputGate, RefusalLogsOnceAndTheCloseReleasesOnlyWhenSomethingMayBeHeld) {
    log::ScopedCapture logs;
    auto injector = std::make_shared<RecordingInjector>();
    auto quiet = make_session(injector);
    // Only the call that turns the flag from false to true logs, so the first reason is the one
    // kept.
    mark_input_refused(*quiet, "the peer ended");
    mark_input_refused(*quiet, "the orchestrator ended");
    auto refusals = logs->find(log::Level::Debug, "input session refused: no event of it is injected from now on");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].field_text("why"), "the peer ended");
    // Refuses again inside, but the flag is already set, so this call only closes the gate.
    EXPECT_TRUE(refuse_input_session(*quiet));  // no second refusal line
    EXPECT_EQ(logs->count("input session refused: no event of it is injected from now on"), 1u);
    EXPECT_EQ(logs->find(log::Level::Debug, "input session gate closed")[0].field_text("needs_release"), "false");
    EXPECT_EQ(injector->release_alls, 0);
    // The gate is no longer open, so this returns false and the caller must not end the injector's
    // session.
    EXPECT_FALSE(refuse_input_session(*quiet));
    EXPECT_EQ(logs->count("input session gate already closed"), 1u);

    // Same injector, so its release_alls goes on from the 0 checked above.
    auto pressed = make_session(injector);
    hold(*pressed, {1}, {"KeyW"});
    EXPECT_TRUE(refuse_input_session(*pressed));
    EXPECT_EQ(injector->release_alls, 1);
    EXPECT_TRUE(pressed->lock_gate()->held.empty());
    EXPECT_FALSE(pressed->lock_gate()->needs_release);
}

// Both threads may refuse at once, but open is tested and cleared under the gate lock, so one of
// them sees it true. Repeated because a single round may not make the two overlap.
TEST(InputGate, OfTwoClosersExactlyOneWins) {
    for (int round = 0; round < 50; ++round) {
        auto injector = std::make_shared<RecordingInjector>();
        auto input = make_session(injector);
        hold(*input, {1}, {});
        std::atomic<int> winners{0};
        auto close = [&] {
            if (refuse_input_session(*input)) {
                ++winners;
                // Only the winner ends the injector's session, which is why ends must come out as
                // 1.
                call_injector_blocking(*input);
            }
        };
        std::thread a(close), b(close);
        a.join();
        b.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(injector->ends, 1);
        EXPECT_EQ(injector->release_alls, 1);
    }
}

// One viewer's pause releases that viewer's presses, never another's.
TEST(InputGate, ASilenceReleaseLeavesOtherSessionsHeldInput) {
    auto injector = std::make_shared<RecordingInjector>();
    auto a = make_session(injector);
    auto b = make_session(injector);
    // Both sessions record into one injector, so a release_all made for a would let go of b's
    // button too.
    hold(*a, {1}, {"KeyA"});
    hold(*b, {2}, {});
    release_input_if_holding(*a);
    EXPECT_EQ(injector->release_alls, 0);
    // The button comes first, then the key.
    ASSERT_EQ(injector->applied.size(), 2u);
    EXPECT_EQ(injector->applied[0], InputMessage(in::Up{1}));
    EXPECT_TRUE(std::holds_alternative<in::Key>(injector->applied[1]));
    EXPECT_EQ(b->lock_gate()->held.buttons.count(2), 1u);
    EXPECT_TRUE(a->lock_gate()->needs_release);  // the close releases once more
    // Refused but open: still released.
    hold(*a, {3}, {});
    // release_input_if_holding looks at open and needs_release, not at refused;
    // release_own_held_input does stop at a refusal.
    mark_input_refused(*a, "the peer ended");
    release_input_if_holding(*a);
    EXPECT_EQ(injector->applied.back(), InputMessage(in::Up{3}));
    EXPECT_TRUE(refuse_input_session(*a));
    // The pause left needs_release set, so the close releases everything even though nothing is
    // noted as held any more.
    EXPECT_EQ(injector->release_alls, 1);
    // Closed: nothing more.
    auto applied = injector->applied.size();
    release_input_if_holding(*a);
    EXPECT_EQ(injector->applied.size(), applied);
}

TEST(InputGate, OwnReleaseNamesOnlyThisSessionsButtonsThenKeys) {
    log::ScopedCapture logs;
    auto injector = std::make_shared<RecordingInjector>();
    auto input = make_session(injector);
    // Given as KeyW then KeyA, but released as KeyA then KeyW, because the held keys sit in a map
    // sorted by code.
    hold(*input, {1}, {"KeyW", "KeyA"});
    release_own_held_input(*input, "a stretch of input held back from an Halvern window began");
    ASSERT_EQ(injector->applied.size(), 3u);
    EXPECT_EQ(injector->applied[0], InputMessage(in::Up{1}));
    EXPECT_EQ(std::get<in::Key>(injector->applied[1]).code, "KeyA");
    EXPECT_EQ(std::get<in::Key>(injector->applied[1]).key, "kKeyA");
    EXPECT_EQ(std::get<in::Key>(injector->applied[1]).d, 0);
    EXPECT_EQ(std::get<in::Key>(injector->applied[2]).code, "KeyW");
    auto line = logs->find(log::Level::Debug,
                           "own release: this session's held buttons and keys released (not other sessions')");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("buttons"), "1");
    EXPECT_EQ(line[0].field_text("keys"), "2");
    EXPECT_EQ(line[0].field_text("failed"), "0");
    EXPECT_TRUE(input->lock_gate()->needs_release);
    EXPECT_EQ(injector->release_alls, 0);

    // The first call took the held set out of the gate, so the second finds it empty and injects
    // nothing.
    release_own_held_input(*input, "again");
    EXPECT_EQ(logs->count("own release: this session holds nothing"), 1u);

    hold(*input, {2}, {});
    injector->fail_applies = true;
    release_own_held_input(*input, "failing");
    // The recorder notes the event and then fails it; the failure is logged and the release is not
    // tried again here, since needs_release leaves it to the close.
    EXPECT_EQ(logs->containing("own release: a release not injected: device refused").size(), 1u);
    EXPECT_TRUE(input->lock_gate()->held.empty());  // what was taken is not put back

    // Button 4 stays noted: a refused session returns before the gate is locked and leaves the
    // release to the close.
    hold(*input, {4}, {});
    mark_input_refused(*input, "the peer ended");
    auto applied = injector->applied.size();
    release_own_held_input(*input, "refused");
    EXPECT_EQ(logs->count("own release: the session is refused (its close releases)"), 1u);
    EXPECT_EQ(injector->applied.size(), applied);
}

TEST(InputGate, APoisonedGateStillReleasesAndEnds) {
    log::ScopedCapture logs;
    auto injector = std::make_shared<RecordingInjector>();
    auto input = make_session(injector);
    hold(*input, {1}, {});
    try {
        // The guard is destroyed while the exception unwinds, and that is what poisons the gate.
        auto gate = input->lock_gate();
        gate->held.keys.emplace("KeyQ", std::nullopt);
        throw std::runtime_error("panic mid-injection");
    } catch (const std::runtime_error&) {
    }
    release_own_held_input(*input, "after the panic");
    ASSERT_TRUE(refuse_input_session(*input));
    call_injector_blocking(*input);
    // One warning for each lock taken afterwards, by the own release and by the close; ending the
    // injector's session does not lock the gate.
    EXPECT_EQ(logs->count("input session gate poisoned; recovering to allow final release"), 2u);
    EXPECT_EQ(injector->release_alls, 1);
    EXPECT_EQ(injector->ends, 1);
}

TEST(InputGate, OnlyGameOnlyInputCarriesTheGamesWindow) {
    auto status = std::make_shared<capture::GameStatus>();
    status->set_session_game_mode(true);
    auto desktop = std::make_shared<game_access::CaptureTarget>("s1", game_access::Desktop{});
    // Not bound to a window yet, but not the desktop either, which is all the snapshot asks of the
    // target.
    auto game = std::make_shared<game_access::CaptureTarget>("s1", game_access::GameWindowUnbound{});
    auto injector = std::make_shared<RecordingInjector>();
    EXPECT_FALSE(snapshot_input_context(*make_session(injector)).has_value());
    EXPECT_FALSE(snapshot_input_context(*make_session(injector, GameContext{desktop, status})).has_value());
    auto facts = snapshot_input_context(*make_session(injector, GameContext{game, status}));
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(*facts, status->game_window_facts());
}

}  // namespace
}  // namespace halvern::core::input_session
