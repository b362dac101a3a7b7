/*
 * Drives refresh_game_helper by hand and checks what it decides: the allow event, the explanation
 * kept in the handle's signal, the request for an update and the `launching` flag. A test edits
 * the session list, the settings or the install snapshot, moves the manual clock and refreshes; no
 * thread runs, so nothing changes between those calls. make_allow_signal has to come before the
 * refreshes that are to set an event. Log counts matter as much as states, since a line is due on
 * a change and not on a repeat.
 */
#include <gtest/gtest.h>

#include "app/src/helper/game_helper/refresh.hpp"
#include "app/src/helper/game_helper/signal.hpp"
#include "app/src/helper/game_helper/tests/rig.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/named_event.hpp"

namespace halvern::app::game_helper {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A handle whose installation matches, game-only on, over the sim event
// and a table of live sessions the test edits.
struct SignalRig : Rig {
    platform::SimNamedEvents events;
    std::vector<LiveSession> sessions;

    SignalRig() {
        handle->config->settings.config.game_only = true;
        // Returns the list as it stands at the moment of the call, so an edit to `sessions` counts
        // from the next refresh. The callback holds `this`, so the rig must stay where it was
        // built.
        handle->live_sessions = [this] { return sessions; };
        handle->install.set(InstallSnapshot{game_record(), std::nullopt, TaskState::Running});
        make_allow_signal(*handle, events);
    }
    std::optional<bool> allowed() { return events.test(kAllowEventName).value(); }
    void refresh(const std::string& why = "") { refresh_game_helper(*handle, why); }
    // Refreshes every 500 ms, as the watch does, for `span`.
    void run_for(base::Duration span) {
        // The clock moves before the refresh, so 1000 ms means refreshes at +500 and +1000. A span
        // that is no multiple of 500 ms is rounded up: 700 ms also gives two.
        for (base::Duration t = 0ms; t < span; t += 500ms) {
            clock->advance(500ms);
            refresh();
        }
    }
};

TEST(AllowSignal, ASecondViewerPulsesItOffThenOn) {
    SignalRig rig;
    log::ScopedCapture logs;
    EXPECT_EQ(rig.allowed(), std::optional<bool>(false)) << "made not set";
    rig.sessions = {{"s1", true, false}};
    rig.refresh();
    EXPECT_EQ(rig.allowed(), std::optional<bool>(false)) << "a session still connecting never sets it";
    // rfind with position 0 tests for a prefix; the rest of the explanation is left open.
    EXPECT_EQ(rig.handle->signal.copy().why.rfind("no connected session in game-only yet: 1 still connecting (s1), 0 of 1", 0), 0u);

    rig.sessions = {{"s1", true, true}};
    rig.refresh();
    EXPECT_EQ(rig.allowed(), std::optional<bool>(true));

    rig.sessions.push_back({"s2", true, true});
    // Times run from the refresh below, which turns the event off for the new viewer s2.
    // run_for(1000ms) refreshes at 0.5 s and 1.0 s, both still held off and logged as one line;
    // run_for(500ms) reaches 1.5 s, where the event is set again.
    rig.clock->advance(500ms);
    rig.refresh();
    EXPECT_EQ(rig.allowed(), std::optional<bool>(false));
    EXPECT_EQ(logs->count("game helper signal off: a new session: off for a moment so the helper starts it afresh"), 1u);
    rig.run_for(1000ms);
    EXPECT_EQ(rig.allowed(), std::optional<bool>(false)) << "held 1.5 s";
    EXPECT_EQ(logs->count("game helper signal stays off: held off for a moment so the helper sees the change"), 1u);
    rig.run_for(500ms);
    EXPECT_EQ(rig.allowed(), std::optional<bool>(true));
    EXPECT_EQ(logs->count("game helper signal on: 2 connected session(s) in game-only, of 2 live"), 1u);

    // A session that ends is no new session: no pulse, no line.
    auto calls = rig.events.set_calls();
    logs->clear();
    rig.sessions.pop_back();
    rig.run_for(1000ms);
    EXPECT_EQ(rig.allowed(), std::optional<bool>(true));
    EXPECT_EQ(rig.events.set_calls(), calls);
    EXPECT_EQ(logs->count("game helper signal stays on: 1 connected session(s) in game-only, of 1 live"), 1u)
        << "a new explanation only: the debug line, no set";
    logs->clear();
    rig.run_for(1000ms);
    EXPECT_TRUE(logs->records().empty()) << "quiet refreshes write nothing";

    // The session s1 is still connected, so the switch in the settings alone turns the signal off.
    // The reason given to refresh ends up in square brackets in the line.
    rig.handle->config->settings.config.game_helper = false;
    rig.refresh("turned off");
    EXPECT_EQ(logs->count("game helper signal off: the helper is off in Settings [turned off]"), 1u);
}

TEST(AllowSignal, KeptCountFollowsEveryChangeOfTheList) {
    // Each list is counted through the kept count right after the one before
    // it: the answer must be the fresh count's, whatever changed.
    struct Step {
        // Names the step in a failure message, as the loop runs one set of checks for the whole
        // table.
        const char* name;
        std::vector<LiveSession> sessions;
    } steps[] = {
        {"first", {{"s2", true, true}, {"s1", true, true}, {"s3", true, false}}},
        {"unchanged", {{"s2", true, true}, {"s1", true, true}, {"s3", true, false}}},
        {"the same ids in another order", {{"s1", true, true}, {"s3", true, false}, {"s2", true, true}}},
        {"one connects", {{"s1", true, true}, {"s3", true, true}, {"s2", true, true}}},
        {"one no longer applies", {{"s1", true, true}, {"s3", false, true}, {"s2", true, true}}},
        {"an id of the same length replaced", {{"s1", true, true}, {"s3", false, true}, {"s4", true, true}}},
        {"one ends", {{"s1", true, true}, {"s3", false, true}}},
        {"none", {}},
        {"back to the first", {{"s2", true, true}, {"s1", true, true}, {"s3", true, false}}},
    };
    // Lives across all the steps, so each list meets what the step before left behind. The steps
    // change one thing at a time: order, one flag, or an id with count and length alike (s2 to
    // s4), which a comparison by size alone would take for unchanged.
    Guarded<CountedSessions> kept;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The overload without a kept count works from the list alone and serves as the expected
        // answer.
        auto fresh = count_sessions(step.sessions);
        auto count = count_sessions(step.sessions, kept);
        EXPECT_EQ(count->connected, fresh.connected);
        EXPECT_EQ(count->connecting, fresh.connecting);
        EXPECT_EQ(count->live, fresh.live);
        EXPECT_EQ(count->live_connected, fresh.live_connected);
    }
}

