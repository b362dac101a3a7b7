#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/runtime/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "core/state/records/tests/run_state_fixture.hpp"

namespace halvern::core::run_state::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(RunStateTest, NothingIsWrittenBeforeTheClaim) {
    auto state = open();
    mark_alive(*state, kNow);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(cap_->count("run state: not claimed by this process; nothing written"), 1u);
}

TEST_F(RunStateTest, TheClaimWritesTheFreshRecordAndStartsTheThreadOnce) {
    auto state = open_and_claim();
    EXPECT_EQ(file_text(), R"({"v":1,"boot_id":")" + state->boot_id +
                               R"(","pid":4242,"version":"1.4.0","started_at":1700000000000,"alive_at":1700000000000})");
    EXPECT_EQ(state->boot_id.size(), 36u);
    EXPECT_EQ(state->boot_id[14], '4');
    EXPECT_EQ(slot_.get(), state.get());
    EXPECT_EQ(started_, std::vector<std::string>{"halvern-run-state"});
    EXPECT_NE(state->wake.get(), nullptr);
    EXPECT_EQ(cap_->count("process started: the previous process ended as last_exit (sent in agent_hello)"), 1u);

    claim_run_state(state, slot_);
    EXPECT_EQ(cap_->count("run state: claimed already"), 1u);
    EXPECT_EQ(started_.size(), 1u);

    auto other = open();
    claim_run_state(other, slot_);
    EXPECT_EQ(cap_->count("run state: another record was claimed in this process first; exits are recorded there"), 1u);
    EXPECT_EQ(slot_.get(), state.get());
}

TEST_F(RunStateTest, WithoutAThreadTheClaimIsFlushedOnce) {
    fail_start_ = true;
    auto state = open_and_claim();
    EXPECT_EQ(cap_->count("run state: no thread to keep it alive (Resource temporarily unavailable); a crash will be "
                          "dated by this process's start, and the claim's record is flushed here"),
              1u);
    EXPECT_EQ(state->wake.get(), nullptr);
    EXPECT_EQ(cap_->count("run state: flushed"), 1u);
}

TEST_F(RunStateTest, ExitPrecedence) {
    using K = ExitKind;
    struct Row {
        K recorded, asked, stands;
    } rows[] = {
        {K::AppExit, K::AppExit, K::AppExit},       {K::AppExit, K::Panic, K::Panic},
        {K::AppExit, K::UpdateExit, K::UpdateExit}, {K::AppExit, K::OsShutdown, K::OsShutdown},
        {K::AppExit, K::Crash, K::Crash},           {K::Panic, K::AppExit, K::Panic},
        {K::Panic, K::Panic, K::Panic},             {K::Panic, K::OsShutdown, K::Panic},
        {K::OsShutdown, K::AppExit, K::OsShutdown}, {K::OsShutdown, K::Panic, K::Panic},
        {K::OsShutdown, K::Crash, K::OsShutdown},   {K::UpdateExit, K::OsShutdown, K::UpdateExit},
        {K::Crash, K::UpdateExit, K::Crash},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fmt::format("{} then {}", exit_kind_text(r.recorded), exit_kind_text(r.asked)));
        RunStateSlot slot;
        auto state = open();
        claim_run_state(state, slot);
        record_exit(r.recorded, "first", slot, watch_);
        record_exit(r.asked, "second", slot, watch_);
        EXPECT_EQ(recorded_exit_kind(slot), r.stands);
        EXPECT_EQ(on_disk()->exit->kind, r.stands);
    }
    EXPECT_EQ(cap_->count("run state: an exit is recorded already and stands"), 8u);
    EXPECT_EQ(cap_->count("run state: the recorded exit is replaced by a more specific one"), 5u);
}

TEST_F(RunStateTest, WithNothingClaimedExitsAreOnlyLogged) {
    record_exit(ExitKind::AppExit, "exit", slot_, watch_);
    EXPECT_EQ(cap_->count("run state: none claimed; the exit is not recorded"), 1u);
    take_back_shutdown_exit("WM_ENDSESSION", slot_);
    EXPECT_EQ(cap_->count("run state: none claimed; nothing to take back"), 1u);
    EXPECT_EQ(recorded_exit_kind(slot_), std::nullopt);
}

