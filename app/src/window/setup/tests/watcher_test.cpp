// The state watcher round by round on a manual clock: session toasts once
// per session and kind, the tray's line and its precedence, the link's
// 3 s threshold, the shield asked every round, and access-cache writes
// planned from the server's list.

#include <gtest/gtest.h>

#include "app/src/ground/toast/toast.hpp"
#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "app/src/owner/hotkeys/state.hpp"
#include "app/src/window/setup/watcher.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/testing/eventually.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "platform/shell/notifications.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::setup {
namespace {

using core::agent::LiveSessionRow;

struct Fixture {
    Fixture() {
        agent.emplace(core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{}));
        states.control = std::make_shared<core::agent::AgentControl>(agent->control);
        states.capture = std::make_shared<capture_guard::CaptureGuard>();
        states.cache = std::make_shared<access_cache::AccessCache>();
        states.cache->path = dir.path() / access_cache::kFileName;
        states.cache->clock = &clock;
        states.tray = std::make_shared<tray_theme::TrayWatcherHandle>();
        auto [tx, rx] = base::rt::unbounded_channel<tray_theme::TrayWatcherMsg>();
        states.tray->sender.emplace(std::move(tx));
        tray_rx.emplace(std::move(rx));
        out.show_toast = [this](std::string bold, std::optional<std::string>) { toasts.push_back(std::move(bold)); };
        out.post_shield_look = [this](capture_guard::CaptureGuard&, bool want) { looks.push_back(want); };
        out.start_cache_write = [this](access_cache::CacheWrite w) { writes.push_back(std::move(w)); };
    }
    void round() {
        clock.advance(kWatchPeriod);
        watcher.round(states, out, clock.now(), clock.wall_unix_ms());
    }
    void sessions(std::vector<LiveSessionRow> rows) {
        std::lock_guard lock(states.control->status->mutex);
        states.control->status->status.live_sessions = std::move(rows);
    }
    core::agent::AgentStatus& status() { return states.control->status->status; }
    // The texts last handed to the tray watcher.
    const std::optional<tray_status::TrayTexts>& shown() {
        while (auto m = tray_rx->try_recv()) shown_ = std::get<tray_status::TrayTexts>(m->v);
        return shown_;
    }

    platform::TempDir dir;
    base::ManualClock clock;
    std::optional<core::agent::NewAgent> agent;
    WatchedStates states;
    WatchOutlets out;
    std::shared_ptr<tray_status::SharedLink> link = std::make_shared<tray_status::SharedLink>(clock.now());
    StateWatcher watcher{i18n::Locale::En, link, tray_status::tray_tooltip_text(i18n::Locale::En, {}), {}};
    std::optional<base::rt::Receiver<tray_theme::TrayWatcherMsg>> tray_rx;
    std::optional<tray_status::TrayTexts> shown_;
    std::vector<std::string> toasts;
    std::vector<bool> looks;
    std::vector<access_cache::CacheWrite> writes;
    log::ScopedCapture logs;
};

LiveSessionRow row(std::string id, std::string name, bool receiving, std::optional<base::Instant> since = {}) {
    return LiveSessionRow{std::move(id), std::nullopt, std::move(name), since, 7, receiving};
}

TEST(StateWatcher, OneToastPerSessionAndKindInTheOrdersGiven) {
    Fixture f;
    {
        std::lock_guard lock(f.states.control->status->mutex);
        f.status().connected = true;
    }
    // b's peer is up at once; a waits for its peer, then ends without it.
    f.sessions({row("b", "Bo", true, f.clock.now()), row("a", "Al", false)});
    f.round();
    EXPECT_EQ(f.toasts, (std::vector<std::string>{"Bo is controlling this PC"}));
    EXPECT_EQ(f.logs->find("halvern_app_lib", "session started; its toast waits for the peer to connect").size(), 1u);
    f.round();
    EXPECT_EQ(f.toasts.size(), 1u);
    f.sessions({row("b", "Bo", true, f.clock.now()), row("c", "Cy", true, f.clock.now())});
    f.round();
    EXPECT_EQ(f.logs->find("halvern_app_lib", "session ended before the peer connected: no toast either way").size(), 1u);
    ASSERT_EQ(f.toasts.size(), 2u);
    EXPECT_EQ(f.toasts[1], "Cy is controlling this PC");
    // Both end in one round: ended toasts by session id, each with the name it started with.
    f.sessions({});
    f.round();
    EXPECT_EQ(f.toasts, (std::vector<std::string>{"Bo is controlling this PC", "Cy is controlling this PC",
                                                  "Bo disconnected", "Cy disconnected"}));
}

