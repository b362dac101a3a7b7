// The state watcher round by round on a manual clock: session toasts once
// per session and kind, the tray's line and its precedence, the link's
// 3 s threshold, the shield asked every round, and access-cache writes
// planned from the server's list.

#include <gtest/gtest.h>

#include "app/src/setup/watcher.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/task.hpp"
#include "base/log/capture_sink.hpp"
#include "core/agent/agent.hpp"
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
        states.tray = std::make_shared<TrayWatcher>();
        link->changed_at = clock.now();
        out.show_toast = [this](const std::string& bold, const std::optional<std::string>&) { toasts.push_back(bold); };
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

    platform::TempDir dir;
    base::ManualClock clock;
    std::optional<core::agent::NewAgent> agent;
    WatchedStates states;
    WatchOutlets out;
    std::shared_ptr<desktop::SharedLink> link = std::make_shared<desktop::SharedLink>();
    StateWatcher watcher{i18n::Locale::En, link, tray_tooltip_text(i18n::Locale::En, {}), TrayState{}};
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
    EXPECT_FALSE(f.states.tray->shown);
    for (int i = 0; i < 5; ++i) f.round();
    ASSERT_TRUE(f.states.tray->shown);
    EXPECT_EQ(f.states.tray->shown->status_line, "Offline");
    EXPECT_EQ(f.logs->containing("tray status changed: nobody in control, and the link to the server is down").size(),
              1u);
    // A live session keeps the tray live while the link is down, and its minute turns once.
    f.sessions({row("s", "Anna & Bo", true, f.clock.now())});
    f.round();
    EXPECT_EQ(f.states.tray->shown->status_line, "Anna && Bo is in control · under a minute");
    EXPECT_TRUE(f.states.tray->shown->live);
    for (int i = 0; i < 119; ++i) f.round();
    EXPECT_EQ(f.states.tray->shown->status_line, "Anna && Bo is in control · 1\u00a0min");
    EXPECT_EQ(f.logs->find("halvern_app_lib", "tray status: the connection's minute turned").size(), 1u);
    {
        std::lock_guard lock(f.states.control->status->mutex);
        f.status().paused = true;
    }
    f.round();
    EXPECT_EQ(f.states.tray->shown->status_line, "Paused");
    EXPECT_TRUE(f.states.tray->shown->paused);
    // A refusal is offline at once.
    {
        std::lock_guard lock(f.states.control->status->mutex);
        f.status().paused = false;
        f.status().live_sessions.clear();
        f.status().connected = true;
    }
    f.round();
    EXPECT_EQ(f.states.tray->shown->status_line, "Ready to connect");
    {
        std::lock_guard lock(f.states.control->status->mutex);
        f.status().connected = false;
        f.status().refusal = core::agent::Refusal{core::agent::Refusal::Replaced{}};
    }
    f.round();
    EXPECT_EQ(f.states.tray->shown->status_line, "Offline");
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

TEST(Tray, MenuAtStartAndTextsInBothLanguages) {
    for (auto locale : {i18n::Locale::En, i18n::Locale::Ru}) {
        auto texts = tray_tooltip_text(locale, {});
        auto menu = start_menu(tray_items(locale, texts.status_line));
        ASSERT_EQ(menu.size(), 5u);
        std::vector<std::string> ids;
        for (const auto& item : menu) ids.push_back(item.id);
        EXPECT_EQ(ids, (std::vector<std::string>{"status", "", "show", "kill", "quit"}));
        if (locale == i18n::Locale::En) {
            EXPECT_EQ(menu[0].text, "Ready to connect");
            EXPECT_EQ(texts.tooltip, "Halvern — Ready to connect");
            EXPECT_EQ(menu[2].text, "Show window");
            EXPECT_EQ(menu[3].text, "Pause access");
            EXPECT_EQ(menu[4].text, "Quit");
        } else {
            EXPECT_EQ(menu[0].text, "Готов к подключению");
            EXPECT_EQ(menu[3].text, "Приостановить доступ");
            EXPECT_EQ(menu[4].text, "Выход");
        }
    }
}

}  // namespace
}  // namespace halvern::app::setup
