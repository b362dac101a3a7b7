// The wait on the orchestrator's end on the real runtime: the four ends as
// the judging thread receives them, the panic note taken out, and a judging
// thread that does not start.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "app/src/supervision/supervise/orchestrator_end.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"

namespace halvern::app::supervise {
namespace {

using namespace std::chrono_literals;
using Task = base::rt::Awaitable<base::Result<void>>;

struct Judged {
    std::string thread;
    OrchestratorEnd end;
};

struct Rig {
    NoteSlot notes;
    base::rt::Runtime runtime{base::rt::RuntimeOptions{.workers = 2}};

    // Waits for `orchestrator` to end, as the set-up hook's wait does, and
    // gives what the judging thread received.
    Judged judge(base::rt::JoinHandle<base::Result<void>> orchestrator) {
        auto judged = std::make_shared<std::promise<Judged>>();
        auto got = judged->get_future();
        SuperviseSeams seams;
        seams.notes = &notes;
        seams.judge = [judged](SuperviseContext, OrchestratorEnd end) {
            judged->set_value(Judged{base::current_thread_name(), std::move(end)});
        };
        auto wait = runtime.spawn("wait", await_orchestrator_end(SupervisionContext{std::move(orchestrator), {}}, seams));
        EXPECT_TRUE(wait.blocking_join());
        EXPECT_EQ(got.wait_for(30s), std::future_status::ready);
        return got.get();
    }
};

Task returns() { co_return base::Result<void>{}; }
Task fails() { co_return base::fail(base::Error("signaling: the server refused this agent")); }
Task panics() {
    throw std::runtime_error("orchestrator failed");
    co_return base::Result<void>{};
}
Task waits_for_ever() {
    co_await base::rt::sleep_for(std::chrono::hours(1));
    co_return base::Result<void>{};
}

TEST(OrchestratorEnd, ReturnedFailedAndPanickedWithTheNoteTakenOutOrWithoutOne) {
    Rig rig;
    Judged returned = rig.judge(rig.runtime.spawn("halvern-orchestrator", returns()));
    EXPECT_EQ(returned.thread, "halvern-supervise");
    EXPECT_TRUE(std::holds_alternative<OrchestratorEnd::Returned>(returned.end.v));

    Judged failed = rig.judge(rig.runtime.spawn("halvern-orchestrator", fails()));
    ASSERT_TRUE(std::holds_alternative<OrchestratorEnd::Failed>(failed.end.v));
    EXPECT_EQ(std::get<OrchestratorEnd::Failed>(failed.end.v).error, "signaling: the server refused this agent");

    // What the panic hook leaves as the panic passes the task's edge.
    rig.notes.note = OrchestratorPanicNote{"c8d38cda45417ea9", "halvern-async-1"};
    Judged noted = rig.judge(rig.runtime.spawn("halvern-orchestrator", panics()));
    ASSERT_TRUE(std::holds_alternative<OrchestratorEnd::Panicked>(noted.end.v));
    const auto& with_note = std::get<OrchestratorEnd::Panicked>(noted.end.v);
    EXPECT_EQ(with_note.place_hash, "c8d38cda45417ea9");
    EXPECT_EQ(with_note.thread, "halvern-async-1");
    EXPECT_FALSE(rig.notes.note);

    Judged bare = rig.judge(rig.runtime.spawn("halvern-orchestrator", panics()));
    ASSERT_TRUE(std::holds_alternative<OrchestratorEnd::Panicked>(bare.end.v));
    EXPECT_FALSE(std::get<OrchestratorEnd::Panicked>(bare.end.v).place_hash);
    EXPECT_FALSE(std::get<OrchestratorEnd::Panicked>(bare.end.v).thread);
}

TEST(OrchestratorEnd, ATaskTheRuntimeDropsIsCancelledAndSaidAtDebug) {
    log::ScopedCapture cap(log::Level::Debug);
    Rig rig;
    auto other = std::make_unique<base::rt::Runtime>(base::rt::RuntimeOptions{.workers = 1, .name = "other"});
    auto orchestrator = other->spawn("halvern-orchestrator", waits_for_ever());
    std::thread drop([&other] { other.reset(); });
    Judged cancelled = rig.judge(std::move(orchestrator));
    drop.join();
    EXPECT_TRUE(std::holds_alternative<OrchestratorEnd::Cancelled>(cancelled.end.v));
    EXPECT_EQ(cap->find("halvern_app_lib::supervise",
                        "supervise: the orchestrator's task did not finish: the task was dropped before it ended")
                  .size(),
              1u);
}

TEST(OrchestratorEnd, AJudgingThreadThatDoesNotStartLeavesTheAppUpAndSaysSo) {
    log::ScopedCapture cap;
    Rig rig;
    SuperviseSeams seams;
    seams.notes = &rig.notes;
    seams.start_thread = [](std::string, std::function<void()>) -> base::Result<void> {
        return base::fail(base::Error(std::make_error_code(std::errc::resource_unavailable_try_again)));
    };
    bool judged = false;
    seams.judge = [&judged](SuperviseContext, OrchestratorEnd) { judged = true; };
    auto orchestrator = rig.runtime.spawn("halvern-orchestrator", fails());
    auto wait = rig.runtime.spawn("wait", await_orchestrator_end(SupervisionContext{std::move(orchestrator), {}}, seams));
    ASSERT_TRUE(wait.blocking_join());
    EXPECT_FALSE(judged);
    auto said = cap->containing("supervise: the orchestrator ended and the thread to judge it did not start (");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].target, "halvern_app_lib::system");
    EXPECT_EQ(said[0].level, log::Level::Error);
    EXPECT_EQ(said[0].field_text("end"), "failed");
    EXPECT_NE(said[0].message.find("); the app stays up with no link to the server"), std::string::npos);
}

}  // namespace
}  // namespace halvern::app::supervise
