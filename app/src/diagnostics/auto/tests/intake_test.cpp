/*
 * Runs the intake of automatic reports against state built by hand, with no disk and a fixed
 * clock. A test fills an AutoReportsState or a LimiterRecord, passes it to the limits check, the
 * trigger intake, the closing or the outcome handler, and compares both the returned value and the
 * captured log lines. The same state is carried through successive calls where order matters, so a
 * later expectation often rests on what an earlier call left behind. The stall notes at the end go
 * through a process-wide sender instead, which accepts one installation.
 */
#include "app/src/diagnostics/auto/intake.hpp"

#include <gtest/gtest.h>

#include "app/src/diagnostics/auto/limits_record.hpp"
#include "app/src/diagnostics/auto/notes/stall_notes.hpp"
#include "app/src/diagnostics/auto/queue.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

// Wall-clock milliseconds for marks and reports, while deadlines run on the separate tick scale of
// kTick. The two differ so widely that a mix-up of the clocks shows in the expected values.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kTick = 5'000'000;
constexpr std::uint64_t kHour = 3'600'000;

// Fills just the kind and the opening time; a test that needs an id sets it itself.
QueuedReport queued(TriggerKind kind, std::uint64_t opened_at) {
    QueuedReport q;
    q.trigger = kind;
    q.opened_at = opened_at;
    return q;
}

// The empty default detail is one that make_trigger leaves out, so such a trigger carries no
// detail at all.
Trigger trigger(TriggerKind kind, std::string_view detail = "") { return make_trigger(kind, kNow, detail, {}); }

