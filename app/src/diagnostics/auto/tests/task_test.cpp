/*
 * Runs the whole run_auto_reports task on a manual runtime, with its environment replaced by
 * scripted functions. Agent events and stall notes go in; pack jobs, upload jobs, log lines and
 * the record on disk show what came of them. The tests turn the runtime with until, because
 * blocking steps finish on other threads, and move the clock by hand when a timer has to fire.
 * Closing the agent broadcast ends the task, and each test waits for the line that says so before
 * its World is destroyed.
 */
#include "app/src/diagnostics/auto/task.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app/src/diagnostics/auto/limits_record.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/testing/suspending_clock.hpp"
#include "platform/files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

namespace rt = base::rt;
using Event = core::agent::OrchestratorEvent;

// The task on the manual runtime, its world scripted: packing gives a
// small zip, the send step answers at once with what the test chose.
struct World {
    log::ScopedCapture logs;
    platform::TempDir dir;
    rt::ManualRuntime runtime;
    // Wraps the runtime's clock, so it must be declared after the runtime. Advancing the runtime
    // is time awake, while suspend adds time asleep; the task can tell the two apart.
    base::testing::SuspendingClock machine{runtime.clock()};
    rt::Broadcast<Event> agent{64};
    std::shared_ptr<AutoReportsEnv> env = std::make_shared<AutoReportsEnv>();
    std::vector<AutoUploadJob> sent;
    std::vector<PackJob> packed;
    upload::UploadOutcome answer = upload::outcome::Sent{upload::DiagnosticsReceipt{"r-9", 10}};

    World() {
        env->clock = &machine;
        env->pool = &runtime.blocking();
        env->timers = &runtime.timers();
        env->files = &platform::real_files();
        env->record_path = [this]() -> base::Result<std::filesystem::path> { return dir.path() / "diag_auto.json"; };
        // Read through this at each call, so a test changes the generation of a running task by
        // setting the member.
        env->log_generation = [this] { return generation; };
        env->log_on = [] { return true; };
        // A report on the previous run's crash is packed with this mark; one on a stall in the
        // current run is not.
        env->start_note = StartNote{StartMark{"end of the last line\n", 4096}, std::nullopt};
        // The body of 1000 bytes is far below the upload cap, so size never decides a test here.
        env->pack = [this](const PackJob& job) -> std::expected<upload::PreparedUpload, std::string> {
            packed.push_back(job);
            upload::PreparedUpload up;
            up.body = std::make_shared<const std::string>(1000, 'z');
            up.meta = "{}";
            return up;
        };
        // The outcome is on the channel before this returns, so the task finds its answer waiting.
        // The empty StopRequest fits, since nothing is left to stop.
        env->send = [this](AutoUploadJob job, OutcomeGuard guard) {
            sent.push_back(std::move(job));
            guard.deliver(answer);
            return rt::StopRequest{};
        };
    }

    // The subscription is made here and not inside the task, so events sent right after start are
    // not missed. The sender is kept in notes_tx because dropping it would close the stall channel
    // under the running task.
    void start(std::optional<LastExit> exit) {
        auto [tx, rx] = rt::channel<StallNote>(kStallNotes);
        notes_tx.emplace(std::move(tx));
        (void)runtime.spawn("auto", run_auto_reports(env, exit, false, agent.subscribe(), std::move(rx)));
    }

    // Runs the task until `done` holds: blocking steps finish on their
    // own threads, so the runtime is turned until their results are in.
    template <class F>
    bool until(F done) {
        // Bounded, so a condition that never holds fails the test instead of hanging it. It does
        // not move the clock: a step that waits for a timer needs runtime.advance first. When no
        // task had anything to do, the yield gives the blocking threads a chance to finish.
        for (int i = 0; i < 200'000 && !done(); ++i) {
            if (runtime.run_until_idle() == 0) std::this_thread::yield();
        }
        return done();
    }

    // A file that is not written yet reads as empty text, so a condition can poll it from the
    // start.
    std::string on_disk() { return platform::real_files().read(dir.path() / "diag_auto.json").value_or(""); }

    std::optional<rt::Sender<StallNote>> notes_tx;
    std::uint64_t generation = 0;
};

// World is a separate base so that the sleep cases can build a fresh one for each row.
struct TaskWorld : ::testing::Test, World {};

// A send step whose server never answers: it waits until stopped.
rt::Awaitable<void> never_answered(OutcomeGuard guard, rt::ManualTimers& timers) {
    // No test moves the clock by a day, so the delivery below is not reached. The guard lives in
    // this coroutine's frame, and stopping the task destroys it, which sends the fallback outcome.
    co_await rt::sleep_for(std::chrono::hours(24), timers);
    guard.deliver(upload::outcome::Sent{upload::DiagnosticsReceipt{"late", 1}});
}

