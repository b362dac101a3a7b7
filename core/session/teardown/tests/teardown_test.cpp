#include "core/session/teardown/teardown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/testing/eventually.hpp"
#include "core/session/input_session/tests/recording_injector.hpp"

namespace halvern::core::offload {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;

class CountingCapturer final : public capture::Capturer {
public:
    explicit CountingCapturer(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {}
    base::Result<void> start(capture::CaptureSender, capture::ControlsHandle) override { return {}; }
    void stop() override { ++*stops_; }
    base::Result<void> status() override { return {}; }
    bool hold(bool) override { return false; }

private:
    std::shared_ptr<std::atomic<int>> stops_;
};

struct TeardownFixture {
    base::rt::ManualRuntime sim;
    std::shared_ptr<OffloadBook> book = std::make_shared<OffloadBook>();
    Offload offload{book, base::detached_thread_starter(base::kDefaultThreadStack), &sim.timers()};
    log::ScopedCapture logs;
    std::vector<TeardownHandle> registered;
    TeardownRegistry registry = [this](TeardownHandle h) { registered.push_back(std::move(h)); };
    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
    SharedCapturerCell cell = std::make_shared<CapturerCell>(std::make_unique<CountingCapturer>(stops));

    bool all_done() {
        return eventually([&] {
            sim.run_until_idle();
            for (auto& h : registered) {
                if (!h.finished()) return false;
            }
            return true;
        });
    }
};

TEST(CaptureStop, TriesTheLockOnceAndSaysWhoStops) {
    {
        TeardownFixture f;
        auto restart = f.cell->lock();  // the pipeline supervisor mid-restart
        f.sim.run([&]() -> base::rt::Awaitable<void> {
            offload_capture_stop(f.offload, f.registry, "s1", f.cell);
            co_return;
        }());
        ASSERT_TRUE(f.all_done());
        EXPECT_EQ(f.stops->load(), 0);
        auto line = f.logs->find(kAgentTarget,
                                 "capture stop: left to the encode thread: the capture is mid-restart; it stops it on exit");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0].field_text("took_ms"), "0");
    }
    {
        TeardownFixture f;
        try {
            auto held = f.cell->lock();
            throw std::runtime_error("panic in a restart");
        } catch (const std::runtime_error&) {
        }
        // A second stopper after the first is done stops again. (Run side by
        // side, the second could find the lock held by the first, which is
        // the mid-restart case above.)
        for (int stopper = 0; stopper < 2; ++stopper) {
            f.sim.run([&]() -> base::rt::Awaitable<void> {
                offload_capture_stop(f.offload, f.registry, "s1", f.cell);
                co_return;
            }());
            ASSERT_TRUE(f.all_done());
        }
        EXPECT_EQ(f.stops->load(), 2);
        EXPECT_EQ(f.logs->count("session s1: capturer lock poisoned by a panic; stopping it anyway"), 2u);
        EXPECT_EQ(f.logs->count("capture stop: stopped (lock poisoned)"), 2u);
        EXPECT_EQ(f.registered.size(), 2u);
    }
    {
        TeardownFixture f;
        f.offload.start = [](std::string, std::function<void()>) -> base::Result<void> {
            return base::fail("no threads");
        };
        offload_capture_stop(f.offload, f.registry, "s1", f.cell);
        EXPECT_EQ(f.stops->load(), 1);  // stopped before the call returned
        EXPECT_EQ(f.logs->count("capture stop: stopped"), 1u);
        ASSERT_EQ(f.registered.size(), 1u);
        EXPECT_TRUE(f.registered[0].finished());
    }
}