TEST(StateWatcher, TheTrayLineFollowsPausedLiveOfflineAndIdle) {
    Fixture f;
    // The link down less than 3 s after the start: still idle, nothing handed to the tray.
    f.round();
    EXPECT_FALSE(f.shown());
    for (int i = 0; i < 5; ++i) f.round();
    ASSERT_TRUE(f.shown());
    EXPECT_EQ(f.shown()->status_line, "Offline");
    EXPECT_EQ(f.logs->containing("tray status changed: nobody in control, and the link to the server is down").size(),
              1u);
    // A live session keeps the tray live while the link is down, and its minute turns once.
    f.sessions({row("s", "Anna & Bo", true, f.clock.now())});
    f.round();
    EXPECT_EQ(f.shown()->status_line, "Anna && Bo is in control · under a minute");
    EXPECT_TRUE(f.shown()->live);
    for (int i = 0; i < 119; ++i) f.round();
    EXPECT_EQ(f.shown()->status_line, "Anna && Bo is in control · 1\u00a0min");
    EXPECT_EQ(f.logs->find("halvern_app_lib", "tray status: the connection's minute turned").size(), 1u);
    {
        std::lock_guard lock(f.states.control->status->mutex);
        f.status().paused = true;
    }
    f.round();
    EXPECT_EQ(f.shown()->status_line, "Paused");
    EXPECT_TRUE(f.shown()->paused);
    // A refusal is offline at once.
    {
        std::lock_guard lock(f.states.control->status->mutex);
        f.status().paused = false;
        f.status().live_sessions.clear();
        f.status().connected = true;
    }
    f.round();
    EXPECT_EQ(f.shown()->status_line, "Ready to connect");
    {
        std::lock_guard lock(f.states.control->status->mutex);
        f.status().connected = false;
        f.status().refusal = core::agent::Refusal{core::agent::Refusal::Replaced{}};
    }
    f.round();
    EXPECT_EQ(f.shown()->status_line, "Offline");
    EXPECT_EQ(f.logs->containing("nobody in control, and the backend refuses this agent").size(), 1u);
}

TEST(StateWatcher, TheShieldIsAskedEveryRoundAndTheServerListIsCached) {
    Fixture f;
    f.round();
    f.round();
    EXPECT_EQ(f.looks, (std::vector<bool>{false, false}));
    EXPECT_TRUE(f.writes.empty());  // no list heard yet
    {
        std::lock_guard lock(f.states.control->status->mutex);
        f.status().pairing.panel = core::pairing::PanelState::Open;
        f.status().connected = true;
        f.status().bound.push_back({7, transport::signaling::Role::Owner, "Anna", std::nullopt});
    }
    f.round();
    EXPECT_TRUE(f.looks.back());
    ASSERT_EQ(f.writes.size(), 1u);
    EXPECT_EQ(f.writes[0].from, "state watcher");
    f.round();
    EXPECT_EQ(f.writes.size(), 1u);  // planned already
    f.states.capture.reset();
    f.states.control.reset();
    f.round();  // no agent: the round stops before anything
    EXPECT_EQ(f.looks.size(), 4u);
}

TEST(StateWatcher, TheShieldFollowsThePanelAndCode) {
    Fixture f;
    f.round();
    EXPECT_EQ(f.looks.back(), false);  // closed, no code: off
    {
        std::lock_guard lock(f.states.control->status->mutex);
        f.status().pairing.panel = core::pairing::PanelState::Paired;
    }
    f.round();
    EXPECT_EQ(f.looks.back(), true);  // paired, even without a code: on
}

// The reach watch and the driver's last reading as the window side keeps them.
struct Reach final : services::InputReachSide {
    bool dropped = false;
    std::vector<std::string> cleared;  // the reasons the highlight was turned off with
    bool presses_dropped() override { return dropped; }
    void set_reach_highlight(bool on, std::string_view reason) override {
        if (!on) cleared.emplace_back(reason);
    }
};
struct Driver final : game_only::DriverCells {
    std::optional<fakerinput_setup::DriverState> state;
    bool failed = false;
    bool check_failed() const override { return failed; }
    std::optional<fakerinput_setup::DriverState> last_state() const override { return state; }
};