TEST_F(TaskWorld, ACrashOfThePreviousRunIsPackedAtOnceAndSentOnceConnected) {
    start(LastExit{core::run_state::ExitKind::Panic, 1'699'999'000'000});
    // The clock has not moved, so a crash of the previous run is packed without the wait that a
    // stall gets.
    ASSERT_TRUE(until([&] { return packed.size() == 1; }));
    EXPECT_EQ(packed[0].start_mark->len, 4096u);
    EXPECT_EQ(packed[0].report.trigger.detail, "panic");
    ASSERT_TRUE(until([&] { return logs->count("diagnostics: auto: a report packed; it goes while connected to the server") == 1; }));
    EXPECT_TRUE(sent.empty());

    agent.send(Event{Event::SignalingConnected{}});
    // The mark on disk is the last step of the path, after the send and its outcome, so once it is
    // there the job list and the record can be checked together.
    ASSERT_TRUE(until([&] { return on_disk().find("\"trigger\":\"crash\"") != std::string::npos; }));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].attempt, 1u);
    const auto record = decode_limits_record(on_disk());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->attempts.size(), 1u);
    EXPECT_EQ(record->sent.size(), 1u);

    agent.close();
    ASSERT_TRUE(until([&] { return logs->count("diagnostics: auto: the agent's events ended; no more reports") == 1; }));
}

