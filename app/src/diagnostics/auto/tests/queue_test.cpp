/*
 * Drives the queue of automatic reports with plain calls on an AutoReportsState, without tasks or
 * network. Packed reports enter through queue_packed or straight into state.queue; drive_queue
 * then starts one, sets a wait reason or drops what may not go, and take_outcome retries, drops or
 * counts the started one. While an upload is on its way its id stays in upload_in_flight, so the
 * tests take its outcome before they drive the same state again. Time is passed in as two numbers,
 * which lets the tests move it by arithmetic.
 */
#include "app/src/diagnostics/auto/queue.hpp"

#include <gtest/gtest.h>

#include "app/src/diagnostics/auto/limits_record.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

// Wall milliseconds stamp the record's marks and attempts, while ticks time a report's age in the
// queue and its not_before. The two must not be mixed: a wait worked out from wall times is still
// stored as a tick.
constexpr std::uint64_t kWall = 1'800'000'000'000;
constexpr std::uint64_t kTicks = 9'000'000;

// The size of the body is what the upload cap is judged on, so zip alone decides that case. The
// generation keeps its default, which matches a fresh state.
QueuedReport packed(std::uint64_t id, TriggerKind kind = TriggerKind::Stall, std::size_t zip = 1000) {
    QueuedReport q;
    q.id = id;
    q.trigger = kind;
    q.opened_at = kWall;
    q.queued_at = kTicks;
    q.upload.body = std::make_shared<const std::string>(zip, 'z');
    return q;
}

struct Queue : ::testing::Test {
    log::ScopedCapture logs;
    AutoReportsState state;
    // Tests that build their own AutoReportsState bypass this and must set connected themselves,
    // or the drive stops at "not_connected".
    Queue() { state.connected = true; }
    std::string wait() const { return state.wait_reason.value_or("-"); }
};

TEST_F(Queue, KeepsTheNewestThreeAndDropsWhatTheLogOrTheCloseLeftBehind) {
    // Ids 1 to 4 go in, the fourth pushes out id 1, and ids 2, 3 and 4 stay, so the front is 2.
    for (std::uint64_t id = 1; id <= 4; ++id) queue_packed(state, packed(id));
    ASSERT_EQ(state.queue.size(), 3u);
    EXPECT_EQ(state.queue.front().id, 2u);
    EXPECT_EQ(logs->count("diagnostics: auto: too many reports waiting; the oldest dropped"), 1u);

    QueuedReport stale = packed(5);
    // The state is still at generation 0, so a report packed under 7 belongs to another log and is
    // refused on entry.
    stale.generation = 7;
    queue_packed(state, stale);
    EXPECT_EQ(logs->count("diagnostics: auto: the log was turned off while the report was packed; dropped"), 1u);

    // The same generation changes nothing and returns nothing. A new one empties the queue and
    // returns the id of the upload on its way, which the caller needs to stop it.
    state.upload_in_flight = 3;
    EXPECT_EQ(apply_log_generation(state, 0), std::nullopt);
    EXPECT_EQ(apply_log_generation(state, 1), 3u);
    EXPECT_TRUE(state.queue.empty());
}