TEST(AllowSignal, ConditionTexts) {
    SignalRig rig;
    rig.refresh();
    EXPECT_EQ(rig.handle->signal.copy().why, "no live session");
    // Connected, but not in game-only: the second member is what separates this text from the
    // plain `no live session`.
    rig.sessions = {{"owner", false, true}};
    rig.refresh();
    EXPECT_EQ(rig.handle->signal.copy().why,
              "no live session in game-only: 1 live, all the owner's own with «Только для гостей» on (the whole desktop "
              "never launches the game)");
    // The session list still fails its own condition, yet the text names the installation: that
    // check comes before the sessions. The next step shows the game-only setting coming before
    // both, as the installation is still missing then.
    rig.handle->install.set(InstallSnapshot{std::nullopt, std::nullopt, TaskState::NoTask});
    rig.refresh();
    EXPECT_EQ(rig.handle->signal.copy().why, "the installation does not match: the helper is not installed");
    rig.handle->config->settings.config.game_only = false;
    rig.refresh();
    EXPECT_EQ(rig.handle->signal.copy().why, "«Только игра» is off");
}

TEST(AllowSignal, NoEventInThisRunLogsEachChange) {
    Rig rig;
    platform::SimNamedEvents events;
    // Has to precede make_allow_signal, which asks for the event once, and this is why the test
    // uses a plain Rig: SignalRig makes its event in the constructor.
    events.fail_create("Access is denied. (0x80070005)");
    log::ScopedCapture logs;
    make_allow_signal(*rig.handle, events);
    EXPECT_EQ(logs->count("game helper: the signal was not made (Access is denied. (0x80070005)); the helper never acts in "
                          "this run"),
              1u);
    rig.handle->config->settings.config.game_only = true;
    rig.handle->install.set(InstallSnapshot{game_record(), std::nullopt, TaskState::Running});
    rig.handle->live_sessions = [] { return std::vector<LiveSession>{{"s1", true, true}}; };
    refresh_game_helper(*rig.handle, "");
    EXPECT_EQ(logs->count("game helper signal not set on: 1 connected session(s) in game-only, of 1 live (no signal in "
                          "this run)"),
              1u);
    EXPECT_TRUE(rig.handle->signal.copy().on) << "the wanted value is taken all the same";

    platform::SimNamedEvents taken;
    taken.make_existing(std::string(kAllowEventName));
    // Makes the signal again for the same handle, this time over a name that is already there. The
    // call succeeds but leaves a line about the other process.
    make_allow_signal(*rig.handle, taken);
    EXPECT_EQ(taken.test(kAllowEventName).value(), std::optional<bool>(false)) << "reset whether new or not";
    EXPECT_EQ(logs->containing("game helper: its signal's name already existed — another process made it first").size(), 1u);
}

