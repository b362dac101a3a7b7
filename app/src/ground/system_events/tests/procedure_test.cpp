// The procedure's answers and halves on the scripted source.

#include <gtest/gtest.h>

#include "app/src/ground/system_events/listener.hpp"
#include "app/src/ground/system_events/tests/outlets_rig.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::system_events {
namespace {

namespace pse = platform::system_events;
using testing::OutletsRig;
using Calls = std::vector<std::string>;

// Takes one rig through an end that is cancelled and then one that goes ahead. The procedure runs
// on the test's own thread, so `calls` can be read without waiting.
TEST(SystemEventsProcedure, TheEndOfTheSessionAndItsCancel) {
    log::ScopedCapture logs;
    OutletsRig rig;
    // Both goodbye outlets now report a failure, which may change the logged outcome but not the
    // answer.
    rig.goodbye.kind = core::goodbye::GoodbyeOutcome::Kind::Failed;
    // Always allowed, even when the goodbye failed.
    EXPECT_EQ(system_events_proc(rig.out, pse::kWmQueryEndSession, 0, 0), 1);
    EXPECT_TRUE(windows_session_ending());
    auto asked = logs->find(kTarget, "Windows: the session is about to end (WM_QUERYENDSESSION)");
    // An assert, because the lines below index the first record.
    ASSERT_EQ(asked.size(), 1u);
    // An lparam of 0 carries no flag, so the text is the one left after all the flag tests.
    EXPECT_EQ(asked[0].field_text("what"), "a shutdown or a restart");
    EXPECT_EQ(asked[0].field_text("flags"), "EndFlags { critical: false, logoff: false, close_app: false }");
    EXPECT_EQ(logs->find(kTarget, "system events: goodbye done, the live sessions carry on (a shutdown asked about may "
                                  "be cancelled; a sleep is no exit); answering Windows")[0]
                  .field_text("outcome"),
              "failed");
    // Cancelled: the watch first, then the run state, then the mark and the hold.
    EXPECT_EQ(system_events_proc(rig.out, pse::kWmEndSession, 0, 0), 0);
    EXPECT_FALSE(windows_session_ending());
    // Two calls from the query and three from the cancel, in the order they were made.
    EXPECT_EQ(rig.calls, (Calls{"record_exit WM_QUERYENDSESSION", "goodbye shutdown",
                                "resume_watch WM_ENDSESSION FALSE: the end was cancelled",
                                "take_back WM_ENDSESSION FALSE: the end was cancelled",
                                "lift Windows cancelled the end of the session"}));
    // Cleared so that the next list holds only the second end.
    rig.calls.clear();
    // A wparam of 1 is a real end, here without a query before it, so the mark must be set by this
    // message alone. The critical flag changes the logged text and not the steps.
    EXPECT_EQ(system_events_proc(rig.out, pse::kWmEndSession, 1, pse::kEndSessionCritical), 0);
    EXPECT_TRUE(windows_session_ending());
    EXPECT_EQ(rig.calls, (Calls{"record_exit WM_ENDSESSION", "end_sessions_for_exit"}));
}

// The rows that combine two flags check the rank: closing apps beats a log off, and a log off
// beats critical. Swapping the tests in `end_what` would fail here.
TEST(SystemEventsProcedure, WhatTheEndIs) {
    const std::pair<std::int64_t, const char*> rows[] = {
        {0, "a shutdown or a restart"},
        {pse::kEndSessionLogoff | pse::kEndSessionCloseApp, "an installer or the Restart Manager closing apps"},
        {pse::kEndSessionLogoff | pse::kEndSessionCritical, "a log off"},
        {pse::kEndSessionCritical, "a forced shutdown (critical: Windows does not wait for answers)"},
    };
    // Prints the lparam on a mismatch, which tells the rows apart.
    for (const auto& [lparam, what] : rows) EXPECT_EQ(end_what(lparam), what) << lparam;
    EXPECT_EQ(end_flags_text(pse::kEndSessionLogoff | pse::kEndSessionCloseApp),
              "EndFlags { critical: false, logoff: true, close_app: true }");
}

// The procedure's own half must not depend on the agent: the exit is recorded and the end allowed,
// with one warning for the half left out.
TEST(SystemEventsProcedure, WithoutAnAgentTheRunStateIsStillRecorded) {
    log::ScopedCapture logs;
    OutletsRig rig;
    rig.with_agent = false;
    EXPECT_EQ(system_events_proc(rig.out, pse::kWmQueryEndSession, 0, 0), 1);
    // The mark is set only inside the agent's half, so it stays down here.
    EXPECT_FALSE(windows_session_ending());
    EXPECT_EQ(rig.calls, (Calls{"record_exit WM_QUERYENDSESSION"}));
    EXPECT_EQ(logs->count("system events: no agent to tell"), 1u);
}

// One sleep followed by both resume messages. Each resume sends its notice and lifts the goodbye,
// hence one goodbye, two lifts and two notices.
TEST(SystemEventsProcedure, SleepAndTwoResumes) {
    log::ScopedCapture logs;
    OutletsRig rig;
    EXPECT_EQ(system_events_proc(rig.out, pse::kWmPowerBroadcast, pse::kPbtApmSuspend, 0), 1);
    // A sleep is no end of the session, so the mark must not move.
    EXPECT_FALSE(windows_session_ending());
    EXPECT_EQ(system_events_proc(rig.out, pse::kWmPowerBroadcast, pse::kPbtApmResumeAutomatic, 0), 1);
    EXPECT_EQ(system_events_proc(rig.out, pse::kWmPowerBroadcast, pse::kPbtApmResumeSuspend, 0), 1);
    EXPECT_EQ(rig.calls, (Calls{"goodbye sleep", "lift the system resumed from sleep", "lift the system resumed from sleep"}));
    EXPECT_EQ(rig.resumes_told(), 2u);
    EXPECT_EQ(logs->count("Windows: the system resumed (PBT_APMRESUMESUSPEND: someone is at the PC)"), 1u);
    // Any other power event goes to the default procedure.
    EXPECT_EQ(system_events_proc(rig.out, pse::kWmPowerBroadcast, pse::kPbtPowerSettingChange, 0, 77), 77);
    // A message outside the switch also gives back the fallback, here 5.
    EXPECT_EQ(system_events_proc(rig.out, 0x0001, 0, 0, 5), 5);
    // Still the three calls from before: neither passed-over message reached an outlet that notes
    // its calls.
    EXPECT_EQ(rig.calls.size(), 3u);
}

// Runs the thread's body directly on the test's thread. The scripted source's `run` returns by
// itself, so there is nothing to quit or join.
TEST(SystemEventsListener, SetUpStepsThatFail) {
    struct Row {
        const char* name;
        std::vector<pse::SetupStep> steps;
        const char* warning;
        // Whether the body should get past the set-up to `run`.
        bool listens;
    };
    // In the first row a required step succeeds and the next one fails, which ends the body. In
    // the second the failed step is not required, so listening starts after the warning.
    const Row rows[] = {
        {"a window that cannot be made",
         {{"GetModuleHandleW", true, std::nullopt}, {"CreateWindowExW", true, "Access is denied."}},
         "system events: CreateWindowExW failed (Access is denied.); not listening", false},
        {"no suspend notification",
         {{"RegisterSuspendResumeNotification", false, "The parameter is incorrect."}},
         "system events: RegisterSuspendResumeNotification failed (The parameter is incorrect.); the sleep broadcast "
         "is still heard on ordinary sleep",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh capture and rig for each row, so the counts of one cannot include an earlier
        // row's lines.
        log::ScopedCapture logs;
        OutletsRig rig;
        // Shared with the source, so the results of its run can be read here afterwards.
        auto script = std::make_shared<pse::SimScript>();
        script->steps = row.steps;
        script->messages = {{pse::kWmPowerBroadcast, pse::kPbtApmSuspend, 0}};
        auto source = pse::open_sim_source(script);
        system_events_thread(*source, rig.out);
        EXPECT_EQ(logs->count(row.warning), 1u);
        // One message is scripted, so listening leaves one result; a body that returned during
        // set-up leaves none.
        EXPECT_EQ(script->results.size(), row.listens ? 1u : 0u);
        EXPECT_EQ(logs->count("system events: WM_QUIT; the listening thread ends"), row.listens ? 1u : 0u);
    }
    // Every step done: the registration is said, then the listening.
    log::ScopedCapture logs;
    // An untouched script: the registration line below shows that its steps include that one, done
    // without an error.
    OutletsRig rig;
    auto source = pse::open_sim_source(std::make_shared<pse::SimScript>());
    system_events_thread(*source, rig.out);
    EXPECT_EQ(logs->count("system events: registered for suspend and resume notifications"), 1u);
    EXPECT_EQ(logs->count("system events: listening for the end of the Windows session, sleep and resume (the goodbye to "
                          "the backend)"),
              1u);
}

}  // namespace
}  // namespace halvern::app::system_events