TEST_F(RunStateTest, AnExitStillRunningTwoMinutesLaterDidNotHappen) {
    auto state = open_and_claim();
    record_exit(ExitKind::OsShutdown, "WM_QUERYENDSESSION", slot_, watch_);
    auto recorded = cap_->find("halvern_core::run_state", "run state: this process's exit recorded");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].field_text("claimed"), "true");
    clock_.advance(119'999ms);
    mark_alive(*state, static_cast<std::uint64_t>(clock_.wall_unix_ms()));
    EXPECT_TRUE(on_disk()->exit);
    clock_.advance(1ms);
    mark_alive(*state, static_cast<std::uint64_t>(clock_.wall_unix_ms()));
    auto warned = cap_->find("halvern_core::run_state",
                             "run state: an exit was recorded and the process is still running long after: it did not "
                             "happen (a shutdown cancelled without a word?); back to running");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("ago_ms"), "120000");
    EXPECT_EQ(warned[0].field_text("kind"), "os_shutdown");
    EXPECT_FALSE(on_disk()->exit);
    EXPECT_EQ(on_disk()->alive_at, static_cast<std::uint64_t>(kNow + 120'000));
}

TEST_F(RunStateTest, ACancelledShutdownIsTakenBack) {
    auto state = open_and_claim();
    record_exit(ExitKind::AppExit, "exit", slot_, watch_);
    take_back_shutdown_exit("WM_ENDSESSION", slot_);
    auto none = cap_->find("halvern_core::run_state", "run state: no shutdown recorded to take back");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].field_text("recorded"), "app_exit");
    EXPECT_EQ(recorded_exit_kind(slot_), ExitKind::AppExit);

    RunStateSlot slot;
    auto other = open();
    claim_run_state(other, slot);
    record_exit(ExitKind::OsShutdown, "WM_QUERYENDSESSION", slot, watch_);
    take_back_shutdown_exit("WM_ENDSESSION", slot);
    EXPECT_EQ(recorded_exit_kind(slot), std::nullopt);
    EXPECT_EQ(cap_->count("run state: the shutdown's exit taken back; running"), 1u);
    EXPECT_FALSE(read_record(file_text())->exit);
}

TEST_F(RunStateTest, FailedWritesAndFlushes) {
    auto state = open_and_claim();
    files_.fail_create("run_state.json", 2, "no space left");
    mark_alive(*state, kNow + 1);
    mark_alive(*state, kNow + 2);
    mark_alive(*state, kNow + 3);
    auto warned = cap_->containing("run state: not written (");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("what"), "alive");
    EXPECT_EQ(cap_->containing("run state: still not written: ").size(), 1u);
    EXPECT_EQ(cap_->count("run state: written again"), 1u);
    EXPECT_EQ(on_disk()->alive_at, static_cast<std::uint64_t>(kNow + 3));

    files_.fail_flush("run_state.json", 2, "I/O error");
    mark_alive(*state, kNow + 4);
    mark_alive(*state, kNow + 5);
    mark_alive(*state, kNow + 6);
    auto unflushed = cap_->containing("run state: the record was not flushed to the disk (");
    ASSERT_EQ(unflushed.size(), 1u);
    EXPECT_NE(unflushed[0].message.find("put in place all the same \u2014 a power cut"), std::string::npos);
    EXPECT_EQ(cap_->containing("run state: still not flushed: ").size(), 1u);
    EXPECT_EQ(cap_->count("run state: flushed to the disk again"), 1u);
    EXPECT_EQ(on_disk()->alive_at, static_cast<std::uint64_t>(kNow + 6));  // put in place unflushed meanwhile
}

TEST_F(RunStateTest, ASlowFlushIsWarnedWithTheWaitingThread) {
    auto state = open_and_claim();
    files_.on_flush("run_state.json", [this] { clock_.advance(500ms); });
    mark_alive(*state, kNow + 1);
    auto slow = cap_->find("halvern_core::run_state", "run state: the disk took long to flush the record; this thread waited");
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_EQ(slow[0].field_text("took_ms"), "500");
    EXPECT_EQ(slow[0].field_text("thread"), "main");
}

TEST_F(RunStateTest, OnAnAsyncWorkerTheFlushIsHandedToTheThread) {
    auto state = open_and_claim();
    std::thread worker([&] {
        base::rt::mark_runtime_worker();
        mark_alive(*state, kNow + 1);
        record_exit(ExitKind::AppExit, "exit", slot_, watch_);
    });
    worker.join();
    EXPECT_EQ(cap_->count("run state: flushed"), 0u);
    // The claim's write asks for no flush; the two on the worker were deferred.
    EXPECT_EQ(cap_->count("run state: put in place without a flush (the run state's thread flushes next)"), 3u);
    EXPECT_EQ(cap_->count("run state: the flush handed to its thread"), 1u);
    EXPECT_EQ(cap_->count("run state: a flush is asked for already"), 1u);
    EXPECT_EQ(on_disk()->exit->kind, ExitKind::AppExit);
}