TEST_F(Queue, StartsTheFirstReportOnlyWithinItsLimitsAndRecordsTheAttemptFirst) {
    struct Case {
        std::string name;
        std::vector<Mark> sent;
        std::size_t attempts;
        bool connected;
        std::size_t zip;
        std::string reason;  // the wait reason after the drive
        bool starts;
    };
    // The cap is inclusive: 200'000 bytes go and 200'001 do not. A reason of "-" with no start
    // means the report was not left waiting for anything, unlike the connection, gap and attempts
    // cases, which name what they wait for.
    const std::vector<Case> cases = {
        {"nothing in the way", {}, 0, true, 200'000, "upload_on_its_way", true},
        {"not connected", {}, 0, false, 1000, "not_connected", false},
        {"the last went 10 minutes ago", {{"crash", kWall - 600'000}}, 0, true, 1000, "retry_or_gap_wait", false},
        {"nine attempts in the window", {}, 9, true, 1000, "out_of_attempts", false},
        {"two of its kind sent", {{"stall", kWall - 5 * 3'600'000}, {"stall", kWall - 4 * 3'600'000}}, 0, true, 1000,
         "-", false},
        {"over the cap", {}, 0, true, 200'001, "-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        AutoReportsState s;
        s.connected = c.connected;
        s.record.sent = c.sent;
        // All attempts lie one second back, well inside the window; a count of 0 leaves the list
        // empty.
        s.record.attempts.assign(c.attempts, kWall - 1000);
        s.queue.push_back(packed(1, TriggerKind::Stall, c.zip));
        // The last argument says whether the log is on; with false the queue is emptied instead.
        const auto start = drive_queue(s, kTicks, kWall, true);
        EXPECT_EQ(start.has_value(), c.starts);
        EXPECT_EQ(s.wait_reason.value_or("-"), c.reason);
        // The attempt is in the record, with a write asked for, before an outcome exists. An
        // upload cut short by the end of the program can therefore still count against the limit.
        if (start) {
            EXPECT_EQ(start->job.attempt, 1u);
            EXPECT_EQ(s.upload_in_flight, 1u);
            EXPECT_EQ(s.record.attempts.back(), kWall);
            EXPECT_TRUE(s.write_needed);
        }
    }
    // The gap's wait is set on the tick clock and logged.
    AutoReportsState gap;
    gap.connected = true;
    gap.record.sent = {{"crash", kWall - 600'000}};
    gap.queue.push_back(packed(1));
    EXPECT_FALSE(drive_queue(gap, kTicks, kWall, true));
    // The last report went 600'000 ms ago and 300'000 ms remain, so the gap is 900'000 ms, or 15
    // minutes. The drive below moves both clocks by the remainder and starts exactly at the
    // boundary.
    EXPECT_EQ(gap.queue.front().not_before, kTicks + 300'000);
    const auto line = logs->find(kAutoTarget, "diagnostics: auto: the gap since the last report has not passed; waiting");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back().field_text("wait_ms"), "300000");
    EXPECT_TRUE(drive_queue(gap, kTicks + 300'000, kWall + 300'000, true));

    // per_trigger drops and counts; the next report of another kind goes.
    AutoReportsState kinds;
    kinds.connected = true;
    // Both marks are hours old, so the gap has passed and just the limit per kind applies. One
    // drive drops report 1, counts it under "crash" and goes on to report 2.
    kinds.record.sent = {{"crash", kWall - 5 * 3'600'000}, {"crash", kWall - 4 * 3'600'000}};
    kinds.queue.push_back(packed(1, TriggerKind::Crash));
    kinds.queue.push_back(packed(2, TriggerKind::Offline));
    auto start = drive_queue(kinds, kTicks, kWall, true);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->job.id, 2u);
    EXPECT_EQ(kinds.record.skipped, (std::map<std::string, std::uint32_t>{{"crash", 1}}));
}

TEST_F(Queue, DropsReportsAfterSixHoursOrWhenTheLogIsOff) {
    state.queue.push_back(packed(1));
    // A report is too old as soon as its age equals the limit. The second drive below stays one
    // millisecond under it, so there it is the log being off that drops the report.
    EXPECT_FALSE(drive_queue(state, kTicks + kQueueTtlMs, kWall, true));
    EXPECT_TRUE(state.queue.empty());
    EXPECT_EQ(logs->count("diagnostics: auto: a report not sent in time; dropped"), 1u);
    state.queue.push_back(packed(2));
    EXPECT_FALSE(drive_queue(state, kTicks + kQueueTtlMs - 1, kWall, false));
    EXPECT_TRUE(state.queue.empty());
}

TEST_F(Queue, EachOutcomeRetriesDropsOrCountsTheReportAsSent) {
    using namespace upload;
    struct Step {
        UploadOutcome outcome;
        bool kept;            // still queued after it
        std::size_t sent;     // sent marks after it
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // A wait of 60 s is granted once and the second such answer drops the report; 3601 s or no
    // wait at all drops it at once. A network failure is retried twice and dropped at the third.
    // An unanswered upload whose whole body went counts as sent, because the server may have it.
    const std::vector<Case> cases = {
        {"sent", {{outcome::Sent{DiagnosticsReceipt{"r-1", 5}}, false, 1}}},
        {"budget with a wait of 60 s, twice",
         {{outcome::TooOften{60}, true, 0}, {outcome::TooOften{60}, false, 0}}},
        {"budget with 3601 s", {{outcome::TooOften{3601}, false, 0}}},
        {"budget without a wait", {{outcome::TooOften{}, false, 0}}},
        {"no answer three times",
         {{outcome::Failed{failure::Network{"x"}}, true, 0},
          {outcome::Failed{failure::Network{"x"}}, true, 0},
          {outcome::Failed{failure::Network{"x"}}, false, 0}}},
        {"the whole body went", {{outcome::Failed{failure::Unanswered{"a gateway answered 502"}}, false, 1}}},
        {"too large", {{outcome::Failed{failure::TooLarge{}}, false, 0}}},
        {"refused", {{outcome::Failed{failure::Refused{401, "bad_signature"}}, false, 0}}},
        {"redirected", {{outcome::Failed{failure::Redirected{302}}, false, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoReportsState s;
        s.connected = true;
        // The report carries the skipped counts it was packed with, and a sent report takes them
        // off the record: stall 2 - 1 leaves 1, while crash 1 - 4 stops at zero and its entry
        // goes.
        s.record.skipped = {{"stall", 2}, {"crash", 1}};
        QueuedReport q = packed(1);
        q.skipped = {{"stall", 1}, {"crash", 4}};
        s.queue.push_back(q);
        std::uint64_t tick = kTicks;
        for (const Step& step : c.steps) {
            auto start = drive_queue(s, tick, kWall, true);
            ASSERT_TRUE(start) << s.wait_reason.value_or("-");
            take_outcome(s, AutoUploadOutcome{1, step.outcome}, tick, kWall);
            EXPECT_FALSE(s.upload_in_flight);
            EXPECT_EQ(s.queue.size(), step.kept ? 1u : 0u);
            EXPECT_EQ(s.record.sent.size(), step.sent);
            // A kept report must have a not_before. Jumping straight to it shows that the retry
            // may start at that very tick.
            if (step.kept) tick = *s.queue.front().not_before;
        }
        if (!s.record.sent.empty()) {
            EXPECT_EQ(s.record.skipped, (std::map<std::string, std::uint32_t>{{"stall", 1}}));
        }
    }
}

TEST_F(Queue, AnOutcomeForADroppedReportStillCountsWhatWent) {
    state.queue.push_back(packed(1, TriggerKind::Offline));
    ASSERT_TRUE(drive_queue(state, kTicks, kWall, true));
    // The outcome carries just the id, and the queue no longer has the report. Its kind must
    // therefore be remembered elsewhere in the state for the "offline" mark to be made.
    state.queue.clear();
    take_outcome(state, AutoUploadOutcome{1, upload::outcome::Sent{}}, kTicks, kWall);
    EXPECT_EQ(state.record.sent, (std::vector<Mark>{{"offline", kWall}}));
    const auto line = logs->find(kAutoTarget, "diagnostics: auto: an upload's outcome for a report no longer kept");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("counted"), "true");
}

TEST_F(Queue, AReconnectLetsANetworkFailureGoAtOnce) {
    state.queue.push_back(packed(1));
    ASSERT_TRUE(drive_queue(state, kTicks, kWall, true));
    take_outcome(state, AutoUploadOutcome{1, upload::outcome::Failed{upload::failure::Network{"reset"}}}, kTicks, kWall);
    // One minute is too short for the retry wait after the failure. The drive after
    // rearm_network_failures uses the same two times, so the rearming alone makes the difference.
    EXPECT_FALSE(drive_queue(state, kTicks + 60'000, kWall + 60'000, true));
    EXPECT_EQ(wait(), "retry_or_gap_wait");
    rearm_network_failures(state);
    EXPECT_TRUE(drive_queue(state, kTicks + 60'000, kWall + 60'000, true));
}

}  // namespace
}  // namespace halvern::app::diagnostics::auto_reports
