/*
 * Runs each window capture on a thread of its own: the thread opens the window's source, then
 * passes its frames to a handler, while the starting call blocks until it reports running or
 * ended. The thread and the live capture handed back share one CaptureThread, with phase and
 * result under one mutex and handler and source under the cell's. Stopping raises a halt flag,
 * wakes the thread and joins it. A start that fails without a window item error is probed step by
 * step for the log.
 */
#include "capture/game/window_capturer.hpp"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "capture/game/frame_handler.hpp"
#include "capture/game/log_target.hpp"
#include "platform/wake_event.hpp"

namespace halvern::capture {
namespace {


// The thread's lambda holds its own reference. Phase goes from starting to running to ended, or
// straight from starting to ended when the source can't be opened.
struct CaptureThread {
    enum class Phase { starting, running, ended };
    void wake() const { wake_event.wake(); }
    // The result is stored under the same lock as the phase, so whoever sees ended under that lock
    // also sees the outcome.
    void enter(Phase p, base::Result<void> r = {}) {
        {
            std::lock_guard lock(mutex);
            phase = p;
            if (p == Phase::ended) result = std::move(r);
        }
        changed.notify_all();
    }
    bool ended() {
        std::lock_guard lock(mutex);
        return phase == Phase::ended;
    }

    const platform::WakeEvent wake_event;
    std::atomic<bool> halt{false};
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::starting;
    base::Result<void> result;
    std::thread thread;
    HandlerCell cell;
    // The error of making the window's capture item, for the start's text.
    std::mutex item_error_mutex;
    std::optional<std::string> item_error;
};

void run_window_capture(const std::shared_ptr<CaptureThread>& t, const WindowCaptureDeps& deps,
                        WindowCaptureRequest request) {
    {
        // Held across the whole setup, so no other holder of the cell's mutex meets a handler
        // without its source.
        std::lock_guard lock(t->cell.mutex);
        t->cell.handler.emplace(request.gate, request.controls, request.status, request.hwnd, request.generation,
                                deps.scalers(), *deps.clock);
        auto source = deps.open_source({request.hwnd, t->wake_event.descriptor(), deps.display});
        if (!source) {
            t->cell.handler.reset();
            const auto& chain = source.error().chain();
            if (!chain.empty() && chain.front() == platform::kWindowItemContext) {
                // The window's own failure: the start's text names it.
                std::string cause;
                // The item context at the front is dropped and the rest joined: a chain of the
                // context, "a" and "b" gives "a: b".
                for (std::size_t i = 1; i < chain.size(); ++i) cause += (i > 1 ? ": " : "") + chain[i];
                {
                    // Stored before ended is announced, so the starter finds it once its wait
                    // returns.
                    std::lock_guard e(t->item_error_mutex);
                    t->item_error = std::move(cause);
                }
                t->enter(CaptureThread::Phase::ended, base::fail("the window's capture item could not be made"));
            } else {
                t->enter(CaptureThread::Phase::ended, std::unexpected(source.error()));
            }
            return;
        }
        t->cell.source = std::move(*source);
    }
    t->enter(CaptureThread::Phase::running);
    base::Result<void> result;
    while (!t->halt.load()) {
        // The wait runs without the cell's mutex, so a reader of the cell isn't held up while no
        // frame comes. The 250 ms limit has the halt flag looked at again even without a wake.
        auto waited = t->cell.source->wait(std::chrono::milliseconds(250));
        if (!waited) {
            result = std::unexpected(waited.error());
            break;
        }
        // A stop that came during the wait wins over a frame that arrived with it.
        if (t->halt.load()) break;
        if (*waited == platform::FrameWait::woken) {
            t->wake_event.drain();
            continue;
        }
        if (*waited == platform::FrameWait::timed_out) continue;
        std::lock_guard lock(t->cell.mutex);
        if (*waited == platform::FrameWait::closed) {
            // The handler hears of the close before it is destroyed below. The result stays a
            // success, which stop_window_capture words as an item closed or a consumer gone.
            t->cell.handler->on_capture_item_closed();
            break;
        }
        auto turn = t->cell.handler->on_game_frame(*t->cell.source);
        if (!turn) {
            result = std::unexpected(turn.error());
            break;
        }
        if (*turn == GameFrameHandler::Turn::stop) break;
    }
    {
        // Both go under the cell's mutex and before ended is announced, so a holder of that mutex
        // sees the two together or neither.
        std::lock_guard lock(t->cell.mutex);
        t->cell.handler.reset();
        t->cell.source.reset();
    }
    t->enter(CaptureThread::Phase::ended, std::move(result));
}

class SystemLiveCapture final : public LiveWindowCapture {
public:
    SystemLiveCapture(std::shared_ptr<CaptureThread> thread, WindowHandle hwnd, const base::Clock& clock)
        : thread_(std::move(thread)), hwnd_(hwnd), clock_(clock) {}
    // Joins even when nobody called stop: the lambda's reference keeps CaptureThread alive, and
    // destroying a std::thread that is still joinable terminates the program.
    ~SystemLiveCapture() override {
        if (!thread_) return;
        if (auto r = stop_thread(); !r) {
            HLOG_DEBUG(kGameTarget, log::format("stopping a dropped game window capture failed: {}", r.error().display()),
                       {"hwnd", hwnd_text(hwnd_)});
        }
    }