// Sent marks and queued reports count together. Three within the window give "per_window", two of
// the same kind give "per_trigger", and less than 900,000 ms since the latest gives "min_gap".
TEST(LimitsVerdict, RefusesByWindowKindAndGapInThatOrder) {
    using K = TriggerKind;
    struct Case {
        std::string_view name;
        std::vector<Mark> sent;
        std::vector<QueuedReport> queue;
        K kind;
        // No value means that the report may open.
        std::optional<std::string_view> block;
        // The time since the latest sent or queued report, as the log prints an optional. With
        // marks 5 h and 4 h old and a queued report 3 h old it is 3 * 3,600,000 = 10,800,000.
        std::string since_last;
    };
    // The edges are exact: a gap of 900,000 ms passes and 899,999 does not, and a mark exactly one
    // window old no longer counts while one a millisecond younger does. A time in the future
    // counts as 0 ms ago, so it blocks by the gap instead of wrapping below zero.
    const std::vector<Case> cases = {
        {"nothing sent or queued", {}, {}, K::Crash, std::nullopt, "None"},
        {"two others sent, one queued", {{"offline", kNow - 5 * kHour}, {"stall", kNow - 4 * kHour}},
         {queued(K::Stall, kNow - 3 * kHour)}, K::Crash, "per_window", "Some(10800000)"},
        {"a crash sent 10 h ago and one queued", {{"crash", kNow - 10 * kHour}}, {queued(K::Crash, kNow - 2 * kHour)},
         K::Crash, "per_trigger", "Some(7200000)"},
        {"a stall beside them, past the gap", {{"crash", kNow - 10 * kHour}}, {queued(K::Crash, kNow - 2 * kHour)},
         K::Stall, std::nullopt, "Some(7200000)"},
        {"a stall within the gap", {{"crash", kNow - 10 * kHour}}, {queued(K::Crash, kNow - 1000)}, K::Stall,
         "min_gap", "Some(1000)"},
        {"899,999 ms since", {{"stall", kNow - 899'999}}, {}, K::Crash, "min_gap", "Some(899999)"},
        {"900,000 ms since", {{"stall", kNow - 900'000}}, {}, K::Crash, std::nullopt, "Some(900000)"},
        {"a mark a window old", {{"crash", kNow - kWindowMs}, {"crash", kNow - kWindowMs + 1}}, {}, K::Crash,
         std::nullopt, "Some(86399999)"},
        {"a queued report opened in the future", {}, {queued(K::Offline, kNow + kHour)}, K::Crash, "min_gap",
         "Some(0)"},
        {"unknown names count for the window only", {{"other", kNow - 9 * kHour}, {"other", kNow - 8 * kHour}}, {},
         K::Stall, std::nullopt, "Some(28800000)"},
        {"and fill it", {{"x", kNow - 9 * kHour}, {"y", kNow - 8 * kHour}, {"z", kNow - 7 * kHour}}, {}, K::Stall,
         "per_window", "Some(25200000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that the check for exactly one verdict line counts this
        // case alone.
        log::ScopedCapture logs;
        AutoReportsState state;
        state.record.sent = c.sent;
        state.queue.assign(c.queue.begin(), c.queue.end());
        const LimitVerdict v = limits_verdict(state, c.kind, kNow);
        EXPECT_EQ(v.block, c.block);
        const auto lines = logs->find(kAutoTarget, "diagnostics: auto: the limits' verdict on a new report");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].field_text("since_last_ms"), c.since_last);
        EXPECT_EQ(lines[0].field_text("verdict"), v.text());
    }
    EXPECT_EQ(LimitVerdict{"min_gap"}.text(), "Block(\"min_gap\")");
}

// Times ahead of the clock are lowered to now, which keeps them from holding a place in the window
// for longer than a window. Of the attempts, the one a window old and the 3 go, kNow + 5 becomes
// kNow, and the equal kNow beside it stays, since each attempt counts.
TEST(LimitsWindow, LowersFutureTimesAndDropsOldOnesWithoutAWrite) {
    AutoReportsState state;
    state.record.sent = {{"crash", kNow + kHour}, {"stall", kNow - kWindowMs}, {"stall", kNow - 1}};
    state.record.attempts = {kNow - kWindowMs, kNow + 5, 3, kNow};
    prune_limits_window(state.record, kNow);
    EXPECT_EQ(state.record.sent, (std::vector<Mark>{{"crash", kNow}, {"stall", kNow - 1}}));
    EXPECT_EQ(state.record.attempts, (std::vector<std::uint64_t>{kNow, kNow}));
    LimiterRecord huge;
    huge.sent = {{"crash", UINT64_MAX - 1}};
    prune_limits_window(huge, UINT64_MAX - 1);  // the window's end saturates
    EXPECT_EQ(huge.sent.size(), 1u);
    // Pruning gets the record alone and leaves the flag for writing untouched; the same times
    // would be pruned again after a restart.
    EXPECT_FALSE(state.write_needed);
}

TEST(TakeTrigger, OpensMergesSkipsAndDropsInItsOrder) {
    log::ScopedCapture logs;
    AutoReportsState state;
    // A false last argument ends the call before anything else: the trigger is ignored and uses no
    // id, so the next report still gets id 1.
    EXPECT_EQ(take_trigger(state, trigger(TriggerKind::Stall), kTick, kNow, false).kind, IntakeKind::Ignored);

    const IntakeOutcome opened = take_trigger(state, trigger(TriggerKind::Offline, "outage_s=95"), kTick, kNow, true);
    EXPECT_EQ(opened.text(), "Opened");
    ASSERT_TRUE(state.waiting);
    // An offline report waits 30,000 ms on the tick clock for the log lines that follow the event.
    EXPECT_EQ(state.waiting->deadline, kTick + 30'000);
    EXPECT_EQ(state.waiting->id, 1u);
    const auto open_line = logs->find(kAutoTarget, "diagnostics: auto: a report opened; packed once the lines after the event are in");
    ASSERT_EQ(open_line.size(), 1u);
    EXPECT_EQ(open_line[0].field_text("wait_ms"), "30000");
    EXPECT_EQ(open_line[0].field_text("session"), "-");

    // Anything merges while a report waits, limits or not; the 17th only counts.
    state.record.sent = {{"crash", kNow}, {"crash", kNow}, {"crash", kNow}};
    // Sixteen triggers are kept with the waiting report and the seventeenth raises merged_dropped,
    // yet the caller gets Merged for it too. Nothing here goes to the record, so no write is asked
    // for.
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(take_trigger(state, trigger(TriggerKind::Crash), kTick, kNow, true).kind, IntakeKind::Merged);
    }
    EXPECT_EQ(state.waiting->merged.size(), 16u);
    EXPECT_EQ(state.waiting->merged_dropped, 1u);
    EXPECT_FALSE(state.write_needed);

    // With no report waiting the limits apply again, and the three marks set above fill the
    // window.
    state.waiting.reset();
    const IntakeOutcome skipped = take_trigger(state, trigger(TriggerKind::Offline), kTick, kNow, true);
    EXPECT_EQ(skipped.text(), "Skipped(\"per_window\")");
    // The skip count lives in the record, so raising it must ask for a write or a restart would
    // lose it.
    EXPECT_TRUE(state.write_needed);
    EXPECT_EQ(state.record.skipped, (std::map<std::string, std::uint32_t>{{"offline", 1}}));
    const auto skip_line =
        logs->find(kAutoTarget, "diagnostics: auto: a trigger not reported (a limit); counted for the next report");
    ASSERT_EQ(skip_line.size(), 1u);
    EXPECT_EQ(skip_line[0].field_text("skipped"), R"({"offline": 1})");

    state.record.sent.clear();
    EXPECT_EQ(take_trigger(state, trigger(TriggerKind::Crash, "crash"), kTick, kNow, true).kind, IntakeKind::Opened);
    // A crash has no following lines to wait for, so it is due at once. Its id is 2 because the
    // merges and the skip took none.
    EXPECT_EQ(state.waiting->deadline, kTick);
    EXPECT_EQ(state.waiting->id, 2u);

    // An upload on its way when the reports close is forgotten with its report.
    QueuedReport uploading = queued(TriggerKind::Crash, kNow);
    uploading.id = 9;
    state.queue.push_back(uploading);
    state.upload_in_flight = 9;
    state.trigger_in_flight = TriggerKind::Crash;
    // Closing empties the queue and drops the waiting report and the upload in flight. The second
    // call empties the queue again, but the first reason stays and the log line is not repeated.
    close_auto_reports(state, "the limits' record not written: disk full");
    state.queue.push_back(queued(TriggerKind::Stall, kNow));
    close_auto_reports(state, "second");
    EXPECT_EQ(state.off_reason, "the limits' record not written: disk full");
    EXPECT_TRUE(state.queue.empty());
    EXPECT_FALSE(state.waiting);
    EXPECT_FALSE(state.upload_in_flight);
    // Its outcome, when it comes, finds nothing to count as sent.
    state.write_needed = false;
    // The skip had left write_needed set, so it was cleared just before; a true value after this
    // call could come only from the outcome.
    take_outcome(state, AutoUploadOutcome{9, upload::outcome::Sent{}}, kTick, kNow);
    EXPECT_TRUE(state.record.sent.empty());
    EXPECT_FALSE(state.write_needed);
    EXPECT_EQ(logs->count("diagnostics: auto: an upload's outcome for a report no longer kept"), 1u);
    EXPECT_EQ(logs->count("diagnostics: auto: automatic reports are off for this run (their limits cannot be kept); "
                          "nothing is sent"),
              1u);
    EXPECT_EQ(take_trigger(state, trigger(TriggerKind::Stall), kTick, kNow, true).kind, IntakeKind::Closed);
    // The false argument is looked at before the closed state, hence Ignored here and Closed one
    // line up.
    EXPECT_EQ(take_trigger(state, trigger(TriggerKind::Stall), kTick, kNow, false).kind, IntakeKind::Ignored);
}

// A refused detail is dropped while the trigger itself survives. The log gives its length and not
// its text.
TEST(MakeTrigger, KeepsOnlyDetailsWithinTheContract) {
    log::ScopedCapture logs;
    for (std::string_view good : {"side=main_thread", "outage_s=95", "ice_timeout"}) {
        EXPECT_EQ(make_trigger(TriggerKind::Stall, 5, good, {}).detail, std::string(good));
    }
    // Named so that it outlives the loop, because the views in the list do not own their
    // characters.
    const std::string long_detail(65, 'a');
    for (std::string_view bad : {std::string_view("Side=x"), std::string_view("a b"), std::string_view(""),
                                 std::string_view(long_detail)}) {
        SCOPED_TRACE(bad);
        logs->clear();
        EXPECT_FALSE(make_trigger(TriggerKind::Stall, 5, bad, {}).detail);
        const auto line = logs->find(kAutoTarget, "diagnostics: auto: a detail the contract would refuse; left out");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0].field_text("detail_len"), std::to_string(bad.size()));
    }
    // 64 characters are the longest detail taken; the 65 above are one too many.
    EXPECT_TRUE(make_trigger(TriggerKind::Stall, 5, std::string(64, 'z'), {}).detail);
    // A time of 0 is raised to 1.
    EXPECT_EQ(make_trigger(TriggerKind::Crash, 0, "crash", {}).at, 1u);
    EXPECT_EQ(make_trigger(TriggerKind::SessionFailed, 9, "ice_timeout", "s-1").session, "s-1");
}

TEST(StallNotes, AreHandedOverWithoutWaitingAndLostWhenFull) {
    log::ScopedCapture logs;
    base::ManualClock clock(kNow);
    // Must come before the installation below, as there is no way here to take an installed sender
    // out again.
    note_stall_for_reports("main_thread", clock);
    EXPECT_EQ(logs->count("diagnostics: auto: a stall before the reports started; not noted"), 1u);

    auto [tx, rx] = base::rt::channel<StallNote>(kStallNotes);
    ASSERT_TRUE(install_stall_notes(tx));
    auto [other, unused] = base::rt::channel<StallNote>(kStallNotes);
    EXPECT_FALSE(install_stall_notes(other));
    // One note more than the channel holds: the last is lost with a log line, and the caller is
    // never made to wait for room.
    for (std::size_t i = 0; i <= kStallNotes; ++i) note_stall_for_reports("async_worker", clock);
    EXPECT_EQ(logs->count("diagnostics: auto: a stall note not queued: no available capacity"), 1u);
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->side, "async_worker");
    EXPECT_EQ(first->at, kNow);
}

}  // namespace
}  // namespace halvern::app::diagnostics::auto_reports
