#pragma once
// Blocking steps: a call of a session's start that can block long in a
// driver (opening the input, making the encoder, starting the capture) runs
// on a thread of its own while the start's task waits for it, for no longer
// than the start allows. A step that does not come back in time is given up;
// its thread undoes the value it brings later, so nothing the session no
// longer owns stays alive.
//
//   auto encoder = co_await offload_blocking_step<EncoderResult>(offload, session, "make-encoder", left,
//       [&] { return make_encoder(); }, [](EncoderResult) {});

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/oneshot.hpp"
#include "core/orchestrator/offload/book.hpp"
#include "core/orchestrator/offload/job.hpp"

namespace halvern::core::offload {

inline constexpr base::Duration kStepLeastLimit = std::chrono::milliseconds(50);
inline constexpr base::Duration kStepSlowAfter = std::chrono::seconds(1);
inline constexpr base::Duration kStepStuckAfter = std::chrono::seconds(30);

template <class T>
struct StepOutcome {
    enum class Kind { Done, Failed, GivenUp };
    Kind kind = Kind::Failed;
    std::optional<T> value;  // Done
    std::string failure;     // Failed: why there is no value

    [[nodiscard]] bool done() const { return kind == Kind::Done; }
};

// Stands for the one a step adds to `running_jobs`; whoever holds it last
// takes that one back.
class RunningCountGuard {
public:
    RunningCountGuard(std::shared_ptr<OffloadBook> book, std::string_view what) : book_(std::move(book)), what_(what) {
        book_->running_jobs.count(what_, true);
    }
    RunningCountGuard(RunningCountGuard&& other) noexcept : book_(std::move(other.book_)), what_(other.what_) {}
    RunningCountGuard(const RunningCountGuard&) = delete;
    RunningCountGuard& operator=(const RunningCountGuard&) = delete;
    RunningCountGuard& operator=(RunningCountGuard&&) = delete;
    ~RunningCountGuard() {
        if (book_) book_->running_jobs.count(what_, false);
    }

private:
    std::shared_ptr<OffloadBook> book_;
    std::string_view what_;
};

namespace detail {

void log_step_skipped(const JobInfo& info, base::Duration limit);
void log_no_step_thread(const JobInfo& info, const std::string& error);
void log_step_done(const JobInfo& info, base::Duration took, base::Duration limit);
void log_step_panicked(const JobInfo& info, base::Duration took);
void log_step_at_limit(const JobInfo& info, base::Duration took, base::Duration limit);
void log_step_given_up(const JobInfo& info, base::Duration limit, base::Duration waited);
void log_step_undone(const JobInfo& info, base::Duration took);
// The thread's end: marks the state, gives an abandonment back, lowers the
// running count (through the guard it is handed) and raises the signal.
void finish_step(OffloadBook& book, const JobInfo& info, std::atomic<JobState>& state, base::Duration took,
                 bool panicked);

// What the step's thread owns; on its copy the closure moves it, since
// the thread starter takes copyable bodies.
template <class T>
struct StepThread {
    std::shared_ptr<OffloadBook> book;
    base::rt::Timers* timers;
    std::shared_ptr<const JobInfo> info;
    SharedState state;
    base::Instant started;
    RunningCountGuard count;
    base::rt::OneshotSender<T> result;
    std::unique_ptr<DoneSignal> done;
    std::function<T()> body;
    std::function<void(T)> undo;

    void run() {
        try {
            T value = body();
            auto refused = result.send(std::move(value));
            if (!refused) {
                log_step_undone(*info, timers->now() - started);
                undo(std::move(refused.error()));
            }
        } catch (...) {
            { auto gone = std::move(result); }  // the caller sees the channel close without a value
            finish_step(*book, *info, *state, timers->now() - started, true);
            end();
            throw;  // the thread's edge reports the panic
        }
        finish_step(*book, *info, *state, timers->now() - started, false);
        end();
    }

    void end() {
        { RunningCountGuard gone(std::move(count)); }
        if (done) {
            done->send(true);
            done.reset();
        }
    }
};

}  // namespace detail

template <class T>
base::rt::Awaitable<StepOutcome<T>> offload_blocking_step(Offload offload, std::string session, std::string_view what,
                                                          base::Duration limit, std::function<T()> body,
                                                          std::function<void(T)> undo) {
    auto info = std::make_shared<const JobInfo>(JobInfo{std::move(session), what, "-"});
    if (limit < kStepLeastLimit) {
        detail::log_step_skipped(*info, limit);
        co_return StepOutcome<T>{StepOutcome<T>::Kind::Failed, std::nullopt,
                                 std::string(what) + ": no time left in the start's budget"};
    }
    base::rt::Timers& timers = offload.clock();
    base::Instant started = timers.now();
    auto [sender, answer] = base::rt::oneshot<T>();
    auto done = std::make_unique<DoneSignal>(false);
    DoneReceiver watched = done->subscribe();
    auto state = std::make_shared<std::atomic<JobState>>(JobState::Running);
    RunningCountGuard count(offload.book, what);
    std::string thread_name = offload_thread_name(what);
    auto thread = std::make_shared<detail::StepThread<T>>(detail::StepThread<T>{
        offload.book, &timers, info, state, started, std::move(count), std::move(sender), std::move(done),
        std::move(body), std::move(undo)});
    auto made = offload.start(std::move(thread_name), [thread] { thread->run(); });
    if (!made) {
        std::string error = made.error().display();
        detail::log_no_step_thread(*info, error);
        thread.reset();  // gives the running count back
        co_return StepOutcome<T>{StepOutcome<T>::Kind::Failed, std::nullopt,
                                 "no thread for " + std::string(what) + ": " + error};
    }
    thread.reset();
    auto deadline = timers.after(limit);
    auto got = co_await answer.recv(deadline);
    if (got) {
        detail::log_step_done(*info, timers.now() - started, limit);
        co_return StepOutcome<T>{StepOutcome<T>::Kind::Done, std::move(*got), {}};
    }
    if (got.error() == base::rt::RecvError::closed) {
        detail::log_step_panicked(*info, timers.now() - started);
        co_return StepOutcome<T>{StepOutcome<T>::Kind::Failed, std::nullopt,
                                 std::string(what) + ": its thread ended without a result"};
    }
    answer.close();
    if (auto just_in = answer.try_recv()) {
        detail::log_step_at_limit(*info, timers.now() - started, limit);
        co_return StepOutcome<T>{StepOutcome<T>::Kind::Done, std::move(*just_in), {}};
    }
    detail::log_step_given_up(*info, limit, timers.now() - started);
    spawn_stuck_watch(offload, info, std::move(watched), state, started, kStepStuckAfter, kStepStuckAfter);
    co_return StepOutcome<T>{StepOutcome<T>::Kind::GivenUp, std::nullopt, {}};
}

}  // namespace halvern::core::offload