TEST(StateWatcher, TheHighlightIsClearedOnceTheDriverReadsInstalledAndPressesGetThrough) {
    using S = fakerinput_setup::DriverState;
    struct Row {
        const char* name;
        std::optional<S> driver;
        bool check_failed, dropped;
        std::vector<std::string> cleared;
        std::size_t kept_lines;
    };
    const Row rows[] = {
        {"installed", S::Installed, false, false, {"the window read the driver installed (its last status read)"}, 0},
        {"installed elsewhere", S::InstalledExternal, false, false,
         {"the window read the driver installed_external (its last status read)"}, 0},
        {"presses dropped", S::Installed, false, true, {}, 1},
        {"not installed", S::NotInstalled, false, false, {}, 0},
        {"broken", S::Broken, false, false, {}, 0},
        {"never read", std::nullopt, false, false, {}, 0},
        {"the last check failed", S::Installed, true, false, {}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        auto reach = std::make_shared<Reach>();
        auto driver = std::make_shared<Driver>();
        reach->dropped = row.dropped;
        driver->state = row.driver;
        driver->failed = row.check_failed;
        f.states.reach = reach;
        f.states.driver = driver;
        // Off: nothing to keep, whatever the driver reads.
        f.round();
        EXPECT_TRUE(reach->cleared.empty());
        {
            std::lock_guard lock(f.states.control->status->mutex);
            f.status().input_not_reaching = true;
        }
        f.round();
        EXPECT_EQ(reach->cleared, row.cleared);
        EXPECT_EQ(f.logs->find("halvern_app_lib::driver_hint",
                               "«Управление не доходит»: the driver reads installed, but presses are being dropped now "
                               "(not open for the session); the highlight stays until they are not")
                      .size(),
                  row.kept_lines);
    }
}

TEST(StateWatcher, TheDriverToastWaitsWhileTheWindowIsOnScreenAndGoesOutOncePerSession) {
    const std::string handed =
        "driver toast handed to Windows: the viewer's presses do not reach an administrator's window, and the main "
        "window is not on screen";
    const std::string held =
        "driver toast held back: the main window is on screen, and its driver row says it; the toast goes out if the "
        "window leaves the screen while the presses are still blocked";
    Fixture f;
    auto reach = std::make_shared<Reach>();
    f.states.reach = reach;
    std::optional<driver_hint::MainWindowPresence> where = driver_hint::MainWindowPresence{true, 80, {}};
    std::size_t asked = 0;
    f.out.where_is_main_window = [&] {
        ++asked;
        return where;
    };
    f.sessions({row("s1", "Al", false)});
    // Presses get through: the window is not asked.
    f.round();
    EXPECT_EQ(asked, 0u);
    // Dropped with the window on screen: held back, logged once, asked every round.
    reach->dropped = true;
    f.round();
    f.round();
    EXPECT_EQ(asked, 2u);
    auto held_lines = f.logs->find("halvern_app_lib", held);
    ASSERT_EQ(held_lines.size(), 1u);
    EXPECT_EQ(held_lines[0].field_text("sessions"), "[s1]");
    EXPECT_EQ(held_lines[0].field_text("visible_pct"), "80");
    EXPECT_TRUE(f.toasts.empty());
    // A second session comes while on screen; then the window is minimized: one toast for both.
    f.sessions({row("s1", "Al", false), row("s2", "Bo", false)});
    f.round();
    where = driver_hint::MainWindowPresence{false, 0, "minimized"};
    f.round();
    EXPECT_EQ(f.toasts, (std::vector<std::string>{"Controls aren't reaching the game"}));
    auto toast = f.logs->find("halvern_app_lib", handed);
    ASSERT_EQ(toast.size(), 1u);
    EXPECT_EQ(toast[0].field_text("sessions"), "[s1, s2]");
    EXPECT_EQ(toast[0].field_text("window"), "minimized");
    EXPECT_EQ(toast[0].field_text("under"), "Install the driver in the Halvern window");
    // Covered sessions are not asked about again.
    f.round();
    EXPECT_EQ(f.toasts.size(), 1u);
    // A silent window thread counts as off screen; a session that left and came back is fresh.
    where.reset();
    f.sessions({row("s2", "Bo", false)});
    f.round();
    f.sessions({row("s1", "Al", false), row("s2", "Bo", false)});
    f.round();
    toast = f.logs->find("halvern_app_lib", handed);
    ASSERT_EQ(toast.size(), 2u);
    EXPECT_EQ(toast[1].field_text("sessions"), "[s1]");
    EXPECT_EQ(toast[1].field_text("window"), "the window thread did not answer");
    EXPECT_EQ(f.toasts.size(), 2u);
}

// The window thread's side of the driver toast, answering where the main window is.
struct WindowSide final : services::HotkeysSystemEvents {
    std::size_t asked = 0;
    void start_system_events(std::shared_ptr<core::agent::AgentControl>) override {}
    void start_hotkeys(platform::shell::AppHandle&, std::shared_ptr<hotkeys::Hotkeys>, i18n::Locale) override {}
    driver_hint::MainWindowPresence main_window_on_screen(platform::shell::AppHandle&) override {
        ++asked;
        return {false, 0, "hidden (in the tray)"};
    }
};

TEST(StateWatcher, TheTaskAsksTheWindowThreadAndCountsASilentOneAsOffScreen) {
    log::ScopedCapture logs;
    commands::testing::States s;
    auto app = commands::testing::headless_app(s, true, true);
    auto reach = std::make_shared<Reach>();
    reach->dropped = true;
    ASSERT_TRUE(app.handle().manage(std::static_pointer_cast<services::InputReachSide>(reach)));
    auto side = std::make_shared<WindowSide>();
    // The toasts go to a scripted notification service.
    platform::shell::SimNotifier notifier;
    base::rt::BlockingPool pool;
    auto outlet = std::make_shared<toast::Toasts>();
    outlet->pool = &pool;
    outlet->notifier = &notifier;
    outlet->exe_path = [] { return base::Result<std::filesystem::path>("/usr/bin/halvern"); };
    ASSERT_TRUE(app.handle().manage(outlet));
    base::rt::ManualRuntime sim;
    auto link = std::make_shared<tray_status::SharedLink>(sim.clock().now());
    {
        std::lock_guard lock(s.control->status->mutex);
        s.control->status->status.live_sessions = {row("s1", "Al", false)};
    }
    auto task = watch_state(&app.handle(), i18n::Locale::En, link, tray_status::tray_tooltip_text(i18n::Locale::En, {}),
                            sim.timers(), nullptr, side);
    auto handle = sim.spawn("watcher", std::move(task));
    const std::string handed =
        "driver toast handed to Windows: the viewer's presses do not reach an administrator's window, and the main "
        "window is not on screen";
    // The first round asks the window thread; its answer comes once the loop turns.
    sim.advance(kWatchPeriod);
    EXPECT_TRUE(logs->find("halvern_app_lib", handed).empty());
    app.turn_for_tests();
    sim.run_until_idle();
    EXPECT_EQ(side->asked, 1u);
    auto toasts = logs->find("halvern_app_lib", handed);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].field_text("window"), "hidden (in the tray)");
    ASSERT_TRUE(base::testing::eventually([&] { return notifier.shown().size() == 1; }));
    EXPECT_EQ(notifier.shown()[0].summary, "Controls aren't reaching the game");
    EXPECT_EQ(notifier.shown()[0].body, "Install the driver in the Halvern window");
    // A new session while the loop is stuck: after the wait, off screen for want of an answer.
    {
        std::lock_guard lock(s.control->status->mutex);
        s.control->status->status.live_sessions = {row("s1", "Al", false), row("s2", "Bo", false)};
    }
    sim.advance(kWatchPeriod);
    sim.advance(kWhereIsTheWindowWait);
    toasts = logs->find("halvern_app_lib", handed);
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[1].field_text("sessions"), "[s2]");
    EXPECT_EQ(toasts[1].field_text("window"), "the window thread did not answer");
    EXPECT_EQ(side->asked, 1u);
}

TEST(AccessCacheWriter, ALostJobIsPlannedAgainUnlessANewerListWasPlanned) {
    Fixture f;
    base::rt::BlockingPool pool;
    transport::signaling::BindingInfo anna;
    anna.telegram_user_id = 7;
    auto first = access_cache::compare_access_lists(*f.states.cache, {anna}, true, "state watcher");
    ASSERT_TRUE(first);
    // A job that cannot run (the pool has stopped) is lost.
    pool.stop();
    base::rt::block_on(access_cache_writer(f.states.cache, *first, pool));
    EXPECT_EQ(f.logs->containing("the list is planned again at the next tick").size(), 1u);
    EXPECT_FALSE(f.states.cache->planned);
    auto again = access_cache::compare_access_lists(*f.states.cache, {anna}, true, "state watcher");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->generation, 2u);
    auto newer = access_cache::compare_access_lists(*f.states.cache, {}, true, "state watcher");
    ASSERT_TRUE(newer);
    base::rt::block_on(access_cache_writer(f.states.cache, *again, pool));
    EXPECT_EQ(f.logs->containing("a newer list is on its way, nothing to plan again").size(), 1u);
    EXPECT_TRUE(f.states.cache->planned);
}

}  // namespace
}  // namespace halvern::app::setup
