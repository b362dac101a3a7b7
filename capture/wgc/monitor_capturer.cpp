#include "capture/wgc/monitor_capturer.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "capture/pace/pace.hpp"
#include "platform/wake_event.hpp"

namespace halvern::capture {
namespace {

constexpr std::string_view kTarget = "halvern_capture::wgc";
// A capture with no picture to send still looks this often whether its
// frame consumer is gone, so a dropped capturer of a still screen ends.
constexpr auto kIdleWake = std::chrono::milliseconds(250);

std::string size_text(std::optional<FrameSize> s) {
    return s ? fmt::format("{}x{}", s->width, s->height) : std::string("none");
}

// The frame handler: its state lives on the capture thread.
class MonitorFrameHandler {
public:
    MonitorFrameHandler(CaptureSender frames, ControlsHandle controls, std::unique_ptr<FrameScaler> scaler,
                        const base::Clock& clock, const platform::CaptureExclusions* exclusions)
        : frames_(std::move(frames)), controls_(std::move(controls)), scaler_(std::move(scaler)), clock_(clock),
          exclusions_(exclusions), start_(clock.now()) {
        HLOG_DEBUG(kTarget, "WGC capture thread started");
    }

    enum class Turn { go_on, stop };

    // One frame the source says may have changed.
    base::Result<Turn> on_monitor_frame(platform::MonitorSource& source) {
        controls_->frames_delivered.fetch_add(1, std::memory_order_relaxed);
        // Pacing comes before any copy.
        auto paced = pace_frame(clock_.now(), next_due_, pacing_interval(controls_->rung_frame_rate.load()));
        if (!paced.keep) {
            controls_->frames_skipped_by_pacing.fetch_add(1, std::memory_order_relaxed);
            return Turn::go_on;
        }
        next_due_ = paced.next_due;
        std::uint32_t w = 0, h = 0;
        // The scratch buffer left with the last unscaled frame: read into
        // one the encode thread handed back.
        if (scratch_.capacity() == 0) scratch_ = frames_.spare_buffer();
        if (auto r = source.read(scratch_, w, h); !r) return base::fail(fmt::format("frame buffer: {}", r.error().display()));
        // Windows kept out of the video are black in it, before any scaling.
        if (exclusions_) {
            auto rects = exclusions_->snapshot();
            if (!rects.empty()) {
                platform::black_out(scratch_, w, h, source.monitor().x, source.monitor().y, rects);
            }
        }
        controls_->note_source_size(w, h);
        std::uint32_t bound = controls_->scale_bound();
        std::vector<std::uint8_t> scaled;
        base::Result<FrameSize> to = fit_size(w, h, bound);
        if (*to == FrameSize{w, h} && scratch_.size() == std::size_t{w} * h * 4) {
            scaled.swap(scratch_);  // nothing to scale: the picture itself goes out
        } else {
            scaled = frames_.spare_buffer();
            to = scaler_->scale_to_fit(scratch_, w, h, bound, scaled);
            if (!to) return base::fail(fmt::format("scale frame: {}", to.error().display()));
        }
        FrameSize from{w, h};
        if (last_source_ != from) {
            HLOG_DEBUG(kTarget, "captured source size", {"from", size_text(last_source_)}, {"to", size_text(from)});
            last_source_ = from;
        }
        if (last_scaled_ != *to) {
            HLOG_DEBUG(kTarget, "capture scales to a new size", {"from", size_text(last_scaled_)},
                       {"to", size_text(*to)}, {"max_h", bound});
            last_scaled_ = *to;
        }
        CapturedFrame frame{std::move(scaled), capture_ms_since(start_, clock_.now()), to->width, to->height};
        if (frames_.send(std::move(frame)) == SendOutcome::consumer_gone) {
            HLOG_DEBUG(kTarget, "frame consumer gone; stopping the capture");
            return Turn::stop;
        }
        return Turn::go_on;
    }

    [[nodiscard]] bool consumer_gone() const { return frames_.consumer_gone(); }

private:
    CaptureSender frames_;
    ControlsHandle controls_;
    std::unique_ptr<FrameScaler> scaler_;
    const base::Clock& clock_;
    const platform::CaptureExclusions* exclusions_;
    base::Instant start_;
    std::vector<std::uint8_t> scratch_;
    std::optional<base::Instant> next_due_;
    std::optional<FrameSize> last_source_;
    std::optional<FrameSize> last_scaled_;
};

}  // namespace

namespace detail {

struct MonitorRun {
    enum class Phase { starting, running, ended };

    MonitorRun() = default;
    MonitorRun(const MonitorRun&) = delete;
    MonitorRun& operator=(const MonitorRun&) = delete;

    void wake() const { wake_event.wake(); }
    void drain() const { wake_event.drain(); }
    void enter(Phase p, base::Result<void> r = {}) {
        {
            std::lock_guard lock(mutex);
            phase = p;
            if (p == Phase::ended) result = std::move(r);
        }
        changed.notify_all();
    }
    [[nodiscard]] bool ended() {
        std::lock_guard lock(mutex);
        return phase == Phase::ended;
    }

