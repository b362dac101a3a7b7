#include "core/session/encode_loop/supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "capture/capturer/game_status.hpp"

namespace halvern::core::pipeline {
namespace {

// Runs `f(slot)` under the capturer's lock, waiting for it; a holder that
// leaves by an exception poisons it.
template <class F>
void with_capturer(CapturerCell& cell, F&& f) {
    auto held = cell.lock();
    std::forward<F>(f)(*held);
}

constexpr const char* kPipelineTarget = "halvern_core::pipeline";
constexpr std::uint32_t kErrorsInRowLimit = 3;
constexpr std::uint32_t kEncoderGiveUpAfter = 3;
constexpr std::uint32_t kCaptureGiveUpAfter = 5;
constexpr auto kPollInterval = std::chrono::milliseconds(250);
constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kResumeWait = std::chrono::seconds(1);
constexpr auto kStallWait = std::chrono::seconds(3);
constexpr auto kStallSpread = std::chrono::milliseconds(500);
constexpr auto kStallGapStart = std::chrono::seconds(10);
constexpr auto kStallGapMax = std::chrono::seconds(60);
constexpr auto kStallGapReset = std::chrono::seconds(300);

}  // namespace

std::string_view state_name(PipelineState s) {
    switch (s) {
        case PipelineState::ok: return "ok";
        case PipelineState::restarting: return "restarting";
        case PipelineState::failed: return "failed";
    }
    return "?";
}

std::string_view cause_name(PipelineCause c) {
    switch (c) {
        case PipelineCause::capture_lost: return "capture_lost";
        case PipelineCause::capture_stalled: return "capture_stalled";
        case PipelineCause::encoder_error: return "encoder_error";
        case PipelineCause::encoder_stalled: return "encoder_stalled";
    }
    return "?";
}

std::string_view capture_state_name(CaptureState s) {
    switch (s) {
        case CaptureState::running: return "running";
        case CaptureState::settling: return "settling";
        case CaptureState::down: return "down";
        case CaptureState::held: return "held";
        case CaptureState::resuming: return "resuming";
    }
    return "?";
}

bool captures_game_window(const CaptureMode& mode) { return !std::holds_alternative<game_access::Desktop>(mode); }

std::pair<CaptureMode, std::uint64_t> current_capture_target(const game_access::CaptureTarget& cell) {
    return cell.snapshot();
}

base::Result<std::unique_ptr<capture::Capturer>> start_capture(const CaptureTarget& target) {
    if (!captures_game_window(target.mode)) return target.factories.make_monitor_capturer();
    std::optional<config::GameBinding> game;
    if (const auto* window = std::get_if<game_access::GameWindow>(&target.mode)) game = window->game;
    return target.factories.make_game_capturer(capture::GameCaptureTarget{std::move(game), target.game_status});
}

std::optional<CaptureMode> take_changed_capture_target(CaptureTarget& target) {
    if (!target.cell || target.cell->generation() == target.version) return std::nullopt;
    auto [mode, version] = current_capture_target(*target.cell);
    target.version = version;
    if (mode == target.mode) return std::nullopt;
    if (target.game_status) target.game_status->set_session_game_mode(captures_game_window(mode));
    return std::exchange(target.mode, std::move(mode));
}

PipelineSupervisor::PipelineSupervisor(SupervisorSetup setup, const base::Clock& clock)
    : setup_(std::move(setup)), clock_(clock) {
    next_poll_ = clock_.now() + kPollInterval;
    moves_seen_ = moves_baseline_ = setup_.gauges->pointer_moves.load(std::memory_order_relaxed);
}

void PipelineSupervisor::watch_call(encode::WatchedCall kind, base::Instant now) {
    auto& g = *setup_.gauges;
    g.watched_call.store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
    g.watched_call_start_ms.store(g.stamp(now), std::memory_order_release);
}

void PipelineSupervisor::clear_watched_call() { setup_.gauges->watched_call_start_ms.store(0, std::memory_order_release); }

std::string PipelineSupervisor::since_capture_ms(base::Instant now) const {
    const auto& g = *setup_.gauges;
    std::uint64_t last = g.last_frame_ms.load(std::memory_order_relaxed);
    if (last == 0) return "-";
    std::uint64_t now_ms = g.stamp(now);
    return std::to_string(now_ms > last ? now_ms - last : 0);
}

std::optional<std::string> PipelineSupervisor::start_new_capturer(std::unique_ptr<capture::Capturer>& slot) {
    auto made = start_capture(setup_.target);
    if (!made) return "create: " + made.error().display();
    if (auto r = (*made)->start(*setup_.frames, setup_.controls); !r) return "start: " + r.error().display();
    slot = std::move(*made);
    return std::nullopt;
}

std::uint64_t PipelineSupervisor::drain(FrameQueue& queue) {
    std::uint64_t n = 0;
    while (queue.try_recv()) ++n;
    return n;
}

void PipelineSupervisor::clear_stall_evidence() {
    moves_seen_ = moves_baseline_ = setup_.gauges->pointer_moves.load(std::memory_order_relaxed);
    first_move_.reset();
    last_move_.reset();
}

// --- encoder outcome

void PipelineSupervisor::note_encoded_frame(base::Instant now) {
    auto& g = *setup_.gauges;
    g.last_encoded_ms.store(g.stamp(now), std::memory_order_relaxed);
    note_encoder_answered();
}

void PipelineSupervisor::note_encoder_answered() {
    errors_in_row_ = 0;
    if (encoder_failures_ != 0) {
        HLOG_INFO(kPipelineTarget, "encoder restored: the new encoder is encoding", {"failures", encoder_failures_});
        encoder_failures_ = 0;
    }
}

bool PipelineSupervisor::judge_encode_error(base::Instant now, bool panicked, const std::string& error) {
    ++errors_in_row_;
    if (panicked || errors_in_row_ >= kErrorsInRowLimit) {
        std::uint32_t count = std::exchange(errors_in_row_, 0);
        encoder_failed(now, fmt::format("{} ({} in a row, panicked={})", error, count, panicked));
        return true;
    }
    HLOG_DEBUG(kPipelineTarget, "encode error tolerated: one bad frame is not a broken encoder",
               {"in_row", errors_in_row_}, {"limit", kErrorsInRowLimit});
    return false;
}

void PipelineSupervisor::encoder_failed(base::Instant now, const std::string& reason) {
    ++encoder_failures_;
    const std::uint32_t n = encoder_failures_;
    if (n > kEncoderGiveUpAfter) {
        HLOG_ERROR(kPipelineTarget,
                   fmt::format("the encoder could not be brought back ({}); ending the session", reason),
                   {"failures", n});
        if (!verdict_) verdict_ = PipelineCause::encoder_error;
    } else {
        HLOG_WARN(kPipelineTarget, log::format("encoder failed: {}; making a new one", reason), {"failures", n},
                  {"retry_in_ms", std::uint64_t{n - 1} * 1000});
        replacement_due_ = now + std::chrono::seconds(n - 1);
    }
    publish_pipeline_state();
}

std::unique_ptr<encode::VideoEncoder> PipelineSupervisor::replace_encoder(base::Instant now) {
    if (verdict_ || !replacement_due_ || now < *replacement_due_) return nullptr;
    HLOG_DEBUG(kPipelineTarget, "recreating the encoder", {"failures", encoder_failures_});
    watch_call(encode::WatchedCall::encoder_creation, now);
    auto made = setup_.make_encoder ? setup_.make_encoder() : base::fail("no encoder factory");
    clear_watched_call();
    if (!made) {
        encoder_failed(now, fmt::format("could not create one: {}", made.error().display()));
        return nullptr;
    }
    replacement_due_.reset();
    std::uint32_t restarts = setup_.gauges->restarts.fetch_add(1, std::memory_order_relaxed) + 1;
    HLOG_INFO(kPipelineTarget, "encoder recreated; its first frame will be a keyframe", {"failures", encoder_failures_},
              {"restarts", restarts});
    publish_pipeline_state();
    return std::move(*made);
}

// --- capture outcome

void PipelineSupervisor::capture_failed(base::Instant now, PipelineCause cause, const std::string& reason) {
    ++capture_failures_;
    const std::uint32_t n = capture_failures_;
    if (n > kCaptureGiveUpAfter) {
        HLOG_ERROR(kPipelineTarget, log::format("capture could not be brought back ({}); ending the session", reason),
                   {"failures", n}, {"cause", cause_name(cause)});
        if (!verdict_) verdict_ = cause;
    } else {
        const auto pause = n == 1 ? base::Duration::zero() : base::Duration(std::chrono::seconds(1u << (n - 2)));
        HLOG_WARN(kPipelineTarget, log::format("capture failed: {}", reason), {"failures", n},
                  {"cause", cause_name(cause)}, {"retry_in_ms", base::to_ms(pause)});
        state_ = CaptureState::down;
        state_cause_ = cause;
        state_at_ = now + pause;
    }
    publish_pipeline_state();
}

void PipelineSupervisor::restart_capture(base::Instant now, PipelineCause cause, std::string_view why,
                                         FrameQueue& queue) {
    HLOG_INFO(kPipelineTarget, "restarting capture", {"cause", cause_name(cause)}, {"why", why},
              {"game_only", captures_game_window(setup_.target.mode)}, {"failures", capture_failures_},
              {"since_capture_ms", since_capture_ms(now)});
    const base::Instant started = clock_.now();
    watch_call(encode::WatchedCall::capture, started);
    std::uint64_t stale = 0;
    std::optional<std::string> failure;
    with_capturer(*setup_.capturer, [&](std::unique_ptr<capture::Capturer>& slot) {
        if (slot) slot->stop();
        stale = drain(queue);
        failure = start_new_capturer(slot);
    });
    const base::Duration took = clock_.now() - started;
    clear_watched_call();
    if (failure) {
        HLOG_DEBUG(kPipelineTarget, "capture restart attempt failed", {"took_ms", base::to_ms(took)},
                   {"stale_frames_discarded", stale});
        capture_failed(now + took, cause, *failure);
        return;
    }
    auto& g = *setup_.gauges;
    std::uint32_t restarts = g.restarts.fetch_add(1, std::memory_order_relaxed) + 1;
    g.restart_generation.fetch_add(1, std::memory_order_relaxed);
    g.last_restart_cause.store(static_cast<std::uint8_t>(cause) + 1, std::memory_order_relaxed);
    setup_.keyframe_wanted->store(true, std::memory_order_release);
    state_ = CaptureState::settling;
    state_cause_ = cause;
    state_at_ = now + took;
    next_poll_ = state_at_ + kPollInterval;
    clear_stall_evidence();
    HLOG_INFO(kPipelineTarget, "capture restarted; the next frame will be a keyframe", {"cause", cause_name(cause)},
              {"took_ms", base::to_ms(took)}, {"stale_frames_discarded", stale}, {"restarts", restarts});
}

std::uint8_t PipelineSupervisor::state_cause_byte() const { return static_cast<std::uint8_t>(state_cause_) + 1; }

void PipelineSupervisor::publish_pipeline_state() {
    PipelineState state = PipelineState::ok;
    std::uint8_t cause = 0;  // cause code plus one; 0: none
    if (verdict_) {
        state = PipelineState::failed;
        cause = static_cast<std::uint8_t>(*verdict_) + 1;
    } else if (state_ == CaptureState::settling || state_ == CaptureState::down) {
        state = PipelineState::restarting;
        cause = state_cause_byte();
    } else if (replacement_due_) {
        state = PipelineState::restarting;
        cause = static_cast<std::uint8_t>(PipelineCause::encoder_error) + 1;
    }
    auto& g = *setup_.gauges;
    std::uint8_t from = g.state.exchange(static_cast<std::uint8_t>(state), std::memory_order_acq_rel);
    std::uint8_t from_cause = g.cause.exchange(cause, std::memory_order_acq_rel);
    if (from == static_cast<std::uint8_t>(state) && from_cause == cause) return;
    g.state_changed->notify();
    auto cause_text = [](std::uint8_t c) {
        return c == 0 ? std::string("-") : std::string(cause_name(static_cast<PipelineCause>(c - 1)));
    };
    HLOG_INFO(kPipelineTarget, "pipeline state changed", {"from", state_name(static_cast<PipelineState>(from))},
              {"from_cause", cause_text(from_cause)}, {"to", state_name(state)}, {"cause", cause_text(cause)},
              {"restarts", g.restarts.load(std::memory_order_relaxed)});
}

void PipelineSupervisor::finish_supervisor() {
    if (finished_) return;
    finished_ = true;
    auto held = setup_.capturer->try_lock();
    if (held) {
        std::unique_ptr<capture::Capturer>& slot = **held;
        if (slot) slot->stop();
        if (held->poisoned()) {
            HLOG_DEBUG(kPipelineTarget,
                       "pipeline supervisor finished; capture stopped (its lock was poisoned by a panic)");
        } else {
            HLOG_DEBUG(kPipelineTarget, "pipeline supervisor finished; capture stopped");
        }
    } else {
        HLOG_DEBUG(kPipelineTarget,
                   "pipeline supervisor finished; the capture is being stopped by the session's capture-stop thread "
                   "(it holds the capturer), not waited for here");
    }
    setup_.secure_desktop.reset();
}

// --- turn steps

void PipelineSupervisor::begin_hold(base::Instant now, FrameQueue& queue) {
    const CaptureState was = state_;
    watch_call(encode::WatchedCall::capture, now);
    const base::Instant started = clock_.now();
    bool in_place = false;
    std::uint64_t stale = 0;
    with_capturer(*setup_.capturer, [&](std::unique_ptr<capture::Capturer>& slot) {
        if (!slot) return;
        if (was != CaptureState::down) in_place = slot->hold(true);
        if (!in_place) slot->stop();
    });
    const base::Instant returned = clock_.now();
    stale = drain(queue);
    clear_watched_call();
    if (refused_ != 0) {
        HLOG_DEBUG(kPipelineTarget,
                   "frames refused for a mode change before the hold; the capture is replaced after it",
                   {"refused", refused_});
        refused_ = 0;
    }
    clear_stall_evidence();
    state_ = CaptureState::held;
    held_in_place_ = in_place;
    state_at_ = now + (returned - started);
    HLOG_DEBUG(kPipelineTarget,
               fmt::format("background hold: {}",
                           in_place ? "the game capture delivers nothing (a live window capture keeps running, its "
                                      "frames dropped; no black frames) and keeps watching the window; no check, no "
                                      "stall evidence and no mode change until the hold ends"
                                    : "capture stopped; no check, no stall evidence and no mode change until the hold "
                                      "ends"),
               {"was", capture_state_name(was)}, {"watching", in_place}, {"stop_ms", base::to_ms(returned - started)},
               {"stale_frames_discarded", stale}, {"game_only", captures_game_window(setup_.target.mode)},
               {"failures", capture_failures_}, {"since_capture_ms", since_capture_ms(now)});
}

void PipelineSupervisor::end_hold(base::Instant now, FrameQueue& queue) {
    auto changed = take_changed_capture_target(setup_.target);
    if (changed) {
        HLOG_INFO(kPipelineTarget,
                  "capture mode changed during the background hold; the capture resumes in the new mode",
                  {"from", describe_capture_mode(*changed)}, {"to", describe_capture_mode(setup_.target.mode)});
        capture_failures_ = 0;
    }
    const base::Instant started = clock_.now();
    watch_call(encode::WatchedCall::capture, started);
    std::optional<std::string> failure;
    std::uint64_t stale = 0;
    std::string_view how = "started";
    with_capturer(*setup_.capturer, [&](std::unique_ptr<capture::Capturer>& slot) {
        if (held_in_place_ && !changed && slot && slot->hold(false)) {
            how = "released";
            return;
        }
        if (slot) slot->stop();
        stale = drain(queue);
        failure = start_new_capturer(slot);
    });
    const base::Instant returned = clock_.now();
    clear_watched_call();
    const auto start_ms = base::to_ms(returned - started);
    const auto held_ms = base::whole_ms(now - state_at_);
    if (failure) {
        HLOG_WARN(kPipelineTarget,
                  fmt::format("background hold over, but the capture could not start again ({}); the restart path "
                              "takes over",
                              *failure),
                  {"start_ms", start_ms}, {"held_ms", held_ms});
        state_ = CaptureState::running;  // left by capture_failed
        capture_failed(now, PipelineCause::capture_lost, *failure);
        return;
    }
    setup_.keyframe_wanted->store(true, std::memory_order_release);
    state_ = CaptureState::resuming;
    state_at_ = now + (returned - started);
    next_poll_ = state_at_ + kPollInterval;
    clear_stall_evidence();
    HLOG_DEBUG(kPipelineTarget, "background hold over: capture started again; the next frame is a keyframe",
               {"how", how}, {"start_ms", start_ms}, {"held_ms", held_ms}, {"stale_frames_discarded", stale},
               {"game_only", captures_game_window(setup_.target.mode)});
}

void PipelineSupervisor::turn_steps(base::Instant now, FrameQueue& queue) {
    if (verdict_) {
        publish_pipeline_state();
        return;
    }
    const bool hold = setup_.controls->background_hold->load(std::memory_order_acquire);
    if (hold && state_ != CaptureState::held) begin_hold(now, queue);
    if (hold && state_ == CaptureState::held) {
        publish_pipeline_state();
        return;
    }
    if (!hold && state_ == CaptureState::held) end_hold(now, queue);

    const std::uint64_t moves = setup_.gauges->pointer_moves.load(std::memory_order_relaxed);
    if (moves != moves_seen_) {
        moves_seen_ = moves;
        if (moves > moves_baseline_) {
            if (!first_move_) first_move_ = now;
            last_move_ = now;
        }
    }

    if (state_ != CaptureState::held && !verdict_) {
        if (auto changed = take_changed_capture_target(setup_.target)) {
            HLOG_INFO(kPipelineTarget, "capture mode changed during the session; replacing the capture",
                      {"from", describe_capture_mode(*changed)}, {"to", describe_capture_mode(setup_.target.mode)},
                      {"frames_refused", refused_});
            refused_ = 0;
            capture_failures_ = 0;
            clear_stall_evidence();
            restart_capture(now, PipelineCause::capture_lost, "capture mode changed", queue);
        }
    }

    if ((state_ == CaptureState::running || state_ == CaptureState::settling || state_ == CaptureState::resuming) &&
        now >= next_poll_) {
        next_poll_ = now + kPollInterval;
        std::optional<std::string> failure;
        with_capturer(*setup_.capturer, [&](std::unique_ptr<capture::Capturer>& slot) {
            if (!slot) return;
            if (auto st = slot->status(); !st) failure = st.error().display();
        });
        if (failure) capture_failed(now, PipelineCause::capture_lost, *failure);
    }

    if (state_ == CaptureState::down && !verdict_ && now >= state_at_) {
        restart_capture(now, state_cause_, "the capture failed", queue);
    }
    if (state_ == CaptureState::settling && now - state_at_ >= kSettle) {
        HLOG_DEBUG(kPipelineTarget,
                   "no frame since capture was restarted; nothing says it failed (a still screen sends none either), "
                   "so it is taken as running",
                   {"cause", cause_name(state_cause_)}, {"settle_ms", 2000});
        state_ = CaptureState::running;
    }
    if (state_ == CaptureState::resuming && now - state_at_ >= kResumeWait) {
        HLOG_WARN(kPipelineTarget,
                  "background hold over, but the capture started again has delivered no frame; taken as running (a "
                  "check or a stall restart answers it if it is not)",
                  {"waited_ms", base::whole_ms(now - state_at_)}, {"within_ms", 1000},
                  {"game_only", captures_game_window(setup_.target.mode)});
        state_ = CaptureState::running;
    }

    if (setup_.secure_desktop) {
        std::optional<SecureDesktopKind> kind = setup_.secure_desktop->get();
        if (kind != secure_kind_) {
            const bool pending = first_move_.has_value();
            HLOG_DEBUG(kPipelineTarget,
                       fmt::format("pipeline: {}", kind ? "the input is on a secure desktop; pointer moves without a "
                                                          "frame are no stall while it lasts"
                                                        : "the input is back on the ordinary desktop; pointer moves "
                                                          "count again"),
                       {"secure_desktop", secure_desktop::kind_text(kind)}, {"unanswered_moves", pending});
            clear_stall_evidence();
            secure_kind_ = kind;
        }
        if (secure_kind_ && first_move_) {
            HLOG_TRACE(kPipelineTarget, "pointer moves without a frame ignored: secure desktop");
            clear_stall_evidence();
        }
    }
    if (state_ == CaptureState::running && !secure_kind_ && !verdict_) stall_steps(now, queue);
    publish_pipeline_state();
}

void PipelineSupervisor::stall_steps(base::Instant now, FrameQueue& queue) {
    if (!first_move_) return;
    if (captures_game_window(setup_.target.mode)) {
        HLOG_TRACE(kPipelineTarget, "pointer moves without a frame ignored in game mode");
        clear_stall_evidence();
        return;
    }
    const base::Duration waited = now - *first_move_;
    const base::Duration spread = *last_move_ - *first_move_;
    if (waited < kStallWait || spread < kStallSpread) return;
    const std::uint64_t current = setup_.gauges->pointer_moves.load(std::memory_order_relaxed);
    const std::uint64_t moves = current > moves_baseline_ ? current - moves_baseline_ : 0;
    if (next_stall_restart_ && *next_stall_restart_ > now) {
        HLOG_DEBUG(kPipelineTarget,
                   "capture looks stalled again, but it was restarted for that recently; the cursor may simply not be "
                   "moving (input refused, secure desktop), so waiting",
                   {"moves", moves}, {"waited_ms", base::to_ms(waited)}, {"since_capture_ms", since_capture_ms(now)},
                   {"next_restart_in_ms", base::to_ms(*next_stall_restart_ - now)});
        clear_stall_evidence();
        return;
    }
    if (last_stall_restart_ && now - *last_stall_restart_ >= kStallGapReset) {
        HLOG_DEBUG(kPipelineTarget, "no stall restart for a long while; the gap between them is reset");
        stall_gap_ = kStallGapStart;
    }
    HLOG_WARN(kPipelineTarget,
              "capture stalled: the pointer moved on the captured screen and no frame followed; restarting capture",
              {"moves", moves}, {"waited_ms", base::to_ms(waited)}, {"spread_ms", base::to_ms(spread)},
              {"since_capture_ms", since_capture_ms(now)},
              {"next_gap_s", std::chrono::duration_cast<std::chrono::seconds>(stall_gap_).count()});
    last_stall_restart_ = now;
    next_stall_restart_ = now + stall_gap_;
    stall_gap_ = std::min<base::Duration>(stall_gap_ * 2, kStallGapMax);
    clear_stall_evidence();
    restart_capture(now, PipelineCause::capture_stalled, "pointer moves with no frame", queue);
}

bool PipelineSupervisor::admit_frame(base::Instant now) {
    auto [mode, version] = setup_.target.cell ? current_capture_target(*setup_.target.cell)
                                              : std::pair{setup_.target.mode, setup_.target.version};
    (void)version;
    if (!(mode == setup_.target.mode)) {
        ++refused_;
        if (refused_ == 1) {
            HLOG_DEBUG(kPipelineTarget,
                       "frame refused: the capture mode changed and this capture was made for the old one; it is "
                       "replaced at the supervisor's next look",
                       {"capture", describe_capture_mode(setup_.target.mode)});
        } else {
            HLOG_TRACE(kPipelineTarget, "frame refused: the capture mode changed", {"refused", refused_});
        }
        return false;
    }
    if (refused_ != 0) {
        HLOG_DEBUG(kPipelineTarget, "frames admitted again: the capture mode is back to this capture's",
                   {"refused", refused_});
        refused_ = 0;
    }
    auto& g = *setup_.gauges;
    g.last_frame_ms.store(g.stamp(now), std::memory_order_relaxed);
    clear_stall_evidence();
    switch (state_) {
        case CaptureState::settling:
            HLOG_INFO(kPipelineTarget, "capture restored: first frame since the restart",
                      {"cause", cause_name(state_cause_)}, {"after_ms", base::whole_ms(now - state_at_)},
                      {"restarts", g.restarts.load(std::memory_order_relaxed)});
            state_ = CaptureState::running;
            capture_failures_ = 0;
            publish_pipeline_state();
            break;
        case CaptureState::down:
            HLOG_TRACE(kPipelineTarget, "frame from before the capture failed; restart still pending",
                       {"cause", cause_name(state_cause_)});
            break;
        case CaptureState::held:
            HLOG_TRACE(kPipelineTarget, "frame during the background hold: from the capture just stopped");
            break;
        case CaptureState::resuming:
            HLOG_DEBUG(kPipelineTarget,
                       "background hold over: the capture started again delivered its first frame (the keyframe the "
                       "viewer resumes on)",
                       {"first_frame_ms", base::whole_ms(now - state_at_)}, {"game_only", captures_game_window(setup_.target.mode)});
            state_ = CaptureState::running;
            capture_failures_ = 0;
            break;
        case CaptureState::running:
            if (capture_failures_ != 0) {
                HLOG_DEBUG(kPipelineTarget, "a frame arrived: the capture failure count is cleared",
                           {"failures", capture_failures_});
                capture_failures_ = 0;
            }
            break;
    }
    return true;
}

}  // namespace halvern::core::pipeline