    bool window_capture_finished() override { return !thread_ || thread_->ended(); }

    // An empty thread_ marks a capture already stopped. A running one is halted and joined and
    // gives no reason; one that ended by itself is joined, and its stored result becomes the text.
    std::optional<std::string> stop_window_capture() override {
        if (!thread_) return std::nullopt;
        if (!thread_->ended()) {
            auto r = stop_thread();
            thread_.reset();
            if (!r) {
                HLOG_DEBUG(kGameTarget, log::format("stopping the game window capture failed: {}", r.error().display()),
                           {"hwnd", hwnd_text(hwnd_)});
                return fmt::format("stopping it failed: {}", r.error().display());
            }
            return std::nullopt;
        }
        auto t = std::move(thread_);
        if (t->thread.joinable()) t->thread.join();
        if (t->result) return "the window's capture item closed, or its frame consumer is gone";
        return fmt::format("the capture thread failed: {}", t->result.error().display());
    }

    RetainedFrameOutcome read_retained_frame(base::Instant reference) override {
        if (!thread_) return RetainUnusable{"the capture is stopped"};
        return capture::read_retained_frame(thread_->cell, hwnd_, reference, clock_);
    }

private:
    base::Result<void> stop_thread() {
        // The flag goes up before the wake: woken first, the thread could test halt too early and
        // go back to waiting.
        thread_->halt.store(true);
        thread_->wake();
        if (thread_->thread.joinable()) thread_->thread.join();
        return {};
    }
    std::shared_ptr<CaptureThread> thread_;
    WindowHandle hwnd_;
    const base::Clock& clock_;
};

}  // namespace

SystemWindowCaptureStarter::SystemWindowCaptureStarter(WindowCaptureDeps deps) : deps_(std::move(deps)) {
    if (!deps_.probe) deps_.probe = x11_start_probe(deps_.display);
}

base::Result<std::unique_ptr<LiveWindowCapture>> SystemWindowCaptureStarter::start_window_capture(
    const WindowCaptureRequest& request) {
    if (!deps_.scalers) return base::fail("game window capture: no frame scaler was given");
    HLOG_DEBUG(kGameTarget, "starting the game window capture (WGC CreateForWindow)", {"hwnd", hwnd_text(request.hwnd)},
               {"generation", request.generation});
    // Both are filled inside the lambda, which runs once per attempt, because
    // start_with_session_options itself gives back just an attempt number or an error.
    std::shared_ptr<CaptureThread> started;
    std::optional<std::string> item_error;
    auto attempt = start_with_session_options(
        "game window", *deps_.system,
        {CaptureOption::cursor, CaptureOption::border, CaptureOption::secondary_windows},
        [&](const CaptureSettings&) -> base::Result<void> {
            auto t = std::make_shared<CaptureThread>();
            if (const auto& failed = t->wake_event.failure()) return std::unexpected(*failed);
            try {
                // Deps and request are copied in, so the thread doesn't lean on the caller's
                // reference or on the starter; the clock that deps points to must still outlive
                // it.
                t->thread = std::thread([t, deps = deps_, request] {
                    base::set_current_thread_name("game-window-capture");
                    // An exception leaving a thread's function would terminate the program.
                    // Entering ended also releases the starter if the exception came before
                    // running was announced.
                    try {
                        run_window_capture(t, deps, request);
                    } catch (const std::exception& e) {
                        t->enter(CaptureThread::Phase::ended, base::fail(fmt::format("panicked: {}", e.what())));
                    }
                });
            } catch (const std::system_error& e) {
                return base::fail(base::Error(e.code()).context("spawn the window capture thread"));
            }
            {
                std::unique_lock lock(t->mutex);
                // The predicate covers a thread that left starting before this wait began, when
                // its notification has already gone by.
                t->changed.wait(lock, [&] { return t->phase != CaptureThread::Phase::starting; });
            }
            if (t->phase == CaptureThread::Phase::running) {
                started = t;
                return {};
            }
            t->thread.join();
            std::lock_guard e(t->item_error_mutex);
            if (t->item_error) item_error = std::exchange(t->item_error, std::nullopt);
            return t->result;
        },
        *deps_.notes);
    if (attempt) {
        HLOG_DEBUG(kGameTarget, "WGC capture session started", {"what", "game window"}, {"attempt", *attempt});
        if (!probed_.empty()) {
            HLOG_DEBUG(kGameTarget, "game window capture started again: the start probe may run again on the next failure",
                       {"hwnd", hwnd_text(request.hwnd)}, {"probed", probed_.size()});
            // A success forgets the probed errors, so a later failure is probed even when its text
            // was seen before.
            probed_.clear();
        }
        return std::unique_ptr<LiveWindowCapture>(std::make_unique<SystemLiveCapture>(started, request.hwnd, *deps_.clock));
    }
    std::string wrapper = attempt.error().display();
    // The window's own error already explains the failure, so no probe runs and the text isn't
    // remembered in probed_.
    if (item_error) return base::fail(fmt::format("{}: CreateForWindow: {}", wrapper, *item_error));
    // Keyed by the whole error text: retries that fail the same way probe once, while a different
    // text gets a probe of its own.
    if (probed_.contains(wrapper)) {
        HLOG_DEBUG(kGameTarget, "game window capture: the same start failure again; already probed",
                   {"hwnd", hwnd_text(request.hwnd)});
        return base::fail(wrapper);
    }
    probed_.insert(wrapper);
    HLOG_DEBUG(kGameTarget,
               "game window capture: start failed with no CreateForWindow error recorded (a step after the item, or "
               "one before it: WinRT, the dispatcher queue, the D3D device); probing the WGC steps one by one",
               {"hwnd", hwnd_text(request.hwnd)}, {"kind", wrapper});
    run_start_probe(request, wrapper);
    return base::fail(wrapper);
}

// Runs on the caller's thread before the start returns its error. The report goes to the log
// alone: a probe that succeeds still leaves the start failed.
void SystemWindowCaptureStarter::run_start_probe(const WindowCaptureRequest& request, const std::string& wrapper_error) {
    const base::Instant began = deps_.clock->now();
    StartProbeReport report = deps_.probe(request.hwnd);
    auto took = base::to_ms(deps_.clock->now() - began);
    std::string steps;
    for (const auto& s : report.steps_ok) steps += (steps.empty() ? "" : ", ") + s;
    constexpr std::string_view kProbe = "halvern_capture::start_probe";
    if (report.failed_step) {
        HLOG_WARN(kProbe,
                  fmt::format("game capture: WGC start probe: the step-by-step start of the same window fails at {}: {}",
                              *report.failed_step, report.error),
                  {"hwnd", hwnd_text(request.hwnd)}, {"generation", request.generation}, {"start_error", wrapper_error},
                  {"ro_init", report.ro_init}, {"failed_step", *report.failed_step}, {"error", report.error},
                  {"steps_ok", steps}, {"closed", report.closed}, {"took_ms", took});
    } else {
        HLOG_WARN(kProbe,
                  "game capture: WGC start probe: the step-by-step start of the same window succeeded here, "
                  "StartCapture included, where the capture's own start failed just before; an observation, not a "
                  "cause: any of the differences, or the time between the two, may account for it",
                  {"hwnd", hwnd_text(request.hwnd)}, {"generation", request.generation}, {"start_error", wrapper_error},
                  {"ro_init", report.ro_init}, {"steps_ok", steps}, {"closed", report.closed}, {"took_ms", took},
                  {"differences",
                   "the probe's frame pool is made free-threaded where the capture makes its pool on its own "
                   "dispatcher-queue thread; the probe runs on this thread (the game capture thread) where the capture "
                   "uses a new thread of its own; and the probe runs a few milliseconds after the capture's attempt"});
    }
}

}  // namespace halvern::capture

namespace halvern::capture {

StartProbe x11_start_probe(std::string display) {
    return [display = std::move(display)](WindowHandle window) {
        auto p = platform::probe_x11_window_start(display, window);
        StartProbeReport r;
        r.steps_ok = std::move(p.steps_ok);
        r.failed_step = std::move(p.failed_step);
        r.error = std::move(p.error);
        // The closed text keeps its default of "all" unless some close failed; then it lists those
        // failures instead, separated by semicolons.
        if (!p.close_failures.empty()) {
            r.closed.clear();
            for (const auto& f : p.close_failures) r.closed += (r.closed.empty() ? "" : "; ") + f;
        }
        return r;
    };
}

}  // namespace halvern::capture