TEST(HelperRefresh, UpdateAskedAndLaunchingFlag) {
    SignalRig rig;
    log::ScopedCapture logs;
    auto old = game_record();
    // A record without a task priority marks a task registered by an older setup. The installation
    // still matches in all else, so it counts as outdated and not as missing.
    old.task_priority.reset();
    rig.handle->install.set(InstallSnapshot{old, std::nullopt, TaskState::Running});
    rig.refresh();
    EXPECT_TRUE(rig.handle->update_asked.load());
    EXPECT_EQ(logs->containing("game helper: the installation is outdated — its task registered by an older setup").size(), 1u);
    rig.refresh();
    EXPECT_EQ(logs->containing("the installation is outdated —").size(), 1u) << "once per change";

    // Switching the helper off withdraws the request for an update, though the record is as
    // outdated as before; the two facts are kept apart in update_asked and outdated_memory.
    rig.handle->config->settings.config.game_helper = false;
    rig.refresh();
    EXPECT_FALSE(rig.handle->update_asked.load());
    EXPECT_EQ(logs->count("game helper: the update is not asked for: the helper is off (Settings' «Нужно обновление» and "
                          "the main view's line)"),
              1u);
    EXPECT_TRUE(rig.handle->outdated_memory.copy()) << "the installation still matches";

    rig.handle->config->settings.config.game_helper = true;
    rig.handle->install.set(InstallSnapshot{game_record(), std::nullopt, TaskState::Running});
    // The `launching` flag takes both a state file with launch_pending and a signal that is on, so
    // the test supplies a connected session as well. The state is 2 s old by the time of the
    // refresh and still counts.
    auto state = state_at(rig.now_ms());
    state.launch_pending = true;
    rig.handle->helper_state.set(state);
    rig.sessions = {{"s1", true, true}};
    rig.clock->advance(2s);
    rig.refresh();
    EXPECT_TRUE(rig.handle->launching->get());
    EXPECT_EQ(logs->find("halvern_core::game", "game helper's launch: the helper launched the game and waits for its "
                                               "window; heartbeats say `launching` while the window is absent or starting")
                  .size(),
              1u);
    // The state file goes on saying launch_pending; the flag falls because the signal does, and
    // the logged reason carries the signal's own explanation.
    rig.sessions.clear();
    rig.refresh("x");
    EXPECT_FALSE(rig.handle->launching->get());
    auto off = logs->find("halvern_core::game", "game helper's launch: no launch of the helper's waits for the window any "
                                                "more; heartbeats stop saying `launching`");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(log::field_text(*off[0].field("why")), "the helper's signal is off: no live session [x]");
}

}  // namespace
}  // namespace halvern::app::game_helper
