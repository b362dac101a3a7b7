#include "app/src/diagnostics/auto/task.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app/src/diagnostics/auto/limits_record.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "platform/files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

namespace rt = base::rt;
using Event = core::agent::OrchestratorEvent;

// The task on the manual runtime, its world scripted: packing gives a
// small zip, the send step answers at once with what the test chose.
struct TaskWorld : ::testing::Test {
    log::ScopedCapture logs;
    platform::TempDir dir;
    rt::ManualRuntime runtime;
    rt::Broadcast<Event> agent{64};
    std::shared_ptr<AutoReportsEnv> env = std::make_shared<AutoReportsEnv>();
    std::vector<AutoUploadJob> sent;
    std::vector<PackJob> packed;
    upload::UploadOutcome answer = upload::outcome::Sent{upload::DiagnosticsReceipt{"r-9", 10}};

    TaskWorld() {
        env->clock = &runtime.clock();
        env->pool = &runtime.blocking();
        env->timers = &runtime.timers();
        env->files = &platform::real_files();
        env->record_path = [this]() -> base::Result<std::filesystem::path> { return dir.path() / "diag_auto.json"; };
        env->log_generation = [] { return std::uint64_t{0}; };
        env->log_on = [] { return true; };
        env->start_note = StartNote{StartMark{"end of the last line\n", 4096}, std::nullopt};
        env->pack = [this](const PackJob& job) -> std::expected<upload::PreparedUpload, std::string> {
            packed.push_back(job);
            upload::PreparedUpload up;
            up.body = std::make_shared<const std::string>(1000, 'z');
            up.meta = "{}";
            return up;
        };
        env->send = [this](AutoUploadJob job, OutcomeGuard guard) {
            sent.push_back(std::move(job));
            guard.deliver(answer);
        };
    }

    void start(std::optional<LastExit> exit) {
        auto [tx, rx] = rt::channel<StallNote>(kStallNotes);
        notes_tx.emplace(std::move(tx));
        (void)runtime.spawn("auto", run_auto_reports(env, exit, false, agent.subscribe(), std::move(rx)));
    }

    // Runs the task until `done` holds: blocking steps finish on their
    // own threads, so the runtime is turned until their results are in.
    template <class F>
    bool until(F done) {
        for (int i = 0; i < 200'000 && !done(); ++i) {
            if (runtime.run_until_idle() == 0) std::this_thread::yield();
        }
        return done();
    }

    std::string on_disk() { return platform::real_files().read(dir.path() / "diag_auto.json").value_or(""); }

    std::optional<rt::Sender<StallNote>> notes_tx;
};

TEST_F(TaskWorld, ACrashOfThePreviousRunIsPackedAtOnceAndSentOnceConnected) {
    start(LastExit{core::run_state::ExitKind::Panic, 1'699'999'000'000});
    ASSERT_TRUE(until([&] { return packed.size() == 1; }));
    EXPECT_EQ(packed[0].start_mark->len, 4096u);
    EXPECT_EQ(packed[0].report.trigger.detail, "panic");
    ASSERT_TRUE(until([&] { return logs->count("diagnostics: auto: a report packed; it goes while connected to the server") == 1; }));
    EXPECT_TRUE(sent.empty());

    agent.send(Event{Event::SignalingConnected{}});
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

TEST_F(TaskWorld, AnUnreadableRecordKeepsTheReportsOffForTheRun) {
    std::filesystem::create_directory(dir.path() / "diag_auto.json");
    start(LastExit{core::run_state::ExitKind::Crash, 5});
    ASSERT_TRUE(until([&] {
        return logs->count("diagnostics: auto: automatic reports are off for this run (their limits cannot be kept); "
                           "nothing is sent") == 1;
    }));
    const auto off = logs->find(kAutoTarget, "diagnostics: auto: automatic reports are off for this run (their limits "
                                             "cannot be kept); nothing is sent");
    EXPECT_EQ(off[0].field_text("why"), "the limits' record: not a file");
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
