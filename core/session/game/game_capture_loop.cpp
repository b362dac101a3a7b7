/*
 * Decides step by step whether the game's picture, a black frame or nothing goes out. A step takes
 * a snapshot of the gate, settles the start and end of holds, runs the finder pass when due,
 * judges the live capture, sends a due black frame and returns the next deadline. The finder pass
 * starts and stops captures, while a failed capture arms a growing pause and black frames until a
 * later pass tries again. The gate's generation number identifies one capture and its epoch one
 * hold, which is how work for an older one is recognised and dropped.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/session/game/game_capture.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::game {
namespace {

// True for an empty text and for one made only of Unicode white space, so a path of blanks counts
// as not set.
bool i18n_blank(std::string_view text) { return i18n::trim_unicode(text).empty(); }

// Clears the lowest bit and lifts small values to 2: 0, 1, 2 and 3 give 2, and 5 gives 4. The
// value must fit 32 bits, which both callers ensure by clamping or by starting from 32-bit sizes.
std::uint32_t even_at_least_2(std::uint64_t v) {
    v &= ~std::uint64_t{1};
    return static_cast<std::uint32_t>(v < 3 ? 2 : v);
}

std::uint64_t round_clamped(double v) {
    double r = std::round(v);
    // Written as a negation so that NaN, which fails every comparison, gives 0 as well.
    if (!(r > 0)) return 0;
    // The cap comes before the cast because converting a double outside the target's range is
    // undefined.
    return r >= 4'294'967'295.0 ? 4'294'967'295u : static_cast<std::uint64_t>(r);
}

}  // namespace

// Scales both sides by one factor so the picture keeps its shape. A known 1920x1080 under a bound
// of 720 gives the factor 2/3 and so 1280x720; with no known size and a bound of 1080 the result
// is 1280x720 unscaled. Sides and bound are raised to at least 2 first, so no division by zero can
// occur.
capture::FrameSize black_frame_size(std::optional<capture::FrameSize> known, std::uint32_t bound) {
    std::uint64_t w = known ? std::max<std::uint32_t>(known->width, 2) : 1280;
    std::uint64_t h = known ? std::max<std::uint32_t>(known->height, 2) : 720;
    std::uint64_t b = std::max<std::uint32_t>(bound, 2);
    std::uint64_t out_w = 0, out_h = 0;
    // A picture that already fits is never enlarged, only made even: 1367x769 under 1080 becomes
    // 1366x768.
    if (w <= 2'147'483'647u && h <= b) {
        out_w = w & ~std::uint64_t{1};
        out_h = h;
    } else {
        // The smaller factor wins, so both limits hold. For 1366x768 under 720 it is 0.9375: the
        // width 1280.6 rounds to 1281 and is then cut to 1280, the height is 720.
        double f = std::min(2'147'483'647.0 / static_cast<double>(w), static_cast<double>(b) / static_cast<double>(h));
        out_w = even_at_least_2(round_clamped(static_cast<double>(w) * f));
        out_h = round_clamped(static_cast<double>(h) * f);
    }
    return {static_cast<std::uint32_t>(out_w), even_at_least_2(out_h)};
}

// Finder, starter and clock are kept as references and must outlive the loop; the status and the
// gate are shared.
GameCaptureLoop::GameCaptureLoop(std::optional<config::GameBinding> game, std::shared_ptr<capture::GameStatus> status,
                                 std::shared_ptr<FrameGate> gate, capture::ControlsHandle controls,
                                 capture::GameWindowFinder& finder, capture::WindowCaptureStarter& starter,
                                 const base::Clock& clock)
    : game_(std::move(game)), status_(std::move(status)), gate_(std::move(gate)), controls_(std::move(controls)),
      finder_(finder), starter_(starter), clock_(clock) {}

// The order matters: holds are settled before the finder pass, which must not start a capture
// during one, and the live checks come before the black frame because they may start black frames
// that are then due in the same step.
base::Instant GameCaptureLoop::step(base::Instant now) {
    // 1. The gate's view.
    bool held = false;
    std::uint64_t epoch = 0;
    capture::HoldRecord hold_record;
    std::optional<capture::ReleaseRecord> release;
    std::uint64_t delivered = 0;
    {
        // One lock for all the values, so that they describe the same moment. It is released
        // before the work below, which takes the same mutex again.
        std::lock_guard lock(gate_->mutex);
        held = gate_->held;
        epoch = gate_->epoch;
        hold_record = gate_->hold_record;
        release = gate_->release_record;
        delivered = gate_->delivered;
    }
    // 2. A hold began since the last step.
    if (epoch != last_epoch_) {
        // Still set although the epoch moved on: the old hold ended and a new one began between
        // two steps, so step 3 never saw the end.
        if (hold_) {
            HLOG_DEBUG(kCaptureTarget,
                       "game capture: background hold over and the next one already begun, both between two steps; "
                       "acting on the newer one",
                       {"epoch", hold_->epoch}, {"next_epoch", epoch}, {"held_ms", base::to_ms(now - hold_->start)});
        }
        // Holds that came and went unseen: with a last epoch of 4 and a current one of 7, holds 5
        // and 6 were missed.
        std::uint64_t missed = epoch - last_epoch_ - 1;
        last_epoch_ = epoch;
        // Counted from the recorded beginning, or from this step if none was recorded. A hold that
        // both began and ended since the last step is still entered here and then closed by step 3
        // below.
        hold_ = Hold{epoch, hold_record.at.value_or(now)};
        if (recovery_) {
            HLOG_DEBUG(kCaptureTarget,
                       "game capture: a new background hold began before the first frame after the last one; that "
                       "one's recovery is cancelled",
                       {"epoch", epoch}, {"waited_ms", base::to_ms(now - recovery_->release)});
            recovery_.reset();
        }
        // Also clears the black-frame deadline, so step 6 stays quiet until the hold ends.
        stop_black_frames("game capture: black frames stop for the background hold");
        if (!live_) {
            HLOG_DEBUG(kCaptureTarget,
                       "game capture: background hold — no window capture is live, none is started and no black frame "
                       "goes out until it ends; the finder keeps watching the game's window",
                       {"epoch", epoch}, {"missed", missed}, {"seen_after_ms", base::to_ms(now - hold_->start)},
                       {"state", capture::state_name(memory_.state)}, {"kept", false}, {"poll_ms", 250});
        } else {
            HLOG_DEBUG(kCaptureTarget,
                       "game capture: background hold — the window capture keeps running; its frames are dropped as "
                       "they arrive, the newest retained by the capture as the picture to resume on; no frame and no "
                       "black frame goes out; the finder keeps watching the game's window",
                       {"epoch", epoch}, {"missed", missed}, {"seen_after_ms", base::to_ms(now - hold_->start)},
                       {"hwnd", capture::hwnd_text(live_->hwnd)}, {"generation", live_->generation},
                       {"frames", delivered}, {"ran_ms", base::to_ms(now - live_->start)},
                       {"state", capture::state_name(memory_.state)}, {"kept", true});
        }
    }
    // 3. The hold is over.
    bool finder_now = false;
    // Needs both a hold this loop has acted on and a gate that is no longer held, so each end is
    // handled once.
    if (hold_ && !held) {
        Hold over = *hold_;
        hold_.reset();
        capture::ReleaseRecord r;
        // The release record counts only if it belongs to this very hold. Otherwise a substitute
        // is made from the present moment, with the present frame count as the mark for spotting
        // the first new frame.
        if (hold_record.in_force || !release || release->epoch != over.epoch) {
            HLOG_DEBUG(kCaptureTarget, "game capture: the hold is over but its release is not recorded; taken as now",
                       {"epoch", over.epoch});
            r.at = now;
            r.epoch = over.epoch;
            r.delivered_at_release = delivered;
            if (live_) r.live_at_release = live_->generation;
        } else {
            r = *release;
        }
        // A release not later than the start gives zero instead of a negative time.
        base::Duration held_for = r.at > over.start ? r.at - over.start : base::Duration::zero();
        // The generation must be the same at the release and now; a capture started since then has
        // nothing to recover.
        if (live_ && r.live_at_release && *r.live_at_release == live_->generation) {
            // The first-frame watchdog starts afresh at the release, so the time spent held does
            // not count against the capture. The maximum keeps the mark from moving backwards.
            live_->watch_from = std::max(live_->watch_from, r.at);
            // From here the capture has until kResendAfter past the release to deliver a new
            // frame; then live_checks turns to the retained one.
            recovery_ = Recovery{r.at, over.epoch, live_->generation, r.delivered_at_release, held_for, {}, {}, 0};
            HLOG_DEBUG(kCaptureTarget,
                       "game capture: background hold over — the window capture kept running through it; its next "
                       "frame goes out at once, or its retained last frame if none comes in time",
                       {"epoch", over.epoch}, {"held_ms", base::to_ms(held_for)}, {"seen_after_ms", base::to_ms(now - r.at)},
                       {"arrived", hold_record.arrived},
                       {"last_arrival_ago_ms",
                        hold_record.last_arrival ? fmt::format("{}", base::to_ms(now - *hold_record.last_arrival)) : "-"},
                       {"hwnd", capture::hwnd_text(live_->hwnd)}, {"generation", live_->generation},
                       {"frames", delivered}, {"state", capture::state_name(memory_.state)}, {"kept", true},
                       {"resume_within_ms", 300});
        } else {
            const std::uint64_t cut = next_start_try_ ? base::whole_ms(*next_start_try_ - now) : 0;
            // Together with finder_now this lets the pass below start a capture in this same step,
            // even when an earlier failure had armed a pause. The length of the next pause is left
            // as it is.
            next_start_try_.reset();
            finder_now = true;
            HLOG_DEBUG(kCaptureTarget,
                       "game capture: background hold over — no window capture is live (none was, or it stopped "
                       "during the hold); capturing again at once",
                       {"epoch", over.epoch}, {"held_ms", base::to_ms(held_for)}, {"seen_after_ms", base::to_ms(now - r.at)},
                       {"arrived", hold_record.arrived}, {"state", capture::state_name(memory_.state)},
                       {"kept", false}, {"live_at_hold", hold_record.live_at_hold.has_value()},
                       {"live_at_release", r.live_at_release.has_value()}, {"retry_pause_cut_ms", cut});
        }
    }
    // 4. Finder pass.
    if (finder_now || !next_finder_ || now >= *next_finder_) {
        // Counted from now and not from the missed deadline, so a late step is not followed by a
        // burst of passes. The first step has no deadline and runs a pass at once.
        next_finder_ = now + kFinderEvery;
        finder_pass(now);
    }
    // 5. The live capture.
    if (live_) live_checks(now);
    // 6. A black frame.
    if (next_black_ && now >= *next_black_) black_frame(now);
    // 7. The next wake.
    base::Instant next = next_finder_ ? *next_finder_ : now + kFinderEvery;
    if (next_black_) next = std::min(next, *next_black_);
    // Before the first resend try the deadline is 300 ms after the release, afterwards the time
    // set for the next try.
    if (recovery_) next = std::min(next, recovery_->next_try ? *recovery_->next_try : recovery_->release + kResendAfter);
    return next;
}

// Works in three stages: choose a window, publish its state, then bring the capture in line with
// it. Unless a window is both shown and chosen, the capture stops and black frames take over;
// otherwise a capture already on that window is kept and any other is replaced.
void GameCaptureLoop::finder_pass(base::Instant now) {
    BindOutcome outcome;
    if (!game_) {
        outcome = {std::nullopt, "no game is bound", GameWindowState::absent};
    } else if (i18n_blank(game_->exe_path)) {
        // An incomplete binding ends up as absent without asking the finder at all.
        outcome = {std::nullopt, "the bound exe path is empty", GameWindowState::absent};
    } else if (i18n_blank(game_->window_class)) {
        outcome = {std::nullopt, "the bound window class is empty", GameWindowState::absent};
    } else {
        auto windows = finder_.find_game_window(*game_);
        if (!windows) {
            // The flag limits the warning to the first of a run of failures; without it every
            // pass, four times a second, would repeat it.
            if (!list_unreadable_) {
                HLOG_WARN(kCaptureTarget,
                          fmt::format("game finder: the window list could not be read ({}); the game counts as absent "
                                      "until it can",
                                      windows.error().display()));
                list_unreadable_ = true;
            }
            // The remembered window and process are dropped, so the next readable list is judged
            // without them.
            memory_.bound_window.reset();
            memory_.bound_process.reset();
            outcome = {std::nullopt, fmt::format("the window list could not be read: {}", windows.error().display()),
                       GameWindowState::absent};
        } else {
            if (list_unreadable_) {
                HLOG_DEBUG(kCaptureTarget, "game finder: the window list reads again");
                list_unreadable_ = false;
            }
            outcome = bind_game_window(memory_, game_, *windows);
        }
    }
    outcome = set_window_state(memory_, outcome.state, std::move(outcome.chosen), std::move(outcome.reason));
    if (outcome.state != GameWindowState::shown || !outcome.chosen) {
        // Stopped before black frames start, since the gate refuses black frames while a capture
        // is live. Without a live capture the call does nothing.
        stop_live_capture(fmt::format("the game's window is {}", capture::state_name(outcome.state)));
        status_->publish_window_state(outcome.state);
        // Nothing may go out during a hold. Once it ends, the pass forced by step 3 comes here
        // again and starts the black frames.
        if (!hold_) start_black_frames(now, outcome.reason);
        return;
    }
    const WindowFacts& w = *outcome.chosen;
    status_->publish_window_state(GameWindowState::shown);
    // The outer optional tells whether there is a change to log, the inner one whether there was a
    // window before.
    if (auto before = status_->set_input_window({w.hwnd, w.pid})) {
        HLOG_DEBUG(kCaptureTarget, "game status: the game's window and its process, for input", {"hwnd", capture::hwnd_text(w.hwnd)},
                   {"pid", w.pid},
                   {"before", *before ? fmt::format("{} {}", capture::hwnd_text((*before)->window), (*before)->pid)
                                      : std::string("-")});
    }
    // Same window: the capture runs on, and only its place on the screen is refreshed.
    if (live_ && live_->hwnd == w.hwnd) {
        update_window_geometry(w.hwnd);
        return;
    }
    if (live_) {
        stop_live_capture(fmt::format("the game's window changed: {:#x} → {:#x} (pid {}; a relaunch?)", live_->hwnd,
                                      w.hwnd, w.pid));
        // A pause armed for the former window must not delay the new one.
        next_start_try_.reset();
    }
    if (hold_) {
        HLOG_TRACE(kCaptureTarget, "game capture: held; the window is captured once the hold ends");
        // The placement is kept up to date during a hold although no capture is started.
        update_window_geometry(w.hwnd);
        return;
    }
    // After a failure the passes go on every 250 ms, but a start is tried only once the pause is
    // over.
    if (next_start_try_ && now < *next_start_try_) {
        HLOG_TRACE(kCaptureTarget, "game capture: waiting out the pause before trying again");
        return;
    }
    start_capture(now, w);
}

// Called with no live capture and no hold in force for this loop. On success live_ is set and
// black frames end; on failure the gate is cleared, the pause armed and black frames begin or
// continue.
void GameCaptureLoop::start_capture(base::Instant now, const WindowFacts& w) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(gate_->mutex);
        // The new generation is made live before the capture starts, so that a frame arriving
        // during the start already finds its number in the gate. The count restarts at zero
        // because the watchdog and the recovery judge this capture alone.
        generation = ++gate_->generation_counter;
        gate_->live = generation;
        gate_->delivered = 0;
    }
    auto started = starter_.start_window_capture({gate_, controls_, status_, w.hwnd, generation});
    if (started) {
        HLOG_DEBUG(kCaptureTarget,
                   "game capture: window capture started (cropped to the client area; which optional session settings "
                   "Windows took is in the `WGC session options` line before)",
                   {"hwnd", capture::hwnd_text(w.hwnd)}, {"pid", w.pid}, {"title", w.title},
                   {"generation", generation}, {"area", w.area});
        live_ = Live{std::move(*started), w.hwnd, w.pid, generation, now, now};
        // Black frames run on until the start has succeeded, so a failed try does not interrupt
        // them.
        stop_black_frames("game capture: black frames stop: the window capture takes over");
        return;
    }
    {
        std::lock_guard lock(gate_->mutex);
        // Left set, it would name a capture that does not exist, and the gate would refuse the
        // black frames begun below.
        gate_->live.reset();
    }
    HLOG_WARN(kCaptureTarget,
              fmt::format("game capture: the window capture could not start: {}; black frames until it does",
                          started.error().display()),
              {"hwnd", capture::hwnd_text(w.hwnd)}, {"retry_in_ms", base::to_ms(pause_)});
    arm_retry_wait(now);
    start_black_frames(now, "the window capture could not start");
}

// Judges the capture in a fixed order: ended by itself, held, no frame yet, run well, then the
// recovery after a hold. Requires live_ to be set.
void GameCaptureLoop::live_checks(base::Instant now) {
    std::uint64_t frames = 0;
    {
        std::lock_guard lock(gate_->mutex);
        frames = gate_->delivered;
    }
    base::Duration ran = now - live_->start;
    if (live_->capture->window_capture_finished()) {
        // Moved out first, so that the loop no longer counts as capturing while the ended capture
        // is being stopped.
        Live ended = std::move(*live_);
        live_.reset();
        {
            std::lock_guard lock(gate_->mutex);
            gate_->live.reset();
        }
        recovery_.reset();
        std::string reason = ended.capture->stop_window_capture().value_or("no reason given");
        HLOG_WARN(kCaptureTarget,
                  fmt::format("game capture: the window capture ended by itself ({}); {}", reason,
                              hold_ ? "nothing goes out during the background hold; captured again once it ends"
                                    : "black frames until it is back"),
                  {"hwnd", capture::hwnd_text(ended.hwnd)}, {"frames", frames}, {"ran_ms", base::to_ms(ran)},
                  {"retry_in_ms", base::to_ms(pause_)}, {"held", hold_.has_value()}, {"resuming", false});
        // Comes after the warning, which logs the pause about to be waited, since arming doubles
        // pause_ for the following failure. During a hold the pause is armed too, but the end of
        // the hold cancels it.
        arm_retry_wait(now);
        if (!hold_) start_black_frames(now, "the window capture ended");
        return;
    }
    // Frames are dropped during a hold, so an unchanged count says nothing about the capture.
    if (hold_) {
        HLOG_TRACE(kCaptureTarget, "game capture: held; the capture's delivery is not judged");
        return;
    }
    // While a recovery is pending the watchdog waits; when the recovery ends without a frame, it
    // judges by the time since the release.
    if (!recovery_ && frames == 0) {
        if (now - live_->watch_from >= kFirstFrameWatchdog) {
            // The count read above may be out of date by now, so the gate is asked again before
            // the capture is given up. A reason means keep it; watch_from stays, and the next step
            // judges again.
            if (auto why = first_frame_watchdog_verdict(live_->generation, last_epoch_)) {
                HLOG_DEBUG(kCaptureTarget, "game capture: the first-frame watchdog keeps the capture after all",
                           {"hwnd", capture::hwnd_text(live_->hwnd)}, {"generation", live_->generation},
                           {"waited_ms", base::to_ms(now - live_->watch_from)}, {"epoch", last_epoch_}, {"why", *why});
            } else {
                HLOG_WARN(kCaptureTarget,
                          "game capture: no usable frame of the window since its capture started, holds not counted "
                          "(every frame refused, none delivered, or a retained one that could not be made); starting "
                          "it again",
                          {"hwnd", capture::hwnd_text(live_->hwnd)}, {"generation", live_->generation},
                          {"waited_ms", base::to_ms(now - live_->watch_from)}, {"ran_ms", base::to_ms(ran)}, {"retry_in_ms", base::to_ms(pause_)});
                // The verdict has already closed the gate to this capture; this call ends the
                // capture itself and clears live_.
                stop_live_capture("no frame since it started");
                arm_retry_wait(now);
                start_black_frames(now, "the window capture delivered nothing");
            }
        }
        return;
    }
    // Merely starting is not enough: the pause returns to one second only after a capture has
    // delivered a frame and reached ten seconds. Captures that keep failing early therefore go on
    // lengthening it.
    if (!recovery_ && frames > 0 && ran >= kRunWell && pause_ != kPauseFirst) {
        HLOG_DEBUG(kCaptureTarget, "game capture: the window capture has run well; the pause after a failure is reset");
        pause_ = kPauseFirst;
    }
    if (recovery_) {
        if (recovery_->generation != live_->generation) {
            HLOG_DEBUG(kCaptureTarget, "game capture: the capture after the hold is another one; its wait is dropped");
            // The count and generation noted at the release mean nothing for another capture.
            recovery_.reset();
        } else if (frames > recovery_->delivered_at_release) {
            HLOG_DEBUG(kCaptureTarget, "game capture: the first frame after the background hold went out (the capture kept through it)",
                       {"epoch", recovery_->epoch}, {"first_frame_ms", base::to_ms(now - recovery_->release)},
                       {"held_ms", base::to_ms(recovery_->held)}, {"hwnd", capture::hwnd_text(live_->hwnd)},
                       {"generation", live_->generation});
            recovery_.reset();
        } else if (now - recovery_->release >= kResendAfter && (!recovery_->next_try || now >= *recovery_->next_try)) {
            resend_retained_frame(now);
        }
    }
}

// Gives a reason to keep the capture, or nothing when it is to be given up. The check and the
// clearing of the live generation share one lock, so no frame can pass between the decision and
// its effect.
std::optional<std::string_view> GameCaptureLoop::first_frame_watchdog_verdict(std::uint64_t generation,
                                                                              std::uint64_t epoch) {
    std::lock_guard lock(gate_->mutex);
    if (gate_->held || gate_->epoch != epoch) return "a background hold began";
    if (gate_->live != generation) return "the capture is no longer live";
    if (gate_->delivered != 0) return "a frame of it passed meanwhile";
    gate_->live.reset();  // later frames of that capture are refused
    return std::nullopt;
}

// Makes one try to send the retained frame for the current recovery. Each outcome ends the
// recovery, except a failed read that still has tries and time left, which sets next_try. Requires
// both recovery_ and live_.
void GameCaptureLoop::resend_retained_frame(base::Instant step_now) {
    // The finder pass and other work may have taken time since the step began, so the later of the
    // two times is used.
    base::Instant now = std::max(step_now, clock_.now());
    Recovery& r = *recovery_;
    if (!r.first_try) {
        // The budget counts from the first try, not from the release, so the first try itself is
        // never turned away as late.
        r.first_try = now;
    } else if (now - *r.first_try > kResendBudget) {
        HLOG_WARN(kCaptureTarget,
                  "game capture: the retry of the retained frame after the background hold came due past its budget "
                  "(this thread was late); not begun, the resend is given up and the capture is kept as it is (its "
                  "next frame goes out)",
                  {"epoch", r.epoch}, {"tries", r.tries}, {"since_first_ms", base::to_ms(now - *r.first_try)},
                  {"budget_ms", 2000},
                  {"due_late_ms", r.next_try ? base::to_ms(now - *r.next_try) : std::int64_t{0}},
                  {"step_lag_ms", base::to_ms(now - step_now)});
        recovery_.reset();
        return;
    }
    ++r.tries;
    // Cleared so that only a failure of this try can set a new time.
    r.next_try.reset();
    base::Duration waited = now - r.release;
    {
        // Saves making a picture that is no longer wanted. The lock is released before the frame
        // is read, so offer_resend is given the same three marks to decide again.
        std::lock_guard lock(gate_->mutex);
        const char* why = nullptr;
        if (gate_->held || gate_->epoch != r.epoch) {
            why = "a new background hold began";
        } else if (gate_->live != r.generation) {
            why = "the capture is no longer live";
        } else if (gate_->delivered != r.delivered_at_release) {
            why = "a fresh frame passed meanwhile";
        }
        if (why) {
            HLOG_DEBUG(kCaptureTarget, "game capture: the retained frame is not sent again after the background hold",
                       {"epoch", r.epoch}, {"waited_ms", base::to_ms(waited)}, {"tries", r.tries}, {"why", why});
            recovery_.reset();
            return;
        }
    }
    base::Instant made_from = clock_.now();
    auto outcome = live_->capture->read_retained_frame(now);
    base::Instant made_at = clock_.now();
    auto made_us = std::chrono::duration_cast<std::chrono::microseconds>(made_at - made_from).count();
    const std::string hwnd = capture::hwnd_text(live_->hwnd);
    if (std::holds_alternative<capture::NothingRetained>(outcome)) {
        HLOG_DEBUG(kCaptureTarget,
                   "game capture: no fresh frame after the background hold and nothing retained (no frame of this "
                   "capture has arrived since it started); the capture is kept as it is, its first frame goes out, and "
                   "the first-frame watchdog counts from the release",
                   {"epoch", r.epoch}, {"waited_ms", base::to_ms(waited)}, {"tries", r.tries}, {"hwnd", hwnd},
                   {"generation", r.generation});
        recovery_.reset();
        return;
    }
    if (auto* failed = std::get_if<capture::RetainFailed>(&outcome)) {
        // Counted from the end of the attempt, so a slow one is still followed by a full 100 ms of
        // rest.
        base::Instant next = std::max(now, made_at) + kResendRetry;
        // Both limits must allow the next try. If each try fails at once, the eighth is the last,
        // at about 700 ms. If each takes 350 ms, they begin 450 ms apart, and after the fifth,
        // begun at 1800 ms, the next would fall at 2250 ms, past the budget.
        if (r.tries <= kResendTries - 1 && next - *r.first_try <= kResendBudget) {
            r.next_try = next;
            HLOG_DEBUG(kCaptureTarget,
                       fmt::format("game capture: no fresh frame after the background hold, and the retained last "
                                   "frame could not be made this time: {}; trying again for the same hold (a fresh "
                                   "frame, a new hold or the capture ending cancels it)",
                                   failed->text),
                       {"epoch", r.epoch}, {"waited_ms", base::to_ms(waited)}, {"tries", r.tries}, {"max_tries", kResendTries},
                       {"retry_in_ms", 100}, {"hwnd", hwnd}, {"generation", r.generation}, {"made_us", made_us});
            return;
        }
        HLOG_WARN(kCaptureTarget,
                  fmt::format("game capture: no fresh frame after the background hold, and the retained last frame "
                              "could not be made after every try: {}; the capture is kept as it is and its next frame "
                              "goes out (the first-frame watchdog counts from the release if none has passed)",
                              failed->text),
                  {"epoch", r.epoch}, {"waited_ms", base::to_ms(waited)}, {"tries", r.tries},
                  {"tried_ms", base::to_ms(now - *r.first_try)},
                  {"ended_by", r.tries >= kResendTries ? "the tries" : "the time budget (the next try would begin past it)"},
                  {"hwnd", hwnd}, {"generation", r.generation}, {"made_us", made_us});
        recovery_.reset();
        return;
    }
    if (auto* unusable = std::get_if<capture::RetainUnusable>(&outcome)) {
        HLOG_WARN(kCaptureTarget,
                  fmt::format("game capture: no fresh frame after the background hold, and no picture can be made of "
                              "the retained last frame: {}; not tried again (no try of this frame can pass); the "
                              "capture is kept as it is and its next frame goes out",
                              unusable->text),
                  {"epoch", r.epoch}, {"waited_ms", base::to_ms(waited)}, {"tries", r.tries}, {"hwnd", hwnd},
                  {"generation", r.generation}, {"made_us", made_us});
        recovery_.reset();
        return;
    }
    auto& frame = std::get<capture::RetainedFrame>(outcome);
    // Copied because r refers into recovery_, which the next line empties, while the offer and the
    // logs still need its values.
    Recovery done = r;
    recovery_.reset();
    const char* why = nullptr;
    // The size is read before the frame is moved into the gate.
    std::uint32_t w = frame.frame.width, h = frame.frame.height;
    // The epoch, generation and count let the gate refuse the frame if a hold, another capture or
    // a fresh frame came while it was being made; why then names the cause for the log.
    auto sent = gate_->offer_resend(done.epoch, done.generation, done.delivered_at_release, std::move(frame.frame), &why);
    if (sent == capture::GateOutcome::delivered) {
        // Published only once the frame has gone out, so a refused picture does not change the
        // geometry.
        status_->publish_game_geometry(frame.on_screen, frame.window, frame.width, frame.height);
        HLOG_DEBUG(kCaptureTarget,
                   "game capture: no fresh frame after the background hold (a still window: WGC sends only changes); "
                   "the capture's last frame went out again as the picture to resume on; the capture is kept as it is",
                   {"epoch", done.epoch}, {"waited_ms", base::to_ms(waited)}, {"held_ms", base::to_ms(done.held)}, {"tries", done.tries},
                   {"hwnd", hwnd}, {"generation", done.generation}, {"retained_age_ms", base::to_ms(frame.age)},
                   {"arrived", frame.held ? "during the hold" : "before the hold"}, {"size", fmt::format("{}x{}", w, h)},
                   {"source", fmt::format("{}x{}", frame.width, frame.height)}, {"made_us", made_us});
    } else if (sent == capture::GateOutcome::refused) {
        HLOG_DEBUG(kCaptureTarget,
                   "game capture: the retained frame is not sent again after the background hold (decided after it was "
                   "made)",
                   {"epoch", done.epoch}, {"waited_ms", base::to_ms(waited)}, {"tries", done.tries}, {"why", why},
                   {"made_us", made_us});
    } else {
        HLOG_DEBUG(kCaptureTarget, "game capture: the frame consumer is gone; stopping");
        consumer_gone_ = true;
    }
}

// Sends one black frame and sets the time of the next. A refusal is no failure: the loop simply
// offers again 500 ms later.
void GameCaptureLoop::black_frame(base::Instant now) {
    // Set before anything can return, otherwise a refused frame would leave the deadline in the
    // past and the loop would wake again at once.
    next_black_ = now + kBlackEvery;
    if (gate_->target_source) {
        HLOG_TRACE("halvern_embed", "frame gate with a target source refused a synthetic frame");
        return;
    }
    // Worked out anew for each frame, so a changed game size or height bound shows in the next
    // one.
    capture::FrameSize size = black_frame_size(status_->get().frame_size, controls_->rung_height_bound.load());
    // Four zero bytes per pixel, 3,686,400 for 1280x720. Starting the product with size_t keeps it
    // from being computed in 32 bits.
    capture::CapturedFrame frame{std::vector<std::uint8_t>(std::size_t{size.width} * size.height * 4, 0), 0, size.width,
                                 size.height};
    switch (gate_->offer_black(std::move(frame))) {
        case capture::GateOutcome::refused:
            HLOG_TRACE(kCaptureTarget, "game capture: black frame refused: a capture is live, or the hold is on");
            break;
        case capture::GateOutcome::delivered:
            if (black_) ++black_->sent;
            HLOG_TRACE(kCaptureTarget, "game capture: black frame", {"w", size.width}, {"h", size.height});
            break;
        case capture::GateOutcome::consumer_gone:
            HLOG_DEBUG(kCaptureTarget, "game capture: the frame consumer is gone; stopping");
            // Only a flag: the step still runs to its end, and the owner of the loop learns of it
            // through consumer_gone().
            consumer_gone_ = true;
            break;
    }
}

// Ends the live capture and any recovery that depended on it, and does nothing without one. It
// starts no black frames and arms no pause; that is left to the caller.
void GameCaptureLoop::stop_live_capture(std::string_view reason) {
    if (!live_) return;
    Live ended = std::move(*live_);
    live_.reset();
    if (recovery_) {
        HLOG_DEBUG(kCaptureTarget,
                   "game capture: the capture kept through the hold stops before its first frame after it");
        recovery_.reset();
    }
    std::uint64_t frames = 0;
    {
        std::lock_guard lock(gate_->mutex);
        // The generation is cleared before the capture is told to stop, so frames still arriving
        // meanwhile are refused. The count is taken under the same lock and is therefore final.
        gate_->live.reset();
        frames = gate_->delivered;
    }
    // Asked before the stop, so that it tells whether the capture had already ended on its own.
    bool by_itself = ended.capture->window_capture_finished();
    auto own = ended.capture->stop_window_capture();
    HLOG_DEBUG(kCaptureTarget, log::format("game capture: window capture stopped: {}", reason),
               {"hwnd", capture::hwnd_text(ended.hwnd)}, {"generation", ended.generation}, {"frames", frames},
               {"ran_ms", base::to_ms(clock_.now() - ended.start)}, {"ended_by_itself", own.value_or(by_itself ? "yes" : "-")});
}

void GameCaptureLoop::start_black_frames(base::Instant now, std::string reason) {
    // Finder passes call this again every 250 ms while the window is not shown. Without the return
    // each call would reset the deadline, doubling the rate of black frames and losing the first
    // reason and the count.
    if (black_) return;
    HLOG_DEBUG(kCaptureTarget, log::format("game capture: black frames start: {}", reason), {"every_ms", 500});
    black_ = Black{std::move(reason), now, 0};
    // Due at once: step 6 of the same step sends the first one.
    next_black_ = now;
}

void GameCaptureLoop::stop_black_frames(std::string_view message) {
    if (!black_) return;
    HLOG_DEBUG(kCaptureTarget, std::string(message), {"black_frames", black_->sent},
               {"black_ms", base::to_ms(clock_.now() - black_->start)}, {"began_with", black_->reason});
    // Both are set and cleared together, so a black-frame deadline exists only while a run of
    // black frames does.
    black_.reset();
    next_black_.reset();
}

// Uses the present pause, then doubles it for the next failure up to ten seconds: 1, 2, 4, 8, 10,
// 10. Callers that log the pause do so before this call.
void GameCaptureLoop::arm_retry_wait(base::Instant now) {
    next_start_try_ = now + pause_;
    pause_ = std::min<base::Duration>(pause_ * 2, kPauseMost);
}

// Refreshes where the game's client area lies on the screen. Either the error or on_screen is set
// afterwards, so the rectangle can be used once the error is ruled out; on an error the former
// placement stays.
void GameCaptureLoop::update_window_geometry(WindowHandle window) {
    auto g = finder_.game_window_geometry(window);
    std::optional<std::string> error;
    std::optional<capture::ScreenRect> on_screen;
    if (!g) {
        error = g.error().display();
    } else {
        // Placement of the client area as the crop works it out for a frame
        // of the bounds' own size.
        auto w = static_cast<std::uint32_t>(std::max(0, g->bounds.right - g->bounds.left));
        auto h = static_cast<std::uint32_t>(std::max(0, g->bounds.bottom - g->bounds.top));
        auto crop = capture::compute_game_crop(w, h, *g);
        if (auto* c = std::get_if<capture::GameCrop>(&crop)) {
            on_screen = c->on_screen;
        } else {
            error = capture::crop_error_text(std::get<capture::CropError>(crop));
        }
    }
    if (error) {
        // Logged once for a run of failures; the flag is cleared when a reading succeeds again.
        if (!geometry_unreadable_) {
            HLOG_DEBUG(kCaptureTarget, log::format("game capture: the window's geometry could not be read: {}", *error),
                       {"hwnd", capture::hwnd_text(window)});
            geometry_unreadable_ = true;
        }
        return;
    }
    if (geometry_unreadable_) {
        HLOG_DEBUG(kCaptureTarget, "game capture: the window's geometry reads again");
        geometry_unreadable_ = false;
    }
    // Fetched before the move so that the log can show the old rectangle beside the new one.
    auto before = status_->get().placement;
    if (status_->move_placement(window, *on_screen)) {
        HLOG_TRACE(kCaptureTarget, "game window moved", {"from", capture::rect_text(before->on_screen)},
                   {"to", capture::rect_text(*on_screen)});
    }
}

// The capture is stopped first and the gate closed after it; without a live capture the gate is
// still closed.
void GameCaptureLoop::finish(std::string_view reason) {
    stop_live_capture(reason);
    gate_->close();
}

}  // namespace halvern::core::game
