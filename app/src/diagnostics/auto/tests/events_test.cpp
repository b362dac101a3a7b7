/*
 * Checks the rules that turn events into triggers, and the loop's sleep time, as plain calls on an
 * AutoReportsState with made-up clock values. No task, channel or real clock is involved, so each
 * limit can be hit to the millisecond. Where a rule answers by giving no trigger, captured log
 * lines or the judgement's text show which rule decided.
 */
#include "app/src/diagnostics/auto/events.hpp"

#include <gtest/gtest.h>

#include "app/src/diagnostics/auto/limits_record.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

using core::run_state::ExitKind;
// Passed in as the present wall time, so a trigger carrying this value took its time from the call
// and not from the event.
constexpr std::uint64_t kEvWall = 1'800'000'000'000;

TEST(CrashTrigger, FollowsHowThePreviousRunEnded) {
    struct Case {
        std::optional<LastExit> exit;
        std::optional<bool> restarted;
        std::optional<std::string> detail;  // none: no trigger
        std::uint64_t at;
    };
    // A panic gives a trigger whether or not a restart is known. A crash gives none once the PC is
    // known to have restarted, while an unknown restart counts like none. An exit time that is
    // missing or 0 is replaced by the present one.
    const Case cases[] = {
        {LastExit{ExitKind::Panic, 5'000}, std::nullopt, "panic", 5'000},
        {LastExit{ExitKind::Panic, std::nullopt}, false, "panic", kEvWall},
        {LastExit{ExitKind::Panic, 0}, false, "panic", kEvWall},
        {LastExit{ExitKind::Crash, 7}, std::nullopt, "crash", 7},
        {LastExit{ExitKind::Crash, 7}, false, "crash", 7},
        {LastExit{ExitKind::Crash, 7}, true, std::nullopt, 0},
        {LastExit{ExitKind::AppExit, 7}, false, std::nullopt, 0},
        {LastExit{ExitKind::UpdateExit, 7}, false, std::nullopt, 0},
        {LastExit{ExitKind::OsShutdown, 7}, false, std::nullopt, 0},
        {LastExit{ExitKind::Unknown, 7}, false, std::nullopt, 0},
        {std::nullopt, std::nullopt, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(last_exit_text(c.exit));
        // Made anew for each case, so the count of 1 below cannot include a line from an earlier
        // case.
        log::ScopedCapture logs;
        const auto t = crash_trigger(c.exit, c.restarted, kEvWall);
        ASSERT_EQ(t.has_value(), c.detail.has_value());
        if (t) {
            EXPECT_EQ(t->detail, c.detail);
            EXPECT_EQ(t->at, c.at);
        } else {
            EXPECT_EQ(logs->count("diagnostics: auto: no crash report for how the previous run ended"), 1u);
        }
    }
    EXPECT_EQ(last_exit_text(LastExit{ExitKind::OsShutdown, {}}), "Some(OsShutdown)");
}

TEST(Outage, IsJudgedOnItsAwakeTime) {
    struct Case {
        std::string name;
        bool was_up;
        bool refused;
        // Both lengths in ms: total includes sleep, awake does not.
        std::uint64_t total, awake;
        std::string judged;
        std::optional<std::string> detail;
    };
    // The awake time decides: 600 s with 60 s awake is long, with 59 s awake it is not, and the
    // sleep is then 600,000 - 59,000 = 541,000 ms. The detail cuts to whole seconds, so 95,400 ms
    // reads 95.
    const std::vector<Case> cases = {
        {"first connect", false, false, 90'000, 90'000, "FirstConnect", std::nullopt},
        {"59,999 ms awake", true, false, 59'999, 59'999, "Short { ms: 59999 }", std::nullopt},
        {"60,000 ms awake", true, false, 60'000, 60'000, "Long { ms: 60000 }", "outage_s=60"},
        {"95,400 ms", true, false, 95'400, 95'400, "Long { ms: 95400 }", "outage_s=95"},
        {"600 s with 60 s awake", true, false, 600'000, 60'000, "Long { ms: 60000 }", "outage_s=60"},
        {"600 s with 59 s awake", true, false, 600'000, 59'000, "Slept { ms: 600000, slept_ms: 541000 }", std::nullopt},
        {"a short one with 1,999 ms asleep", true, false, 11'999, 10'000, "Short { ms: 10000 }", std::nullopt},
        {"refused for 5 minutes", true, true, 300'000, 300'000, "Refused { ms: 300000 }", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoReportsState s;
        // A link that was never up has no outage to judge; its first connect must not be reported,
        // even after 90 s.
        if (c.was_up) (void)link_up(s, 0, 0);
        // The two clocks start at different values, so a mix-up between them would show as a wrong
        // length.
        link_down(s, 1'000, 500, false);
        // The refusal comes 1 s into the outage and must not restart it: the judged length stays
        // 300,000 ms, not 299,000.
        if (c.refused) link_down(s, 2'000, 1'500, true);
        const OutageJudgement j = link_up(s, 1'000 + c.total, 500 + c.awake);
        EXPECT_EQ(outage_text(j), c.judged);
        const auto t = offline_trigger(j, kEvWall);
        EXPECT_EQ(t ? t->detail : std::nullopt, c.detail);
        EXPECT_FALSE(s.refused);
    }
    AutoReportsState missed;
    (void)link_up(missed, 0, 0);
    link_down(missed, 1'000, 1'000, false);
    // The link is down for 199 s by both clocks, which would be a long outage, but after missed
    // events its start no longer counts.
    events_missed(missed, 3);
    EXPECT_EQ(outage_text(link_up(missed, 200'000, 200'000)), "NoneSeen");
}

// A session's end is a failure on this side unless a sleep explains it. An
// end that is none says so at debug for a session whose start was seen; a
// request the PC refused before its start (a paused PC's answer to every
// ask) writes nothing at debug, as its refusal is counted elsewhere.
TEST(SessionEnd, IsAFailureOnThisSideUnlessASleepExplainsIt) {
    struct Case {
        std::string name;
        std::string reason;
        std::uint64_t slept;
        bool seen;
        bool reported;
        bool said_at_debug;  // "a session ended, not a failure on this side"
    };
    // A sleep of 3 s explains an ice_timeout but not an encoder_error, and 1.9 s is too short to
    // explain either case. With the start unseen no sleep can be measured, so peer_error is
    // reported despite its 9 s.
    const std::vector<Case> cases = {
        {"ice_timeout after 3 s asleep", "ice_timeout", 3'000, true, false, false},
        {"encoder_error after 3 s asleep", "encoder_error", 3'000, true, true, false},
        {"ice_timeout after 1.9 s asleep", "ice_timeout", 1'900, true, true, false},
        {"viewer_left", "viewer_left", 0, true, false, true},
        {"viewer_left, start unseen", "viewer_left", 0, false, false, false},
        {"paused_on_pc, start unseen", "paused_on_pc", 0, false, false, false},
        {"peer_error, start unseen", "peer_error", 9'000, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture said;
        AutoReportsState s;
        if (c.seen) session_started(s, "s-1", 1'000, 1'000);
        // The session lasts 60,000 ms by the tick clock; taking the sleep off the awake reading
        // alone makes the two differ by exactly that sleep.
        const auto t = session_ended(s, "s-1", c.reason, 61'000, 61'000 - c.slept, kEvWall);
        const auto no_report =
            said->find(log::Level::Debug, "diagnostics: auto: a session ended, not a failure on this side; no report");
        EXPECT_EQ(no_report.size(), c.said_at_debug ? 1u : 0u);
        EXPECT_EQ(t.has_value(), c.reported);
        if (t) {
            EXPECT_EQ(t->session, "s-1");
            EXPECT_EQ(t->detail, c.reason);
        }
        // The end clears the session's entry whether or not a report came of it.
        EXPECT_TRUE(s.sessions.empty());
    }
    log::ScopedCapture logs;
    AutoReportsState many;
    // One more than the 16 kept: s0 is pushed out, s1 becomes the oldest, and the loss is logged
    // once.
    for (int i = 0; i < 17; ++i) session_started(many, "s" + std::to_string(i), 0, 0);
    EXPECT_EQ(many.sessions.size(), 16u);
    EXPECT_EQ(many.sessions.front().id, "s1");
    EXPECT_EQ(logs->count("diagnostics: auto: too many sessions timed; the oldest's end will be judged without the "
                          "sleep in it"),
              1u);
}

TEST(StallNotes, ReportOncePerHang) {
    log::ScopedCapture logs;
    AutoReportsState s;
    auto first = stall_noted(s, "main_thread", kEvWall, 1'000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->detail, "side=main_thread");
    // With no report waiting yet, this note opens one, so the hang is recorded as reported at tick
    // 1,000.
    stall_taken(s, "main_thread", take_trigger(s, std::move(*first), 1'000, kEvWall, true), 1'000);
    EXPECT_FALSE(stall_noted(s, "main_thread", kEvWall, 301'000));  // 5 minutes on: the same hang
    // The held-back note still counts and moves the hang's last time to 301,000, from which the
    // next gap is measured.
    EXPECT_EQ(s.hangs["main_thread"].notes, 2u);
    EXPECT_TRUE(stall_noted(s, "main_thread", kEvWall, 661'001));  // 360,001 ms after the last note

    // A note merged into a waiting report records no hang: the next may report.
    auto other = stall_noted(s, "orchestrator", kEvWall, 2'000);
    ASSERT_TRUE(other);
    // The main thread's report is still waiting, so this trigger joins it instead of opening its
    // own.
    const IntakeOutcome merged = take_trigger(s, std::move(*other), 2'000, kEvWall, true);
    EXPECT_EQ(merged.kind, IntakeKind::Merged);
    stall_taken(s, "orchestrator", merged, 2'000);
    EXPECT_TRUE(stall_noted(s, "orchestrator", kEvWall, 3'000));
}

TEST(LoopTimer, WakesForTheWaitingReportTheUploadAndTheQueue) {
    // One state is used throughout, so each step below builds on what the earlier ones left set.
    AutoReportsState s;
    EXPECT_EQ(loop_timer(s, 0, kEvWall), 3'600'000u);
    s.queue.emplace_back();
    // A queued report without a connection is looked at again after a minute instead of the idle
    // hour.
    EXPECT_EQ(loop_timer(s, 0, kEvWall), 60'000u);
    s.connected = true;
    s.queue.front().not_before = 5'000;
    // Once connected, the sleep ends exactly at not_before: 5,000 - 1,000 = 4,000 ms.
    EXPECT_EQ(loop_timer(s, 1'000, kEvWall), 4'000u);
    // Nine attempts at the present wall time use up the limits, so not_before no longer sets the
    // sleep and it is back at a minute.
    s.record.attempts.assign(9, kEvWall);
    EXPECT_EQ(loop_timer(s, 1'000, kEvWall), 60'000u);
    s.waiting.emplace();
    s.waiting->deadline = 1'005;
    // The deadline is only 5 ms away, but the sleep is not cut below 10 ms; it also comes before
    // the queue's minute.
    EXPECT_EQ(loop_timer(s, 1'000, kEvWall), 10u);
    s.waiting.reset();
    s.upload_in_flight = 1;
    // An upload in flight wakes the loop each second, although the queue still holds a report.
    EXPECT_EQ(loop_timer(s, 1'000, kEvWall), 1'000u);
}

}  // namespace
}  // namespace halvern::app::diagnostics::auto_reports
