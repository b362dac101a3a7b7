#include <gtest/gtest.h>

#include <deque>

#include "app/src/ground/main_thread/errands.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"

namespace halvern::app::main_thread {
namespace {

using namespace std::chrono_literals;

// A main loop the test turns by hand.
struct FakeLoop {
    std::deque<std::function<void()>> queue;
    bool ended = false;
    Poster poster() {
        return [this](std::function<void()> work) -> base::Result<void> {
            if (ended) return base::fail("the event loop has ended");
            queue.push_back(std::move(work));
            return {};
        };
    }
    void turn() {
        while (!queue.empty()) {
            auto w = std::move(queue.front());
            queue.pop_front();
            w();
        }
    }
};

struct Harness {
    base::rt::ManualRuntime rt;
    FakeLoop loop;
    ErrandSlot<int> slot;
    int runs = 0;

    base::rt::JoinHandle<std::optional<int>> call(std::chrono::nanoseconds limit = 3s) {
        return rt.spawn("caller", run_on_main_thread<int>(loop.poster(), slot, "updates: probation", limit,
                                                          [this] { return ++runs; }, rt.timers()));
    }
    static std::optional<int> result(base::rt::JoinHandle<std::optional<int>>& h) {
        auto end = h.try_join();
        if (!end || !*end) return std::nullopt;
        return **end;
    }
};

TEST(Errands, AHealthyLoopAnswersAndLogsNothing) {
    Harness h;
    log::ScopedCapture logs;
    auto call = h.call();
    h.rt.run_until_idle();
    h.loop.turn();
    h.rt.run_until_idle();
    EXPECT_EQ(Harness::result(call), 1);
    EXPECT_TRUE(logs->records().empty());
}

TEST(Errands, AStuckLoopKeepsOneErrandPerSite) {
    Harness h;
    log::ScopedCapture logs;
    auto first = h.call();
    h.rt.advance(3s);
    EXPECT_EQ(Harness::result(first), std::nullopt);
    auto late = logs->containing("main thread: no answer in time");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].field_text("timeout_ms"), "3000");

    auto second = h.call();
    h.rt.advance(3s);
    EXPECT_EQ(Harness::result(second), std::nullopt);
    EXPECT_EQ(h.loop.queue.size(), 1u) << "the second call posted another errand";
    EXPECT_EQ(logs->containing("main thread: the last errand has not run yet; waiting for that one").size(), 1u);

    // The loop wakes: the first errand runs once; the next call drops its
    // late answer and posts anew.
    h.loop.turn();
    EXPECT_EQ(h.runs, 1);
    auto third = h.call();
    h.rt.run_until_idle();
    EXPECT_EQ(h.loop.queue.size(), 1u);
    h.loop.turn();
    h.rt.run_until_idle();
    EXPECT_EQ(Harness::result(third), 2);
}

TEST(Errands, AfterTheLoopEndedNothingIsPostedOrAwaited) {
    Harness h;
    h.loop.ended = true;
    log::ScopedCapture logs;
    auto call = h.call();
    h.rt.run_until_idle();
    EXPECT_EQ(Harness::result(call), std::nullopt);
    EXPECT_EQ(logs->containing("main thread: the errand not posted: the event loop has ended").size(), 1u);
}

TEST(Errands, ADroppedErrandAndTheLimitInMilliseconds) {
    Harness h;
    log::ScopedCapture logs;
    auto call = h.call(1500ms);
    h.rt.run_until_idle();
    h.loop.queue.clear();  // discarded without running
    h.rt.run_until_idle();
    EXPECT_EQ(Harness::result(call), std::nullopt);
    EXPECT_EQ(logs->containing("main thread: the errand was dropped unrun").size(), 1u);
    auto again = h.call(1s);
    h.rt.advance(1s);
    EXPECT_EQ(logs->containing("main thread: no answer in time")[0].field_text("timeout_ms"), "1000");
}

}  // namespace
}  // namespace halvern::app::main_thread