TEST_F(TaskWorld, TheLogTurnedOffStopsTheUploadOnItsWayAndItsGuardStillAnswersOnce) {
    std::vector<rt::JoinHandle<void>> uploads;
    // The replacement holds a reference to the local uploads, so the task must have ended before
    // this test returns; the wait on its last line sees to that.
    env->send = [this, &uploads](AutoUploadJob job, OutcomeGuard guard) {
        sent.push_back(std::move(job));
        auto task = rt::spawn_stoppable(runtime.executor(), "upload", never_answered(std::move(guard), runtime.timers()));
        uploads.push_back(std::move(task.handle));
        return task.stop;
    };
    start(LastExit{core::run_state::ExitKind::Panic, 1'699'999'000'000});
    // Sent while packing may still be under way: the task remembers being connected and sends once
    // the report is packed.
    agent.send(Event{Event::SignalingConnected{}});
    ASSERT_TRUE(until([&] { return sent.size() == 1; }));
    // Lets the upload reach its sleep. The failed join then proves that it is still running when
    // the log is turned off.
    runtime.run_until_idle();
    ASSERT_FALSE(uploads[0].try_join());

    // Changing the number wakes nothing by itself. The event after it gives the task a turn, in
    // which it sees the new generation, drops its reports and stops the upload.
    generation = 1;
    agent.send(Event{Event::SignalingConnected{}});
    ASSERT_TRUE(until([&] {
        return logs->count("diagnostics: auto: an upload's outcome for a report no longer kept") == 1;
    }));
    const auto stopped = logs->find(kAutoTarget, "diagnostics: auto: the log was turned off; the upload on its way is stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].field_text("id"), std::to_string(sent[0].id));
    EXPECT_EQ(logs->count("diagnostics: auto: no task for the upload on its way to stop"), 0u);
    EXPECT_EQ(logs->count("diagnostics: auto: the upload's task ended without an outcome (a panic, or dropped); taken "
                          "as no answer"),
              1u);
    // The outer optional says that the task has finished, the inner result that it ended with an
    // error; the stopped code tells a requested stop from a throw.
    auto end = uploads[0].try_join();
    ASSERT_TRUE(end);
    ASSERT_FALSE(*end);
    EXPECT_EQ(end->error().code(), rt::Errc::stopped);
    agent.close();
    ASSERT_TRUE(until([&] { return logs->count("diagnostics: auto: the agent's events ended; no more reports") == 1; }));
}

// The machine sleeping inside an outage or a session: what is judged on
// its awake time, and whether a report opens.
struct SleepCase {
    const char* name;
    std::function<void(World&)> run;  // ends with the event that is judged
    const char* judged;  // the judgement's line
    const char* field;   // and one of its fields,
    const char* value;   // as it reads
    bool opens;
};

// Turns the runtime before the caller moves the clock, so that the task takes the event at the
// time it was sent. Without it the advance or sleep that follows could come before the event is
// seen.
void send_and_settle(World& w, Event e) {
    w.agent.send(std::move(e));
    w.runtime.run_until_idle();
}

const char* const kOutageJudged = "diagnostics: auto: connected to the server; the outage judged on its awake time";
const char* const kSleptSession =
    "diagnostics: auto: a session's link failed after the PC slept during it; the server ended it at the sleep, so "
    "no report";
const char* const kFailedSession =
    "diagnostics: auto: a session failed, and no sleep explains it (none in it, or not a link failure); a failure "
    "on this side";

// The last event is left unsettled, as the caller waits for its judgement. The disconnect before
// it is settled, so the awake and sleeping time both fall inside the outage.
void outage(World& w, std::chrono::milliseconds awake, std::chrono::milliseconds asleep) {
    send_and_settle(w, Event{Event::SignalingConnected{}});
    send_and_settle(w, Event{Event::SignalingDisconnected{}});
    w.runtime.advance(awake);
    w.machine.suspend(asleep);
    w.agent.send(Event{Event::SignalingConnected{}});
}

void session(World& w, std::chrono::milliseconds asleep, const char* reason) {
    send_and_settle(w, Event{Event::SessionStarted{"s1", 7}});
    w.runtime.advance(std::chrono::seconds(1));
    w.machine.suspend(asleep);
    w.agent.send(Event{Event::SessionEnded{"s1", reason}});
}

TEST(AutoReportsTask, SleepIsLeftOutOfWhatIsJudgedOnAwakeTime) {
    using std::chrono::milliseconds;
    // In the first row 20'000 ms awake and 880'000 asleep make 900'000 in all, and 20 s awake is
    // too short for a report. In the second the hour asleep is left out and the minute awake is
    // long enough. For a session 2'000 ms asleep explains a link failure and 1'999 does not, while
    // an encoder error opens a report however long the sleep was.
    const std::vector<SleepCase> cases = {
        {"an outage of 15 min, 880 s of it asleep", [](World& w) { outage(w, milliseconds(20'000), milliseconds(880'000)); },
         kOutageJudged, "outage", "Slept { ms: 900000, slept_ms: 880000 }", false},
        {"an outage awake for a minute and asleep for an hour",
         [](World& w) { outage(w, milliseconds(60'000), milliseconds(3'600'000)); }, kOutageJudged, "outage",
         "Long { ms: 60000 }", true},
        {"a session's ICE timing out after 2 s asleep", [](World& w) { session(w, milliseconds(2'000), "ice_timeout"); },
         kSleptSession, "slept_ms", "2000", false},
        {"a session's ICE timing out after 1.999 s asleep",
         [](World& w) { session(w, milliseconds(1'999), "ice_timeout"); }, kFailedSession, "slept_ms", "1999", true},
        {"an encoder failing after a night asleep",
         [](World& w) { session(w, milliseconds(28'800'000), "encoder_error"); }, kFailedSession, "slept", "true",
         true},
    };
    for (const SleepCase& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.start(std::nullopt);
        // The task must be past its start, with the record read, before events are sent and the
        // clock is moved.
        ASSERT_TRUE(w.until([&] { return w.logs->count("diagnostics: auto: automatic reports on") == 1; }));
        c.run(w);
        // The outage's first connect is judged too: the last line is this one.
        ASSERT_TRUE(w.until([&] {
            const auto judged = w.logs->find(kAutoTarget, c.judged);
            return !judged.empty() && judged.back().field_text(c.field) == c.value;
        }));
        // The line of the judgement may come before the line of an opened report, so a count of 0
        // means something only once the task is idle.
        w.runtime.run_until_idle();
        EXPECT_EQ(w.logs->count("diagnostics: auto: a report opened; packed once the lines after the event are in"),
                  c.opens ? 1u : 0u);
        w.agent.close();
        ASSERT_TRUE(w.until([&] { return w.logs->count("diagnostics: auto: the agent's events ended; no more reports") == 1; }));
    }
}

TEST_F(TaskWorld, AnUnreadableRecordKeepsTheReportsOffForTheRun) {
    // A directory in the record's place makes the read fail. That differs from no file at all,
    // with which the other tests start and have reports on.
    std::filesystem::create_directory(dir.path() / "diag_auto.json");
    start(LastExit{core::run_state::ExitKind::Crash, 5});
    ASSERT_TRUE(until([&] {
        return logs->count("diagnostics: auto: automatic reports are off for this run (their limits cannot be kept); "
                           "nothing is sent") == 1;
    }));
    const auto off = logs->find(kAutoTarget, "diagnostics: auto: automatic reports are off for this run (their limits "
                                             "cannot be kept); nothing is sent");
    EXPECT_EQ(off[0].field_text("why"), "the limits' record: not a file");
    // The crash given to start and this connection would normally lead to a pack and a send. The
    // task still runs until the events end, but does neither.
    agent.send(Event{Event::SignalingConnected{}});
    agent.close();
    ASSERT_TRUE(until([&] { return logs->count("diagnostics: auto: the agent's events ended; no more reports") == 1; }));
    EXPECT_TRUE(packed.empty());
    EXPECT_TRUE(sent.empty());
}

TEST_F(TaskWorld, AStallOpensAReportThatWaitsForTheLinesAfterIt) {
    start(std::nullopt);
    ASSERT_TRUE(until([&] { return logs->count("diagnostics: auto: automatic reports on") == 1; }));
    ASSERT_TRUE(notes_tx->try_send(StallNote{"main_thread", 1'700'000'000'000}));
    ASSERT_TRUE(until([&] {
        return logs->count("diagnostics: auto: a report opened; packed once the lines after the event are in") == 1;
    }));
    // With the clock standing still the opened report must stay unpacked however often the runtime
    // is turned. The 30 s below are enough for its wait to end.
    runtime.run_until_idle();
    EXPECT_TRUE(packed.empty());
    runtime.advance(std::chrono::seconds(30));
    ASSERT_TRUE(until([&] { return packed.size() == 1; }));
    EXPECT_EQ(packed[0].report.trigger.detail, "side=main_thread");
    EXPECT_FALSE(packed[0].start_mark);
    agent.close();
    ASSERT_TRUE(until([&] { return logs->count("diagnostics: auto: the agent's events ended; no more reports") == 1; }));
}

}  // namespace
}  // namespace halvern::app::diagnostics::auto_reports
