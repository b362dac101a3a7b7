#include "core/session/cursor_report/task.hpp"

#include <gtest/gtest.h>

#include "base/runtime/manual_runtime.hpp"

namespace halvern::core::cursor_report {
namespace {

using namespace std::chrono_literals;

struct StillCursor final : CursorReadout {
    bool reads_cursor() override { return true; }
    std::optional<CursorPoll> poll_cursor_report() override {
        ++polls;
        return CursorPoll{std::nullopt, 0, 10, 10, 20, 20, true};
    }
    std::optional<CursorShapeDescription> capture_cursor_shape(const CursorPoll&) override { return std::nullopt; }
    int polls = 0;
};

struct Queue final : ReportQueue {
    std::size_t free_slots() const override { return 16; }
    Offer try_send_cursor_report(std::string text) override {
        if (closed) return Offer::Closed;
        sent.push_back(std::move(text));
        return Offer::Taken;
    }
    bool closed = false;
    std::vector<std::string> sent;
};

struct Task {
    base::rt::ManualRuntime rt;
    std::shared_ptr<StillCursor> readout = std::make_shared<StillCursor>();
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    base::rt::JoinHandle<void> handle = rt.spawn(
        "cursor-reports", run_cursor_reports("s1", readout, queue, stop,
                                             std::make_shared<std::atomic<std::uint64_t>>(0), nullptr, rt.timers()));
    bool ended() { return handle.try_join().has_value(); }
};

TEST(CursorReportTask, TicksEvery33msFromAnImmediateFirstAndEndsOnTheStopFlag) {
    Task t;
    t.rt.run_until_idle();
    EXPECT_EQ(t.readout->polls, 1);  // the first tick is immediate
    EXPECT_EQ(t.queue->sent.size(), 1u);
    t.rt.advance(32ms);
    EXPECT_EQ(t.readout->polls, 1);
    t.rt.advance(1ms);
    EXPECT_EQ(t.readout->polls, 2);
    t.rt.advance(967ms);  // 1000 ms: 31 ticks after the first
    EXPECT_EQ(t.readout->polls, 31);
    t.rt.advance(23ms);  // the tick at 1023 ms resends the still cursor
    EXPECT_EQ(t.queue->sent.size(), 2u);
    t.stop->store(true);
    EXPECT_FALSE(t.ended());
    t.rt.advance(33ms);
    EXPECT_TRUE(t.ended());
    EXPECT_EQ(t.readout->polls, 32);  // the stop comes before the poll
}

TEST(CursorReportTask, EndsWhenThePeerIsGone) {
    Task t;
    t.queue->closed = true;
    t.rt.run_until_idle();
    EXPECT_TRUE(t.ended());
}

}  // namespace
}  // namespace halvern::core::cursor_report
