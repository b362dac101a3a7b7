#include <gtest/gtest.h>

#include "core/state/records/secure_desktop/watch.hpp"
#include "core/state/records/tests/agent_queue_fixture.hpp"
#include "core/state/records/tests/run_state_fixture.hpp"

namespace halvern::core::secure_desktop {
namespace {

using namespace std::chrono_literals;
using agent_events::SecureDesktopEnded;

constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

class SecureDesktopTest : public run_state::testing::RunStateTest {
protected:
    void SetUp() override {
        queue_ = agent_events::load_agent_event_queue(dir_.path(), agent_events::QueueOptions{nullptr, &clock_, nullptr});
        agent_events::install_agent_event_queue(queue_, queue_slot_);
        watcher_ = std::make_shared<SecureDesktopWatcher>(queue_slot_, clock_);
        watch_.set(watcher_);
    }

    SecureDesktopEpisode episode(base::Duration ago) {
        return SecureDesktopEpisode{kSession, clock_.now() - ago, 1'699'999'000'000, true, false,
                                    SecureDesktopKind::Lock, SecureDesktopKind::Uac};
    }

    agent_events::QueueSlot queue_slot_;
    agent_events::QueueHandle queue_;
    std::shared_ptr<SecureDesktopWatcher> watcher_;
};

TEST_F(SecureDesktopTest, ExitingDuringAnEpisodeReportsItAtOnce) {
    auto state = open_and_claim();
    watcher_->episode = episode(90s);
    watcher_->published.publish(SecureDesktopKind::Lock);
    auto heartbeat = watcher_->published.subscribe();  // a session's observer
    heartbeat.mark_seen();

    record_exit(run_state::ExitKind::AppExit, "exit", slot_, watch_);

    EXPECT_TRUE(watcher_->exiting);
    EXPECT_FALSE(watcher_->episode);
    EXPECT_TRUE(heartbeat.try_changed());
    EXPECT_EQ(heartbeat.get(), std::nullopt);
    auto cut = cap_->find("halvern_core::secure_desktop", "secure desktop: the agent exits during an episode");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].field_text("why"), "exit");
    auto ended = cap_->find("halvern_core::secure_desktop",
                            "secure desktop episode cut by the agent exiting; reported to the server as "
                            "secure_desktop_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].field_text("kind"), "uac");
    EXPECT_EQ(ended[0].field_text("last_kind"), "lock");
    EXPECT_EQ(ended[0].field_text("duration_ms"), "90000");
    EXPECT_EQ(ended[0].field_text("session_live"), "true");

    ASSERT_EQ(queue_->events.size(), 1u);
    EXPECT_EQ(queue_->events[0].event.at, 1'699'999'000'000u);
    EXPECT_EQ(std::get<SecureDesktopEnded>(queue_->events[0].event.kind),
              (SecureDesktopEnded{SecureDesktopKind::Uac, 90'000, kSession, true}));
    EXPECT_EQ(run_state::recorded_exit_kind(slot_), run_state::ExitKind::AppExit);

    // A second exit finds the watch marked already: nothing is cut again.
    watcher_->episode = episode(1s);
    record_exit(run_state::ExitKind::OsShutdown, "exit: Windows ends the session", slot_, watch_);
    EXPECT_TRUE(watcher_->episode);
    EXPECT_EQ(queue_->events.size(), 1u);
}

TEST_F(SecureDesktopTest, AnEpisodeIsReportedAtMostThirtyDays) {
    FinishedEpisode f = end_secure_desktop_episode(episode(std::chrono::hours(24 * 31)), clock_.now(), "ended: test");
    EXPECT_EQ(f.duration_ms, kMaxEpisodeMs);
    auto line = cap_->find("halvern_core::secure_desktop",
                           "secure desktop episode ended: test; reported to the server as secure_desktop_ended");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("capped"), "true");
    EXPECT_EQ(line[0].field_text("duration_ms"), "2678400000");
    // A clock that went backwards gives 0.
    EXPECT_EQ(end_secure_desktop_episode(episode(-5s), clock_.now(), "ended").duration_ms, 0u);
}

TEST_F(SecureDesktopTest, AnEventTheQueueDoesNotTakeIsOnlyLogged) {
    FinishedEpisode f{1, SecureDesktopKind::Other, 5, std::string("not-a-session-id"), false};
    queue_secure_desktop_event(f, queue_slot_);
    agent_events::QueueSlot none;
    queue_secure_desktop_event(f, none);
    auto lines = cap_->find("halvern_core::secure_desktop", "secure desktop: the finished episode's event was not queued");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].field_text("outcome"), "Refused(\"session_id\")");
    EXPECT_EQ(lines[1].field_text("outcome"), "None");
    EXPECT_TRUE(queue_->events.empty());
}

TEST_F(SecureDesktopTest, WithoutAWatchTheExitGoesStraightToTheRecord) {
    WatcherSlot empty;
    auto state = open_and_claim();
    record_exit(run_state::ExitKind::AppExit, "exit", slot_, empty);
    EXPECT_EQ(run_state::recorded_exit_kind(slot_), run_state::ExitKind::AppExit);
    EXPECT_TRUE(cap_->find("halvern_core::secure_desktop", "secure desktop: the agent exits during an episode").empty());
}

}  // namespace
}  // namespace halvern::core::secure_desktop
