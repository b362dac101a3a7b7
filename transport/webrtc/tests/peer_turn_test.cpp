/*
 * Drives the peer turn's bookkeeping with a manual clock and no socket, so that times come out
 * exact. Traffic counts and timer wakes gather in a window, which a summary turns into one log
 * line and gauge values once a second has passed, then resets. Wait planning is checked as plain
 * input and output, and receive failures as a cycle of closing and reopening the datagram arm.
 */
#include "transport/webrtc/peer_turn.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::transport::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(TrafficWindow, EgressIsSummarisedOnceASecondWithTimerLateness) {
    log::ScopedCapture logs;
    base::ManualClock clock;
    TrafficWindow w;
    w.window_start = clock.now();
    EgressGauges gauges;
    gauges.egress_peak_kbps = 1000;
    w.turns = 10;
    w.packets = 4;
    w.bytes = 125'000;  // 1,000 kbit over the second
    clock.advance(999ms);
    EXPECT_FALSE(summarize_traffic(w, gauges, clock.now()));
    clock.advance(1ms);
    EXPECT_TRUE(summarize_traffic(w, gauges, clock.now()));
    auto line = logs->find("halvern_transport::webrtc", "egress");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("egress_kbps"), "1000");
    EXPECT_EQ(line[0].field_text("turns_per_s"), "10");
    EXPECT_EQ(line[0].field_text("timer_late"), "-");
    EXPECT_EQ(gauges.egress_kbps.load(), 1000u);
    EXPECT_EQ(w.bytes, 0u);
    EXPECT_EQ(w.window_start, clock.now());

    // Lateness: 0 when early, the mean and the largest, 4 ms or more counted.
    Instant t = clock.now();
    // Three wakes are noted but two are measured: 9 ms against a 10 ms wait gives 0, 14 ms gives
    // 4, so the mean is 2.0 and the largest 4.0. The zero wait still shows in `woke` as t3.
    note_timer_wake(w, t, 10ms, t + 9ms);
    note_timer_wake(w, t, 10ms, t + 14ms);
    note_timer_wake(w, t, 0ms, t + 50ms);  // an immediate wake is not late
    w.send_failures = 2;
    w.last_send_failure = "Network is unreachable";
    // No bytes were added since the reset, so the peak falls from 1000 to 900: one tenth for this
    // summary, although the window lasted two seconds.
    clock.advance(2s);
    ASSERT_TRUE(summarize_traffic(w, gauges, clock.now()));
    line = logs->find("halvern_transport::webrtc", "egress");
    ASSERT_EQ(line.size(), 2u);
    EXPECT_EQ(line[1].field_text("timer_late"), "2.0/4.0ms n=2 >=4ms=1");
    EXPECT_EQ(line[1].field_text("woke"), "t3 s0 m0");
    EXPECT_EQ(gauges.egress_peak_kbps.load(), 900u);  // a tenth decays per second
    auto failed = logs->find("halvern_transport::webrtc", "udp send failed in the last second");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field_text("last"), "Network is unreachable");
}

TEST(PlanWait, TheSmallestDeadlineWithIdleWaitsRaisedTo1Ms) {
    base::ManualClock clock;
    const Instant t = clock.now();
    auto in = [&](base::Duration to_timeout, bool sent = false) {
        WaitInputs w;
        w.turn_time = t;
        w.next_timeout = t + to_timeout;
        w.sent_this_turn = sent;
        return w;
    };
    struct Row {
        const char* name;
        WaitInputs in;
        Duration wait;
    };
    std::vector<Row> rows = {
        {"stack timeout", in(20ms), 20ms},
        {"due and nothing sent", in(0ms), 1ms},
        {"past and nothing sent", in(-5ms), 1ms},
        {"due after sending", in(0ms, true), 0ms},
    };
    // A zero STUN wait is raised to 1 ms here because nothing was sent this turn.
    rows.push_back({"a discovery's near request", in(20ms), 1ms});
    rows.back().in.stun_wait = 0ms;
    rows.push_back({"a discovery's later request", in(20ms), 7ms});
    rows.back().in.stun_wait = 7ms;
    rows.push_back({"the grace deadline first", in(20ms), 3ms});
    rows.back().in.grace_deadline = t + 3ms;
    // Unlike a due timeout or STUN request, a passed watch keeps its zero wait even when nothing
    // was sent.
    rows.push_back({"a passed watch", in(20ms), 0ms});
    rows.back().in.pair_watch_at = t - 1ms;
    for (const Row& row : rows) EXPECT_EQ(plan_wait(row.in), row.wait) << row.name;

    EXPECT_TRUE(may_turn_at_once(0ms, true, 31));
    EXPECT_FALSE(may_turn_at_once(0ms, true, 32));  // the 33rd goes through the select
    EXPECT_FALSE(may_turn_at_once(0ms, false, 0));
    EXPECT_FALSE(may_turn_at_once(1ms, true, 0));
}

TEST(ReceiveFailures, ASocketFailingEveryReceiveWarnsOnceASecondAndRestsTheArm) {
    log::ScopedCapture logs;
    base::ManualClock clock;
    ReceiveFailures r;
    // Failures fall at 0, 15, ... 1485 ms. The first warns; the next warning comes at 1005 ms (i =
    // 67) and reports the 66 between them. The last 32 stay unlogged but still count in the total.
    for (int i = 0; i < 100; ++i) {
        r.failed("Connection refused", clock.now());
        EXPECT_FALSE(r.datagram_arm_open());
        r.timer_woke();
        EXPECT_TRUE(r.datagram_arm_open());
        clock.advance(15ms);  // 1.5 s in all
    }
    auto warns = logs->find(log::Level::Warn, "udp recv: Connection refused");
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[1].field_text("suppressed"), "66");
    EXPECT_EQ(r.total(), 100u);
}

}  // namespace
}  // namespace halvern::transport::webrtc