TEST_F(RunStateTest, WithoutAThreadAWorkerFlushesItself) {
    fail_start_ = true;
    auto state = open_and_claim();
    std::thread worker([&] {
        base::rt::mark_runtime_worker();
        mark_alive(*state, kNow + 1);
    });
    worker.join();
    EXPECT_EQ(cap_->count("run state: written on an async worker with no run state thread to hand the flush to; "
                          "flushed here"),
              1u);
}

TEST_F(RunStateTest, TheThreadsPasses) {
    auto state = open_and_claim();
    run_state_pass(*state, [](base::Duration d) {
        EXPECT_EQ(d, 60s);
        return WakeWait::TimedOut;
    });
    run_state_pass(*state, [](base::Duration) { return WakeWait::Woken; });
    EXPECT_EQ(cap_->count("run state: woken to flush a write made elsewhere"), 1u);
    run_state_pass(*state, [](base::Duration) { return WakeWait::Closed; });
    run_state_pass(*state, [](base::Duration) { return WakeWait::Closed; });
    EXPECT_EQ(cap_->count("run state: no one can wake this thread; a mark a minute"), 2u);
    EXPECT_EQ(sleeps_, 2);
    EXPECT_EQ(cap_->count("run state: flushed"), 4u);  // a flushed alive mark every pass
}

TEST_F(RunStateTest, TheRealThreadMarksAliveAndFlushesForAWorker) {
    // The thread outlives the test: it gets nothing of the fixture's.
    RunStateOptions opts;
    auto state = open_run_state(dir_.path(), build(), opts);
    claim_run_state(state, slot_);
    auto wait_for = [&](const char* message, std::size_t n) {
        return base::testing::eventually([&] { return cap_->count(message) >= n; });
    };
    ASSERT_TRUE(wait_for("run state: alive", 1));
    std::thread worker([&] {
        base::rt::mark_runtime_worker();
        record_exit(ExitKind::UpdateExit, "exiting for the update's watchdog", slot_, watch_);
    });
    worker.join();
    ASSERT_TRUE(wait_for("run state: woken to flush a write made elsewhere", 1));
    ASSERT_TRUE(wait_for("run state: flushed", 2));
    EXPECT_EQ(on_disk()->exit->kind, ExitKind::UpdateExit);
}

TEST_F(RunStateTest, APanicWithTheLockFreeIsTheExit) {
    auto state = open_and_claim();
    record_exit(ExitKind::OsShutdown, "WM_QUERYENDSESSION", slot_, watch_);
    clock_.advance(90s);
    record_panic(*state, static_cast<std::uint64_t>(clock_.wall_unix_ms()), "08a06522a6d2af7a", "main");
    auto r = on_disk();
    EXPECT_EQ(r->exit->kind, ExitKind::Panic);
    EXPECT_EQ(r->panic, (PanicMark{"08a06522a6d2af7a", "main", 90}));
    EXPECT_EQ(cap_->count("run state: this process's exit recorded: panic (the next start reports it as agent_crashed)"),
              1u);
    EXPECT_EQ(sleeps_, 0);
}

TEST_F(RunStateTest, APanicWhileTheLockIsHeldIsWrittenWithoutIt) {
    auto state = open_and_claim();
    {
        std::lock_guard held(state->lock);  // the panicking thread holds it
        record_panic(*state, kNow + 5000, "c8d38cda45417ea9", "main");
    }
    EXPECT_EQ(sleeps_, 20);  // twenty tries, 10 ms apart
    auto r = on_disk();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit, (ExitMark{ExitKind::Panic, static_cast<std::uint64_t>(kNow + 5000)}));
    EXPECT_EQ(r->panic->uptime_s, 5u);
    EXPECT_EQ(r->boot_id, state->boot_id);
    EXPECT_EQ(r->version, "1.4.0");
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".panic.tmp"));
    EXPECT_FALSE(state->record.exit);  // memory is left alone
    EXPECT_EQ(cap_->count("run state: this process's exit recorded: panic, written without the record's lock (it "
                          "stayed held); later writes are dropped so as not to hide it"),
              1u);

    std::string before = file_text();
    mark_alive(*state, kNow + 9000);
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(cap_->count("run state: the panic's record is on disk, written without the lock; this write would hide "
                          "it, and is dropped"),
              1u);
}