    std::atomic<bool> halt{false};
    const platform::WakeEvent wake_event;  // made before the thread starts: stop can always wake it
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::starting;
    base::Result<void> result;
    std::thread thread;
};

}  // namespace detail

namespace {

using detail::MonitorRun;

void run_monitor_capture(const std::shared_ptr<MonitorRun>& run, const MonitorCaptureDeps& deps,
                         CaptureSender frames, ControlsHandle controls, CaptureSettings settings, bool log_monitor) {
    MonitorFrameHandler handler(std::move(frames), std::move(controls), deps.scalers(), *deps.clock, deps.exclusions);
    auto source = deps.open_source({settings.cursor_on, run->wake_event.descriptor(), deps.display});
    if (!source) {
        run->enter(MonitorRun::Phase::ended, std::unexpected(source.error()));
        return;
    }
    if (log_monitor) {
        const auto& m = (*source)->monitor();
        HLOG_INFO(kTarget, "starting WGC capture of the primary monitor", {"name", m.name}, {"device", m.device},
                  {"width", m.width}, {"height", m.height},
                  {"refresh_hz", m.refresh_hz ? fmt::format("{}", *m.refresh_hz)
                                              : std::string("the monitor's mode does not say")});
    }
    run->enter(MonitorRun::Phase::running);
    base::Result<void> result;
    while (!run->halt.load()) {
        auto waited = (*source)->wait(kIdleWake);
        if (!waited) {
            result = std::unexpected(waited.error());
            break;
        }
        if (run->halt.load()) break;
        if (*waited == platform::FrameWait::woken) {
            run->drain();
            continue;
        }
        if (*waited == platform::FrameWait::closed) {
            HLOG_WARN(kTarget, "WGC capture item closed; capture is ending");
            break;
        }
        if (*waited == platform::FrameWait::timed_out) {
            if (handler.consumer_gone()) {
                HLOG_DEBUG(kTarget, "frame consumer gone; stopping the capture");
                break;
            }
            continue;
        }
        auto turn = handler.on_monitor_frame(**source);
        if (!turn) {
            result = std::unexpected(turn.error());
            break;
        }
        if (*turn == MonitorFrameHandler::Turn::stop) break;
    }
    run->halt.store(true);
    source->reset();
    run->enter(MonitorRun::Phase::ended, std::move(result));
}

}  // namespace

MonitorCapturer::MonitorCapturer(MonitorCaptureDeps deps) : deps_(std::move(deps)) {}

MonitorCapturer::~MonitorCapturer() {
    if (run_ && run_->thread.joinable()) run_->thread.detach();
}

base::Result<void> MonitorCapturer::start(CaptureSender frames, ControlsHandle controls) {
    if (!deps_.scalers) return base::fail("monitor capture: no frame scaler was given");
    std::shared_ptr<MonitorRun> started;
    std::uint32_t attempts = 0;
    auto attempt = start_with_session_options(
        "monitor", *deps_.system, {CaptureOption::cursor, CaptureOption::border},
        [&](const CaptureSettings& settings) -> base::Result<void> {
            auto run = std::make_shared<MonitorRun>();
            if (const auto& failed = run->wake_event.failure()) return std::unexpected(*failed);
            bool log_monitor = ++attempts == 1;
            try {
                run->thread = std::thread([run, deps = deps_, frames, controls, settings, log_monitor] {
                    base::set_current_thread_name("wgc-capture");
                    try {
                        run_monitor_capture(run, deps, frames, controls, settings, log_monitor);
                    } catch (const std::exception& e) {
                        run->enter(MonitorRun::Phase::ended, base::fail(fmt::format("panicked: {}", e.what())));
                    } catch (...) {
                        run->enter(MonitorRun::Phase::ended, base::fail("panicked: a panic with no message"));
                    }
                });
            } catch (const std::system_error& e) {
                return base::fail(base::Error(e.code()).context("spawn the capture thread"));
            }
            std::unique_lock lock(run->mutex);
            run->changed.wait(lock, [&] { return run->phase != MonitorRun::Phase::starting; });
            if (run->phase == MonitorRun::Phase::running) {
                started = run;
                return {};
            }
            auto error = run->result;
            lock.unlock();
            run->thread.join();
            return error;
        },
        *deps_.notes);
    if (!attempt) return std::unexpected(attempt.error().context("start WGC capture"));
    HLOG_DEBUG(kTarget, "WGC capture session started", {"what", "monitor"}, {"attempt", *attempt});
    // An earlier run still held is let go, not stopped: the pipeline never
    // starts a running capturer.
    if (run_ && run_->thread.joinable()) run_->thread.detach();
    run_ = std::move(started);
    return {};
}

void MonitorCapturer::stop() {
    auto run = std::move(run_);
    if (!run) return;
    run->halt.store(true);
    run->wake();
    if (run->thread.joinable()) run->thread.join();
    if (run->result) {
        HLOG_DEBUG(kTarget, "WGC capture stopped");
    } else {
        HLOG_DEBUG(kTarget, log::format("error stopping capture: {}", run->result.error().display()));
    }
}

base::Result<void> MonitorCapturer::status() {
    if (!run_) return base::fail("WGC capture is not running");
    if (!run_->ended()) return {};
    auto run = std::move(run_);
    if (run->thread.joinable()) run->thread.join();
    if (run->result) {
        return base::fail(
            "WGC capture ended without being stopped (the captured monitor closed, or the frame consumer went away)");
    }
    return base::fail(fmt::format("WGC capture thread failed: {}", run->result.error().display()));
}

bool MonitorCapturer::hold(bool) { return false; }

bool MonitorCapturer::wait_for_end(base::Duration timeout) {
    if (!run_) return true;
    std::unique_lock lock(run_->mutex);
    return run_->changed.wait_for(lock, timeout, [&] { return run_->phase == MonitorRun::Phase::ended; });
}

base::Result<std::unique_ptr<Capturer>> make_monitor_capturer(MonitorCaptureDeps deps) {
    return std::unique_ptr<Capturer>(std::make_unique<MonitorCapturer>(std::move(deps)));
}

}  // namespace halvern::capture
