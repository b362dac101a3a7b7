// The window's status (changes, sameness, progress and its throttle) and
// the blocking work's watch.

#include <fstream>
#include <latch>

#include "app/src/updater/task/blocking.hpp"
#include "app/src/updater/task/tests/rig.hpp"

namespace halvern::app::updater::task::testing {
namespace {

TEST(UpdateStatusChange, TheSamePhaseSendsNothingAndAnotherReasonIsAChange) {
    Rig rig;
    EXPECT_TRUE(set_update_status(*rig.loop, phase::Ready{"1.4.0", DeferReason::Session}, "a session is active"));
    EXPECT_EQ(rig.seq(), 1u);
    EXPECT_FALSE(set_update_status(*rig.loop, phase::Ready{"1.4.0", DeferReason::Session}, "again"));
    EXPECT_EQ(rig.seq(), 1u);
    EXPECT_EQ(rig.emitted.size(), 1u);
    EXPECT_EQ(rig.count("updates: status unchanged"), 1u);
    EXPECT_TRUE(set_update_status(*rig.loop, phase::Ready{"1.4.0", DeferReason::Pairing}, "pairing is under way"));
    EXPECT_EQ(rig.seq(), 2u);
    ASSERT_EQ(rig.emitted.size(), 2u);
    EXPECT_EQ(rig.emitted.back().state, "later");
    auto lines = rig.logs->find(log::Level::Debug, "updates: status");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field_text("from"), R"(Ready { version: "1.4.0", defer: Session })");
}

TEST(UpdateStatusChange, ProgressIsThrottledButTheFirstAndTheLastGoAtOnce) {
    Rig rig;
    (void)set_update_status(*rig.loop, phase::Downloading{"1.4.0"}, "a newer version: downloading");
    ProgressThrottle t;
    auto& loop = *rig.loop;
    send_download_progress(loop, t, 10, std::nullopt);  // no length: nothing
    send_download_progress(loop, t, 10, 0);
    EXPECT_EQ(t.sent, 0u);
    send_download_progress(loop, t, 40, 100);  // the first
    send_download_progress(loop, t, 50, 100);  // within 100 ms
    EXPECT_EQ(t.sent, 1u);
    send_download_progress(loop, t, 100, 100);  // 100 at once
    send_download_progress(loop, t, 100, 100);  // the same percent
    EXPECT_EQ(t.sent, 2u);
    EXPECT_EQ(rig.emitted.back().progress, std::optional<std::uint8_t>(100));
    ProgressThrottle u;
    send_download_progress(loop, u, 10, 100);
    rig.sim.advance(100ms);
    send_download_progress(loop, u, 500, 100);  // above the total: 100
    EXPECT_EQ(u.sent, 2u);
    EXPECT_EQ(rig.status->copy().progress, std::optional<std::uint8_t>(100));
    // A phase change clears the percent.
    (void)set_update_status(loop, phase::DownloadFailed{"1.4.0"}, "the download failed");
    EXPECT_FALSE(rig.status->copy().progress);
    EXPECT_FALSE(rig.emitted.back().progress);
}

TEST(UpdateBlockingWork, A12SecondJobWarnsAtFiveAndTenSeconds) {
    Rig rig;
    std::latch release(1);
    std::optional<int> got;
    auto task = rig.sim.spawn("work", [](Rig& r, std::latch& gate, std::optional<int>& out) -> rt::Awaitable<void> {
        out = co_await run_update_blocking(*r.loop->with.blocking, r.sim.timers(), "slow work", [&gate] {
            gate.wait();
            return 42;
        });
    }(rig, release, got));
    rig.sim.run_until_idle();
    rig.sim.advance(5s);
    rig.sim.advance(5s);
    rig.sim.advance(2s);
    release.count_down();
    rig.settle();
    ASSERT_EQ(got, 42);
    auto warnings = rig.logs->find(log::Level::Warn, "updates: still waiting for blocking work (the disk stalled?)");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].field_text("waited_ms"), "5000");
    EXPECT_EQ(warnings[1].field_text("waited_ms"), "10000");
    auto done = rig.logs->find(log::Level::Trace, "updates: blocking work done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field_text("took_ms"), "12000");
}

TEST(UpdateBlockingWork, AQuickJobDoesNotWarnAndAPanicEndsTheTask) {
    Rig rig;
    std::optional<int> got;
    rig.step([](Rig& r, std::optional<int>& out) -> rt::Awaitable<void> {
        out = co_await run_update_blocking(*r.loop->with.blocking, r.sim.timers(), "quick", [] { return 1; });
    }(rig, got));
    EXPECT_EQ(got, 1);
    EXPECT_EQ(rig.count("updates: still waiting for blocking work (the disk stalled?)"), 0u);

    auto task = rig.sim.spawn("panics", [](Rig& r) -> rt::Awaitable<void> {
        (void)co_await run_update_blocking(*r.loop->with.blocking, r.sim.timers(), "falls over", []() -> int {
            throw std::runtime_error("boom");
        });
    }(rig));
    rig.settle();
    auto end = task.try_join();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
    EXPECT_EQ(rig.logs->find(log::Level::Error, "updates: blocking work panicked").size(), 1u);
}

TEST(UpdateBlockingWork, AnUnreadableStateJsonIsEmptyWithOneWarning) {
    Rig rig;
    {
        std::ofstream out(rig.dir.path() / "state.json");
        out << "not json";
    }
    UpdateState s = read_update_state_or_empty(rig.dir.path());
    EXPECT_EQ(s, UpdateState{});
    EXPECT_EQ(rig.logs->containing("; taken as empty").size(), 1u);
}

}  // namespace
}  // namespace halvern::app::updater::task::testing
