// The hand-over waits over scripted processes: the branches this system
// never takes by itself (an end refused or without effect, a creation time
// that cannot be read, an open or a wait that fails), on a manual clock.

#include <gtest/gtest.h>

#include "app/src/updater/launch/command_line.hpp"
#include "base/log/capture_sink.hpp"
#include "base/time.hpp"
#include "platform/process.hpp"

namespace halvern::app::updater {
namespace {

using namespace std::chrono_literals;
using platform::ScriptedProcess;

// Has to differ from this process's scripted id, 100, or the wait would stop at ThisProcess.
constexpr std::uint32_t kOld = 7;

// The older copy of this exe (created before this process, pid 100, at 50)
// that relaunched this one, stuck until ended.
ScriptedProcess stuck_older_copy() {
    ScriptedProcess p;
    // Lower than the 50 this process was created at, which is what makes it older. The other
    // fields keep their defaults: it opens, runs this exe and does not exit by itself.
    p.created = 40u;
    return p;
}

// Asks the same function as the wait does, so the expected message fits wherever the test program
// lies.
std::string own_exe_text() {
    auto own = platform::this_program_path();
    return own ? own->string() : std::string();
}

// Each row starts from the stuck older copy and changes one circumstance, so the outcome, the time
// taken and the number of kills can be put down to that change.
TEST(ScriptedLaunchWaits, TheRelaunchWaitOverWhatThisSystemNeverDoes) {
    struct Row {
        const char* name;
        // A plain function pointer, so the shapes have to be lambdas without captures; all they
        // may change comes in as arguments.
        void (*shape)(ScriptedProcess&, platform::SimProcessControl&);
        RelaunchOutcome outcome;
        base::Duration elapsed;
        // Counts attempts and not successes: a refused end is still 1.
        int kills;
    };
    // The times add up from the default limits, 30 s for the wait and 10 s for the end. A copy
    // that outlives both takes 40 s; a failed open or wait returns at 0 s. An end is tried only
    // after the full 30 s and only when age and image are both known to fit.
    const Row rows[] = {
        {"a stuck older copy is ended", [](ScriptedProcess&, platform::SimProcessControl&) {}, Ended{}, 30s, 1},
        {"the end is refused and it stays",
         [](ScriptedProcess& p, platform::SimProcessControl&) { p.kill_refused = "Access is denied."; },
         NotEnded{"process 7 still running 10 s after it was ended", TimedOut{}}, 40s, 1},
        {"the end is refused but it goes by itself in the end's wait",
         [](ScriptedProcess& p, platform::SimProcessControl&) {
             p.kill_refused = "Access is denied.";
             // Five seconds into the end's wait, 30 + 5 = 35. The refusal does not matter once the
             // process is gone, so the outcome is Ended.
             p.exits_after = 35s;
         },
         Ended{}, 35s, 1},
        {"ended, and still there 10 s later",
         [](ScriptedProcess& p, platform::SimProcessControl&) { p.outlives_its_end = true; },
         NotEnded{"process 7 still running 10 s after it was ended", TimedOut{}}, 40s, 1},
        {"its creation time cannot be read: waited for, never ended",
         [](ScriptedProcess& p, platform::SimProcessControl&) {
             // An unknown age does not cut the wait short; it only rules out the kill. The row
             // after this one shows that the process may still go in time and then counts as an
             // ordinary Waited.
             p.created = std::unexpected(std::string("its creation time not read: Access is denied."));
         },
         NotEnded{"its creation time is unknown (process 7: its creation time not read: Access is denied.)", TimedOut{}},
         30s, 0},
        {"its creation time cannot be read but it goes",
         [](ScriptedProcess& p, platform::SimProcessControl&) {
             p.created = std::unexpected(std::string("its creation time not read: Access is denied."));
             p.exits_after = 12s;
         },
         Waited{Exited{12000ms}}, 12s, 0},
        {"this process's own creation time cannot be read",
         [](ScriptedProcess&, platform::SimProcessControl& c) {
             // Without this process's own age nothing can be called older, so the effect is the
             // same as for an unknown age of the other process.
             c.created = std::unexpected(std::string("its creation time not read: no such file"));
         },
         NotEnded{"this process's creation time is unknown (this process: its creation time not read: no such file)",
                  TimedOut{}},
         30s, 0},
        {"created after this process: neither waited for nor ended",
         [](ScriptedProcess& p, platform::SimProcessControl&) { p.created = 50u; }, CreatedLater{}, 0s, 0},
        {"it cannot be opened",
         [](ScriptedProcess& p, platform::SimProcessControl&) { p.open_error = "Access is denied."; },
         NotEnded{"it could not be opened", Failed{"open process 7: Access is denied."}}, 0s, 0},
        {"the wait fails",
         [](ScriptedProcess& p, platform::SimProcessControl&) { p.wait_error = "The handle is invalid."; },
         NotEnded{"it could not be waited for", Failed{"wait for process 7: The handle is invalid."}}, 0s, 0},
        {"its image cannot be read",
         [](ScriptedProcess& p, platform::SimProcessControl&) {
             p.image = std::unexpected(std::string("process 7: its image not read: Access is denied."));
         },
         NotEnded{"process 7: its image not read: Access is denied.", TimedOut{}}, 30s, 0},
        {"it runs another program",
         [](ScriptedProcess& p, platform::SimProcessControl&) {
             p.image = std::string("/usr/bin/sleep");
             // This flag decides the outcome; the path set above it only supplies the text of the
             // reason.
             p.runs_own_image = false;
         },
         NotEnded{"it runs /usr/bin/sleep, not " + own_exe_text(), TimedOut{}}, 30s, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        base::ManualClock clock;
        // Shares the clock with the wait, so 30 s pass on the manual clock and none in real time.
        platform::SimProcessControl processes(clock);
        ScriptedProcess p = stuck_older_copy();
        // The shape has to run before the process is scripted, and it may also change the control,
        // which is why it gets both.
        row.shape(p, processes);
        processes.script(kOld, p);
        const base::Instant began = clock.now();
        LaunchRecord r;
        r.relaunched_from = kOld;
        run_launch_waits(r, LaunchLimits{}, LaunchWorld{processes, clock});
        // Asserted because the next lines dereference the result.
        ASSERT_TRUE(r.relaunch_wait);
        EXPECT_TRUE(r.relaunch_wait->outcome == row.outcome);
        if (const auto* n = std::get_if<NotEnded>(&r.relaunch_wait->outcome)) {
            // Compared once more by itself, so that a mismatch prints both texts instead of just a
            // false.
            EXPECT_EQ(n->reason, std::get<NotEnded>(row.outcome).reason);
        }
        EXPECT_EQ(clock.now() - began, row.elapsed);
        EXPECT_EQ(processes.kills, row.kills);
    }
}

TEST(ScriptedLaunchWaits, ARefusedEndIsLoggedAndTheStartSaysThePredecessorMayStillRun) {
    base::ManualClock clock;
    platform::SimProcessControl processes(clock);
    ScriptedProcess p = stuck_older_copy();
    p.kill_refused = "Access is denied.";
    processes.script(kOld, p);
    LaunchRecord r;
    r.relaunched_from = kOld;
    // Starts before the waits, unlike in a test of the report alone, because the refused kill is
    // logged while the wait runs.
    log::ScopedCapture logs;
    run_launch_waits(r, LaunchLimits{}, LaunchWorld{processes, clock});
    report_launch(r);
    auto records = logs->records();
    ASSERT_FALSE(records.empty());
    // The refusal comes first, as it is written during the wait. The report then speaks only of
    // the process still running, so this record is the one that tells why.
    EXPECT_EQ(records.front().message, "TerminateProcess: Access is denied.");
    EXPECT_EQ(records.front().field_text("pid"), "7");
    // The last record, since the relaunch result is followed only by a rollback line and this
    // start has none.
    EXPECT_EQ(records.back().message,
              "relaunched by the previous process, which may still be running and was not ended (process 7 still "
              "running 10 s after it was ended): the single-instance lock may hand this launch to it");
}

// The update wait has no age or image checks, so open, wait and time are all there is to vary.
TEST(ScriptedLaunchWaits, TheUpdateWaitTellsAFailedOpenOrWaitAndTimesItsEnd) {
    struct Row {
        const char* name;
        ScriptedProcess process;
        WaitOutcome outcome;
        base::Duration elapsed;
    };
    ScriptedProcess unopened;
    unopened.open_error = "Access is denied.";
    ScriptedProcess unwaited;
    unwaited.wait_error = "The handle is invalid.";
    ScriptedProcess going;
    // An uneven time, so the outcome shows that real milliseconds are measured and not rounded to
    // seconds.
    going.exits_after = 2001ms;
    const Row rows[] = {
        {"it cannot be opened", unopened, Failed{"open process 7: Access is denied."}, 0s},
        {"the wait fails", unwaited, Failed{"wait for process 7: The handle is invalid."}, 0s},
        {"it goes after two seconds", going, Exited{2001ms}, 2001ms},
        {"it outlives the wait and is left", ScriptedProcess{}, TimedOut{}, 30s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        base::ManualClock clock;
        platform::SimProcessControl processes(clock);
        processes.script(kOld, row.process);
        const base::Instant began = clock.now();
        LaunchRecord r;
        r.mode = AfterUpdateLaunch{kOld};
        run_launch_waits(r, LaunchLimits{}, LaunchWorld{processes, clock});
        ASSERT_TRUE(r.update_wait);
        // Comparing the texts covers the waited milliseconds and the failure message, and prints
        // them if they differ.
        EXPECT_EQ(wait_outcome_text(r.update_wait->outcome), wait_outcome_text(row.outcome));
        EXPECT_EQ(clock.now() - began, row.elapsed);
        // Holds for the row that times out as well: the replaced version is left running.
        EXPECT_EQ(processes.kills, 0);
    }
}

}  // namespace
}  // namespace halvern::app::updater