TEST(OrphanedEnd, RefusesClosesThePeerAndHandsOffBothJobs) {
    struct Row {
        bool refused_before;
        bool closed_before;
        bool own_end = false;  // the session gives the job's body (it closes the gate itself)
    };
    for (auto row : {Row{false, false}, Row{true, false}, Row{true, true}, Row{false, false, true}}) {
        SCOPED_TRACE(row.refused_before * 100 + row.closed_before * 10 + row.own_end);
        TeardownFixture f;
        auto injector = std::make_shared<input_session::testing::RecordingInjector>();
        auto input = std::make_shared<input_session::InputSession>(injector, std::nullopt, nullptr, nullptr);
        if (row.refused_before) input_session::mark_input_refused(*input, "the peer ended");
        if (row.closed_before) (void)input_session::refuse_input_session(*input);
        f.logs->clear();
        int peer_closes = 0;
        std::atomic<int> own_ends{0};
        std::function<bool()> end_input;
        if (row.own_end) {
            end_input = [&own_ends, input] {
                ++own_ends;
                return close_session_input(*input);
            };
        }
        OrphanedSession live{"s1", 42, std::make_shared<std::atomic<bool>>(false), input, f.cell,
                             [&peer_closes] { ++peer_closes; }, end_input};
        f.sim.run([&]() -> base::rt::Awaitable<void> {
            offload_input_end(f.offload, live);
            co_return;
        }());
        EXPECT_TRUE(live.ending->load());
        EXPECT_TRUE(input->refused.load());
        EXPECT_EQ(peer_closes, 1);
        EXPECT_EQ(f.logs->count("input session refused: no event of it is injected from now on"),
                  row.refused_before ? 0u : 1u);
        EXPECT_EQ(f.logs->find(kAgentTarget,
                               "session ended without the orchestrator: peer told to close, input refused, release "
                               "and capture stop handed to threads of their own")[0]
                      .field_text("telegram_user_id"),
                  "42");
        ASSERT_TRUE(eventually([&] {
            return f.book->running_jobs.of("input-end") == 0 && f.book->running_jobs.of("capture-stop") == 0 &&
                   f.logs->count("orphaned session's input ended (gate closed and released)") == 1;
        }));
        auto ended = f.logs->find(kAgentTarget, "orphaned session's input ended (gate closed and released)");
        EXPECT_EQ(ended[0].field_text("closed_here"), row.closed_before ? "false" : "true");
        EXPECT_EQ(injector->ends, row.closed_before ? 0 : 1);
        EXPECT_EQ(own_ends.load(), row.own_end ? 1 : 0);
        EXPECT_EQ(f.stops->load(), 1);
        EXPECT_TRUE(f.registered.empty());  // nothing registered on this road
    }
}

TEST(ReleaseAll, HandsOffWithoutWaitingAndCountsWhatStillRuns) {
    TeardownFixture f;
    auto injector = std::make_shared<input_session::testing::RecordingInjector>();
    std::promise<void> go;
    auto gate = go.get_future().share();
    // The first release hangs in the driver until the test lets it go.
    Offload held = f.offload;
    f.sim.run([&]() -> base::rt::Awaitable<void> {
        release_all_input_detached(f.offload, f.registry, injector, "kill switch");
        (void)run_blocking_job(held, "-", "release-all", "exit", [gate] { (void)gate.wait_for(20s); });
        release_all_input_detached(f.offload, f.registry, injector, "end sessions on this PC");
        co_return;
    }());
    auto lines = f.logs->containing("release of all held input handed to a thread of its own");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].field_text("why"), "kill switch");
    EXPECT_GE(std::stoul(lines[1].field_text("release_all_running")), 1u);  // the hanging one at least
    EXPECT_EQ(f.registered.size(), 2u);
    ASSERT_TRUE(eventually([&] { return f.book->running_jobs.of("release-all") == 1; }));  // the quick two are done
    f.sim.advance(6s);
    EXPECT_EQ(f.logs->containing("blocking job still not done").size(), 1u);  // only the hanging one
    go.set_value();
    ASSERT_TRUE(eventually([&] { return f.book->running_jobs.of("release-all") == 0; }));
    f.sim.run_until_idle();
    EXPECT_EQ(injector->release_alls, 2);
    EXPECT_EQ(f.logs->count("blocking job finished late (it was said stuck)"), 1u);
}

}  // namespace
}  // namespace halvern::core::offload