TEST_F(RunStateTest, APanicDuringAnotherThreadsWriteIsWhatStays) {
    auto state = open_and_claim();
    bool once = false;
    // While the alive mark is flushed (its thread holding the lock), another
    // thread panics.
    files_.on_flush("run_state.json", [&] {
        if (std::exchange(once, true)) return;
        std::thread panicking([&] { record_panic(*state, kNow + 7000, "c8d38cda45417ea9", "main"); });
        panicking.join();
    });
    mark_alive(*state, kNow + 1);
    EXPECT_EQ(sleeps_, 20);
    EXPECT_EQ(cap_->count("run state: the panic's record was put in place during this write; this one is dropped"),
              1u);
    auto r = on_disk();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit, (ExitMark{ExitKind::Panic, static_cast<std::uint64_t>(kNow + 7000)}));
    EXPECT_EQ(r->alive_at, static_cast<std::uint64_t>(kNow + 7000));
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}

TEST_F(RunStateTest, PlaceHashes) {
    EXPECT_EQ(panic_place_hash("unknown", 0, 0), "c8d38cda45417ea9");
    EXPECT_EQ(panic_place_hash("src/main.rs", 3, 5), "08a06522a6d2af7a");  // the leading zero kept
}

TEST_F(RunStateTest, ThePanicHookRecordsOnlyTheMainThread) {
    auto state = open_and_claim();
    std::thread other([&] {
        base::set_current_thread_name("halvern-journal");
        record_panic_from_hook(base::PanicInfo{"halvern-journal", "boom"}, std::nullopt, slot_);
    });
    other.join();
    auto off = cap_->find("halvern_core::run_state",
                          "run state: a panic off the main thread; the process usually survives it, so it is not "
                          "recorded as the exit");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].field_text("thread"), "halvern-journal");
    EXPECT_FALSE(on_disk()->exit);

    record_panic_from_hook(base::PanicInfo{"", "boom"}, PanicPlace{"src/main.rs", 3, 5}, slot_);
    EXPECT_EQ(on_disk()->panic, (PanicMark{"08a06522a6d2af7a", "main", 0}));

    RunStateSlot empty;
    record_panic_from_hook(base::PanicInfo{"main", "boom"}, std::nullopt, empty);
    EXPECT_EQ(cap_->count("run state: none claimed; the panic is not recorded"), 1u);
}

TEST_F(RunStateTest, TheOrchestratorsEnd) {
    struct Row {
        std::optional<std::string> thread;
        std::string recorded;
    } rows[] = {{"halvern-orchestrator", "halvern-orchestrator"},
                {std::string(33, 'a'), "other"},
                {"tokio worker", "other"},
                {std::nullopt, "unnamed"}};
    for (const auto& r : rows) {
        RunStateSlot slot;
        auto state = open();
        claim_run_state(state, slot);
        record_orchestrator_end(OrchestratorEnd{OrchestratorEnd::Panicked{std::nullopt, r.thread}}, slot, watch_);
        EXPECT_EQ(on_disk()->panic, (PanicMark{"c8d38cda45417ea9", r.recorded, 0}));
    }
    RunStateSlot slot;
    auto state = open();
    claim_run_state(state, slot);
    record_orchestrator_end(OrchestratorEnd{OrchestratorEnd::Failed{"signaling: refused"}}, slot, watch_);
    EXPECT_EQ(on_disk()->exit->kind, ExitKind::Crash);
    EXPECT_EQ(orchestrator_end_label(OrchestratorEnd{}), "returned");
    EXPECT_EQ(orchestrator_end_label(OrchestratorEnd{OrchestratorEnd::Cancelled{}}), "cancelled");
    auto crash = cap_->find("halvern_core::run_state", "run state: this process's exit recorded");
    EXPECT_EQ(crash.back().field_text("why"), "the orchestrator stopped; the app exits without it");
}

TEST_F(RunStateTest, WithoutADataDirectoryThereIsNoRunState) {
    EXPECT_FALSE(open_run_state(base::Result<std::filesystem::path>(base::fail("APPDATA is not set")), build(), options()));
    EXPECT_EQ(cap_->count("run state: no data directory (APPDATA is not set); the hello says nothing of the previous "
                          "process"),
              1u);
    warn_no_run_state_to_claim();
    EXPECT_EQ(cap_->find("halvern_app_lib", "run state: none to claim; the next start will not know how this one ended")
                  .size(),
              1u);
}

}  // namespace
}  // namespace halvern::core::run_state::testing
