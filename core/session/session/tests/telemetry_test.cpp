/*
 * Runs the telemetry task on a manual runtime, so the seconds pass only when a test advances the
 * clock and each border can be hit to the millisecond. The Reports fixture holds the sending side
 * behind the handle and keeps the receiving end of the outbox, so the tests count reports by
 * draining it. What the queue cannot show, such as why the task stopped, is read from captured log
 * lines and from the tail hook.
 */
#include "core/session/session/telemetry.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"

namespace halvern::core::session {
namespace {

using namespace std::chrono_literals;
using transport::signaling::AgentToServer;

// The reading callback captures `this`, so a Reports must stay where it was built as long as its
// handle is in use. The member order matters too: `summary` and `outbox` are declared before
// `handle`, whose initialiser reads both.
struct Reports {
    explicit Reports(base::Instant start)
        : summary(std::make_shared<summary::SummaryState>("s1", start)),
          outbox(base::rt::unbounded_channel<AgentToServer>()),
          handle{std::make_shared<summary::SessionReports>("s1", summary, outbox.first), [this] {
                     return summary::ReportReading{{}, counters, {}};
                 }} {}
    std::shared_ptr<summary::SummaryState> summary;
    std::shared_ptr<encode::PipelineCounters> counters = std::make_shared<encode::PipelineCounters>();
    std::pair<base::rt::Sender<AgentToServer>, base::rt::Receiver<AgentToServer>> outbox;
    ReportHandle handle;
    std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);

    // The live reports queued since the last call.
    std::size_t taken() {
        std::size_t n = 0;
        while (outbox.second.try_recv()) ++n;
        return n;
    }
};

// The session log's hooks, as far as the last task tells them.
struct TailHooks final : agent::SessionLogHooks {
    void session_log_accepted(std::string_view, std::int64_t) override {}
    void session_log_started(std::string_view) override {}
    void session_log_ended(std::string_view, std::string_view) override {}
    void session_log_tail_done(std::string_view id) override { done.emplace_back(id); }
    std::vector<std::string> done;
};

TEST(Telemetry, ReportsAtFiveThenEveryFifteenSeconds) {
    log::ScopedCapture logs;
    base::rt::ManualRuntime sim;
    Reports r(sim.timers().now());
    auto task = sim.spawn("telemetry", run_telemetry("s1", r.handle, r.ending, sim.timers()));
    sim.advance(4999ms);
    EXPECT_EQ(r.taken(), 0u);
    // The 4999 ms and this one pin the border: nothing at 4999, one report at 5000. The same pair
    // is used for the 15 s step below.
    sim.advance(1ms);
    EXPECT_EQ(r.taken(), 1u);
    sim.advance(14999ms);
    EXPECT_EQ(r.taken(), 0u);
    sim.advance(1ms);
    EXPECT_EQ(r.taken(), 1u);
    sim.advance(15s);
    EXPECT_EQ(r.taken(), 1u);
    auto scheduled = logs->find(log::Level::Debug, "telemetry: reports scheduled");
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].field_text("first_ms"), "5000");
    EXPECT_EQ(scheduled[0].field_text("every_ms"), "15000");
    // The third report falls at 5 + 15 + 15 = 35 s, so the last line sent carries the number 3.
    EXPECT_EQ(logs->find(log::Level::Trace, "telemetry: report sent").back().field_text("n"), "3");
    EXPECT_FALSE(task.try_join());
}

TEST(Telemetry, StopsAtItsNextTickForEachEnd) {
    enum class End { ending, final_report, relay_gone };
    struct Case {
        End end;
        std::string_view line;
    };
    for (const Case& c : {Case{End::ending, "telemetry stopped: the session ended"},
                          Case{End::final_report, "telemetry stopped: the session's final report went out"},
                          Case{End::relay_gone, "telemetry stopped: the signaling relay is gone (the agent is stopping)"}}) {
        log::ScopedCapture logs;
        base::rt::ManualRuntime sim;
        Reports r(sim.timers().now());
        auto hooks = std::make_shared<TailHooks>();
        auto task = sim.spawn("telemetry", run_telemetry("s1", r.handle, r.ending, sim.timers(), hooks));
        // The task has to reach its first wait before the end is staged; otherwise the end could
        // already be there when it starts, and the test would not show a stop at a tick.
        sim.run_until_idle();
        switch (c.end) {
            case End::ending: r.ending->store(true); break;
            case End::final_report:
                // The final report lands in the same outbox, so it is drained here; the count at
                // the end then covers only what the task sent.
                EXPECT_EQ(r.handle.build(sim.timers().now(), true), agent::ReportOutcome::Sent);
                (void)r.taken();
                break;
            // The receiver moves into a local that dies at the closing brace, which takes the
            // receiving end away. `r.outbox.second` is moved from after this, so the case is left
            // out of the count below.
            case End::relay_gone: { auto gone = std::move(r.outbox.second); } break;
        }
        // No end wakes the task by itself: the hook is still silent here and fires once the first
        // tick at 5 s has come.
        EXPECT_TRUE(hooks->done.empty());
        sim.advance(5s);
        EXPECT_TRUE(task.try_join()) << c.line;
        // The session's last task is done, whichever way it stopped.
        EXPECT_EQ(hooks->done, std::vector<std::string>{"s1"});
        auto stopped = logs->find(log::Level::Debug, c.line);
        ASSERT_EQ(stopped.size(), 1u) << c.line;
        EXPECT_EQ(stopped[0].field_text("sent"), "0");
        if (c.end != End::relay_gone) {
            EXPECT_EQ(r.taken(), 0u);
        }
    }
}

}  // namespace
}  // namespace halvern::core::session
