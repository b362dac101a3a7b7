/*
 * Builds a StartedSession one blocking step at a time. run_session_start awaits a helper for each
 * step; the helper packs the work, and the undo for a value that arrives late, into two closures
 * and hands both to offload_blocking_step. The StepOutcome that comes back tells whether the step
 * finished at all, while a failure of the work itself travels inside its value, so callers check
 * the two separately. One deadline is shared by the steps, and what an earlier step produced stays
 * owned by the coroutine until the result is returned or the start is given up.
 */
#include "core/session/session/start.hpp"

#include <utility>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"

namespace halvern::core::session {

namespace {

using offload::StepOutcome;
using EncoderResult = base::Result<std::unique_ptr<encode::VideoEncoder>>;

// Carries success and failure alike: a failed step fills stage and error and leaves capturer null,
// a successful one sets capturer and leaves error empty. The late undo relies on that null to know
// there is nothing to stop.
struct CaptureStepValue {
    game_access::CaptureMode mode;
    std::unique_ptr<capture::Capturer> capturer;
    std::string stage;                // of the failure
    std::optional<base::Error> error;  // none when started
};

// Called only on outcomes that are not done. A given-up step is reported as a timeout; for the
// other kind the outcome's own failure text is used.
template <class T>
std::string why_of(const StepOutcome<T>& outcome) {
    return outcome.kind == StepOutcome<T>::Kind::GivenUp ? std::string("timed out") : outcome.failure;
}

// Clamped at zero, so a step begun after the deadline never gets a negative limit. With a 10 s
// budget and an encoder step that took 4 s, the capture step gets 6 s; at 12 s the result is zero.
base::Duration left_until(base::Instant deadline, base::Instant now) {
    return now >= deadline ? base::Duration::zero() : deadline - now;
}

// The input-open step's value: the session's input with the reach
// baseline read as it opened (none without a reach account).
struct OpenedInput {
    input_session::SharedInputSession input;
    // Decides later whether the session gets an input-end record: run_session_start makes one only
    // when this is set.
    std::optional<input_reach::ReachState> baseline;
};

// A session's input-end record over its open input and its reach baseline:
// the report closes the gate for good and ends the injector's session when
// that close was its own.
std::shared_ptr<input_reach::InputEndSlot> make_input_end(std::shared_ptr<input_reach::InputReach> reach,
                                                          std::string session, const input_reach::ReachState& baseline,
                                                          input_session::SharedInputSession input) {
    // Both callbacks copy the shared pointer, so the input stays alive for as long as the record
    // may still call them, even after the session has let go of its own reference.
    input_reach::InputEnd end{std::move(session), baseline,
                              [input] { return input_session::refuse_input_session(*input); },
                              [input] { input_session::call_injector_blocking(*input); }};
    return std::make_shared<input_reach::InputEndSlot>(std::move(reach), std::move(end));
}

// The three blocking steps of a start, each with the undo its thread runs on
// a value that came after the start gave up on it.

base::rt::Awaitable<StepOutcome<EncoderResult>> make_encoder_step(offload::Offload offload, std::string session,
                                                                  base::Duration limit,
                                                                  encode::EncoderFactory factory) {
    std::function<EncoderResult()> make = [factory = std::move(factory)] { return factory(); };
    // An encoder that comes late needs no call to shut it down: taking the result by value
    // destroys it when this empty function returns.
    std::function<void(EncoderResult)> drop_encoder = [](EncoderResult) {};
    co_return co_await offload::offload_blocking_step<EncoderResult>(std::move(offload), std::move(session),
                                                                     "make-encoder", limit, std::move(make),
                                                                     std::move(drop_encoder));
}

base::rt::Awaitable<StepOutcome<CaptureStepValue>> capture_start_step(
    offload::Offload offload, std::string session, base::Duration limit, CaptureStarter make_capturer,
    game_access::CaptureMode mode, capture::CaptureSender sender, capture::ControlsHandle controls,
    std::shared_ptr<capture::GameStatus> status) {
    // Runs on the step's thread, so it reports through its return value and leaves the logging of
    // a failure to run_session_start. A capturer whose start failed never leaves this closure.
    std::function<CaptureStepValue()> start = [make_capturer = std::move(make_capturer), mode,
                                               sender = std::move(sender), controls = std::move(controls),
                                               status = std::move(status)] {
        CaptureStepValue out{mode, nullptr, {}, std::nullopt};
        auto capturer = make_capturer(mode, status);
        if (!capturer) {
            out.stage = "capturer init";
            out.error = capturer.error();
            return out;
        }
        if (auto started = (*capturer)->start(sender, controls); !started) {
            out.stage = "capture start";
            out.error = started.error();
            return out;
        }
        out.capturer = std::move(*capturer);
        return out;
    };
    // Copies the session id, because the original is moved into the step call below. A late value
    // without a capturer is a failed start and needs no undo; one with a capturer is already
    // running and has no other owner, so it is stopped here.
    std::function<void(CaptureStepValue)> stop_late = [session](CaptureStepValue late) {
        if (!late.capturer) return;
        late.capturer->stop();
        HLOG_WARN(kTarget, "capture came up after its session was given up; stopped", {"session", session});
    };
    co_return co_await offload::offload_blocking_step<CaptureStepValue>(
        std::move(offload), std::move(session), "capture-start", limit, std::move(start), std::move(stop_late));
}

base::rt::Awaitable<StepOutcome<OpenedInput>> input_open_step(
    offload::Offload offload, std::string session, base::Duration limit, StartNeighbours neighbours,
    std::optional<input_session::GameContext> game_context,
    std::shared_ptr<own_windows::OwnWindowGuard> own_window_guard) {
    // Mutable because the closure drops its own reach reference once it has used it.
    std::function<OpenedInput()> open = [injector = neighbours.injector, game_context = std::move(game_context),
                                         guard = std::move(own_window_guard), hotkeys = neighbours.owner_hotkeys,
                                         reach = neighbours.reach, &clock = offload.clock()]() mutable {
        auto began = clock.now();
        // The backend's session is started before the InputSession that uses the injector is
        // built; open_ms covers both.
        input_session::blocking_call([&injector] { injector->backend_session_start(); });
        OpenedInput out{std::make_shared<input_session::InputSession>(injector, game_context, guard, hotkeys),
                        std::nullopt};
        const std::uint64_t open_ms = base::whole_ms(clock.now() - began);
        // Without a reach account the baseline stays empty, which is a normal success and not a
        // failure of the step.
        if (!reach) {
            HLOG_DEBUG(kTarget, "session input opened", {"open_ms", open_ms});
            return out;
        }
        const base::Instant read = clock.now();
        out.baseline = reach->read_reach_state();
        // Released as soon as the baseline is read, so the reach account is not kept alive by this
        // closure for as long as the step holds it.
        reach.reset();
        HLOG_DEBUG(kTarget, "session input opened; reach baseline read", {"open_ms", open_ms},
                   {"reach_ms", base::whole_ms(clock.now() - read)}, {"driver", input_reach::driver_name(out.baseline->driver)});
        return out;
    };
    // A late input never made its record: nothing of it is reported.
    std::function<void(OpenedInput)> close_late = [session](OpenedInput late) {
        // Refused first and closed second, the same order SessionStartGuard keeps.
        input_session::mark_input_refused(*late.input, "it opened after its session was given up");
        (void)offload::close_session_input(*late.input);
        HLOG_WARN(kTarget, "input opened after its session was given up; closed", {"session", session});
    };
    co_return co_await offload::offload_blocking_step<OpenedInput>(
        std::move(offload), std::move(session), "input-open", limit, std::move(open), std::move(close_late));
}

}  // namespace

// Adds the input opens still running to the abandoned jobs of the four input kinds. With refuse_at
// 3, one running open and two abandoned closes make 3 and refuse the start; one of each makes 2
// and lets it go on. Running input-end, input-close and release-all jobs are only logged, since
// they may be ordinary teardowns of other sessions.
bool refuse_for_stuck_input(const offload::OffloadBook& book, std::string_view session, std::size_t refuse_at) {
    const auto& running = book.running_jobs;
    const auto& abandoned = book.abandoned_jobs;
    std::size_t input_open_running = running.of("input-open");
    std::size_t input_abandoned = abandoned.of("input-open") + abandoned.of("input-end") +
                                  abandoned.of("input-close") + abandoned.of("release-all");
    if (input_open_running + input_abandoned < refuse_at) {
        HLOG_TRACE(kTarget, "no stuck input jobs in the way of the start", {"session", session},
                   {"input_open_running", input_open_running}, {"input_abandoned", input_abandoned});
        return false;
    }
    HLOG_ERROR(kTarget,
               "session start refused at once: the input driver's lock is stuck (calls on it do not return), so no "
               "session's input could open; restarting the app frees it",
               {"session", session}, {"input_open_running", input_open_running}, {"input_abandoned", input_abandoned},
               {"refuse_at", refuse_at}, {"input_end_running", running.of("input-end")},
               {"input_close_running", running.of("input-close")}, {"release_all_running", running.of("release-all")},
               {"abandoned_all", book.abandoned_count.load(std::memory_order_acquire)});
    return true;
}

base::rt::Awaitable<StartResult> run_session_start(offload::Offload offload, StartLimits limits,
                                                   StartNeighbours neighbours, StartRequest request,
                                                   offload::TeardownRegistry teardowns) {
    auto& clock = offload.clock();
    // Fixed once, before the first step, so time spent in one step is taken from the next ones.
    // The addition saturates, so a very large budget cannot wrap round to a deadline in the past.
    const base::Instant deadline = base::rt::saturating_add(clock.now(), limits.start_budget);
    const std::string& session = request.session;
    const std::uint64_t limit_ms = base::whole_ms(limits.start_budget);
    if (refuse_for_stuck_input(*offload.book, session, limits.refuse_at)) co_return std::unexpected("internal_error");

    // A request without a target captures the whole desktop.
    game_access::CaptureMode mode =
        request.target ? request.target->mode() : game_access::CaptureMode(game_access::Desktop{});
    bool game_only = !std::holds_alternative<game_access::Desktop>(mode);
    // Set before the capturer is made, because the capture step hands the same status object to
    // it.
    if (request.game_status) request.game_status->set_session_game_mode(game_only);
    HLOG_DEBUG(kTarget, "capture mode at session start", {"session", session}, {"game_only", game_only},
               {"capture", game_access::describe_capture_mode(mode)});

    auto made = co_await make_encoder_step(offload, session, left_until(deadline, clock.now()), neighbours.make_encoder);
    // Two levels of failure: this one means the step did not come back with a value, the next
    // check means the factory ran and returned an error. Only after both may the value be
    // dereferenced twice to reach the encoder.
    if (!made.done()) {
        HLOG_ERROR(kTarget, "encoder init did not come back; the session is given up", {"session", session},
                   {"limit_ms", limit_ms}, {"why", why_of(made)});
        co_return std::unexpected("encoder_error");
    }
    if (!*made.value) {
        HLOG_ERROR(kTarget, "encoder init failed: " + made.value->error().display(), {"session", session});
        co_return std::unexpected("encoder_error");
    }
    std::unique_ptr<encode::VideoEncoder> encoder = std::move(**made.value);

    // The frame channel holds two frames: a stuck encode thread costs two
    // frames of memory, never a queue of them.
    auto [frames_tx, frames_rx] = capture::capture_channel();
    auto frames = std::make_shared<capture::CaptureReceiver>(std::move(frames_rx));

    // The sending end is copied, not moved, because the StartedSession needs it again as
    // frames_sender.
    auto captured = co_await capture_start_step(offload, session, left_until(deadline, clock.now()),
                                                neighbours.start_capture, mode, frames_tx, request.controls,
                                                request.game_status);
    // Nothing to stop on this path: a capture that still comes up after the step was given up is
    // stopped by that step's late undo. The encoder is freed with the coroutine's own variables.
    if (!captured.done()) {
        HLOG_ERROR(kTarget, "capture start did not come back; the session is given up", {"session", session},
                   {"limit_ms", limit_ms}, {"why", why_of(captured)});
        co_return std::unexpected("capture_error");
    }
    if (captured.value->error) {
        HLOG_ERROR(kTarget, captured.value->stage + " failed: " + captured.value->error->display(),
                   {"session", session});
        co_return std::unexpected("capture_error");
    }
    // A shared cell, so that either the capture-stop job below or the started session can take the
    // capturer over.
    auto capturer = std::make_shared<offload::CapturerCell>(std::move(captured.value->capturer));

    std::optional<input_session::GameContext> game_context;
    if (request.target) game_context = input_session::GameContext{request.target, request.game_status};
    // Input is opened last, so neither an encoder nor a capture failure leaves an open input
    // behind.
    auto opened = co_await input_open_step(offload, session, left_until(deadline, clock.now()), neighbours,
                                           std::move(game_context), request.own_window_guard);
    if (!opened.done()) {
        const auto& running = offload.book->running_jobs;
        HLOG_ERROR(kTarget, "session input did not open (the input driver's lock is held); the session is given up",
                   {"session", session}, {"limit_ms", limit_ms}, {"why", why_of(opened)},
                   {"input_end_running", running.of("input-end")}, {"input_close_running", running.of("input-close")},
                   {"release_all_running", running.of("release-all")},
                   {"input_open_running", running.of("input-open")},
                   {"abandoned", offload.book->abandoned_count.load(std::memory_order_acquire)});
        // The capture step has finished, so its late undo no longer covers the running capturer.
        // This is the one failure path that must hand it over for stopping; a new failing step
        // added after the capture needs the same.
        offload::offload_capture_stop(offload, teardowns, session, capturer);
        co_return std::unexpected("internal_error");
    }
    // No failure return follows from here on, so the input needs no undo in this function. A
    // failing step added below would have to refuse and close it.
    input_session::SharedInputSession input = std::move(opened.value->input);
    std::shared_ptr<input_reach::InputEndSlot> input_end;
    if (opened.value->baseline) input_end = make_input_end(neighbours.reach, session, *opened.value->baseline, input);
    // The ending flag starts false and is shared, so that a holder such as SessionStartGuard can
    // raise it for others to see.
    co_return StartedSession{std::move(encoder), std::move(capturer), std::make_shared<std::atomic<bool>>(false),
                             std::move(frames), std::move(input), std::move(mode), frames_tx, std::move(input_end)};
}

}  // namespace halvern::core::session
