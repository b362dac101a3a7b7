#include "core/session/encode_loop/encode_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/log/log.hpp"
#include "core/session/encode_loop/rate_model.hpp"
#include "core/session/game/game_capture.hpp"
#include "core/session/keyframe_window/keyframe_window.hpp"

namespace halvern::core::pipeline {
namespace {

constexpr const char* kAgentTarget = "halvern_core::agent";

constexpr std::uint32_t kHardLimitMs = 1000;
constexpr std::uint32_t kResumeMs = 150;
constexpr auto kHardHoldMax = std::chrono::seconds(1);
constexpr std::uint32_t kSoftRunCap = 6;

constexpr std::array<std::uint64_t, 28> kBucketBoundsUs = {
    1'000,  2'000,  3'000,  4'000,  5'000,  6'000,   7'000,   8'000,   9'000,   10'000,
    12'000, 14'000, 16'000, 18'000, 20'000, 25'000,  30'000,  35'000,  40'000,  50'000,
    60'000, 80'000, 100'000, 150'000, 200'000, 500'000, 1'000'000, 5'000'000};

std::string size_text(std::uint32_t w, std::uint32_t h) { return fmt::format("{}x{}", w, h); }

std::uint64_t sat_add64(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }


enum class HardHold { armed, holding, disarmed };

class EncodeLoop {
public:
    explicit EncodeLoop(EncodeLoopSetup s)
        : s_(std::move(s)), clock_(*s_.clock), keyframe_gate_(std::chrono::seconds(1)) {
        window_start_ = clock_.now();
    }

    std::optional<std::string> run() {
        std::optional<std::string> reason;
        for (;;) {
            if (s_.stop->load(std::memory_order_acquire)) break;
            auto ended = turn();
            if (ended) {
                reason = *ended;
                break;
            }
            if (peer_gone_) break;
        }
        finish(reason);
        return reason;
    }

private:

    std::optional<std::optional<std::string>> turn();
    void finish(const std::optional<std::string>& reason);
    bool withheld_by_queue_guard(base::Instant now, bool owed);
    void arrival(base::Instant now, std::uint32_t n);
    void encoded(base::Instant now, encode::EncoderOutput out, bool owed, std::uint64_t encode_us);

    EncodeLoopSetup s_;
    const base::Clock& clock_;
    PipelineSupervisor& sup() { return *s_.supervisor; }
    bool peer_gone_ = false;

    std::uint32_t configured_fps_ = 0;
    base::Instant window_start_;
    std::uint32_t window_frames_ = 0;
    std::optional<float> measured_;
    std::uint32_t arrival_fps_ = 0;
    std::optional<base::Instant> previous_arrival_;
    std::optional<base::Instant> deadband_line_;
    std::uint32_t changes_held_back_ = 0;
    RateLimit keyframe_gate_;

    HardHold hard_ = HardHold::armed;
    base::Instant hard_start_{};
    std::uint32_t hard_withheld_ = 0;
    std::uint32_t soft_run_ = 0;

    std::uint32_t drain_withheld_ = 0;
    base::Instant drain_start_{};
    std::uint64_t hold_dropped_ = 0;

    std::uint64_t frames_out_ = 0;
    std::uint32_t last_w_ = 0, last_h_ = 0;
    std::optional<base::Instant> last_calibration_;
    keyframe_window::KeyframeWindow window_;
    EncodeRateModel rate_;
};

void EncodeLoop::arrival(base::Instant now, std::uint32_t n) {
    auto& controls = *s_.controls;
    window_frames_ += n;
    const base::Duration open = now - window_start_;
    if (open >= std::chrono::seconds(1)) {
        const float secs = std::chrono::duration<float>(open).count();
        const float rate = static_cast<float>(window_frames_) / secs;
        arrival_fps_ = static_cast<std::uint32_t>(std::clamp(std::round(rate), 0.0f, 4'294'967'295.0f));
        measured_ = measured_ ? std::min(*measured_, rate) : rate;
        window_start_ = now;
        window_frames_ = 0;
    }
    if (measured_ && previous_arrival_) {
        const float gap = std::max(std::chrono::duration<float>(now - *previous_arrival_).count(), 0.001f);
        measured_ = std::max(*measured_, static_cast<float>(n) / gap);
    }
    const std::uint32_t rung = std::max<std::uint32_t>(controls.rung_frame_rate.load(std::memory_order_relaxed), 1);
    std::uint32_t offered = rung;
    if (measured_) {
        const float low = static_cast<float>(std::max<std::uint32_t>(rung / 2, 1));
        offered = static_cast<std::uint32_t>(std::clamp(std::round(*measured_), low, static_cast<float>(rung)));
    }
    const std::uint64_t diff = offered > configured_fps_ ? offered - configured_fps_ : configured_fps_ - offered;
    if (configured_fps_ == 0 || diff * 100 >= std::uint64_t{configured_fps_} * 15) {
        const std::uint32_t from = configured_fps_;
        configured_fps_ = offered;
        if (!deadband_line_ || now - *deadband_line_ >= std::chrono::seconds(1)) {
            deadband_line_ = now;
            HLOG_DEBUG(kAgentTarget, "rate control's frame rate moved past the deadband", {"from", from},
                       {"to", offered}, {"rung_fps", rung}, {"arrival_fps", arrival_fps_}, {"offered_fps", offered},
                       {"measured", measured_ ? static_cast<double>(*measured_) : -1.0},
                       {"changes_held_back", std::exchange(changes_held_back_, 0)});
        } else {
            ++changes_held_back_;
        }
    }
    const std::uint32_t budget = controls.budget_kbps.load(std::memory_order_relaxed);
    if (budget != 0 && s_.encoder) s_.encoder->retarget(budget, configured_fps_);
}

bool EncodeLoop::withheld_by_queue_guard(base::Instant now, bool owed) {
    const std::uint32_t q = s_.controls->send_queue_age_ms.load(std::memory_order_relaxed);
    const std::uint32_t rung = s_.controls->scale_bound();
    switch (hard_) {
        case HardHold::armed:
            if (q > kHardLimitMs) {
                HLOG_DEBUG(kAgentTarget,
                           "queue guard: the send queue is past the transport's hard limit; withholding every frame "
                           "before encoding until it drains, so the breaker has nothing to discard and no keyframe is "
                           "owed",
                           {"queue_age_ms", q}, {"limit_ms", kHardLimitMs}, {"resume_ms", kResumeMs}, {"max_ms", 1000},
                           {"forced_keyframe", owed}, {"rung", rung});
                hard_ = HardHold::holding;
                hard_start_ = now;
                hard_withheld_ = 1;
                if (!owed) return true;
            }
            break;
        case HardHold::holding:
            if (q <= kResumeMs) {
                HLOG_DEBUG(kAgentTarget,
                           "queue guard: hard hold released — the queue drained with nothing encoded into it",
                           {"queue_age_ms", q}, {"held_ms", base::whole_ms(now - hard_start_)}, {"withheld", hard_withheld_});
                hard_ = HardHold::armed;
            } else if (now - hard_start_ >= kHardHoldMax) {
                HLOG_DEBUG(kAgentTarget,
                           "queue guard: hard hold gave up with the gauge still past the limit (a stale gauge, or a "
                           "queue that is not draining); frames go to the transport's breaker until the gauge is back "
                           "under the resume level",
                           {"queue_age_ms", q}, {"held_ms", base::whole_ms(now - hard_start_)}, {"withheld", hard_withheld_});
                hard_ = HardHold::disarmed;
            } else {
                if (hard_withheld_ != UINT32_MAX) ++hard_withheld_;
                if (!owed) return true;
            }
            break;
        case HardHold::disarmed:
            if (q <= kResumeMs) {
                HLOG_DEBUG(kAgentTarget, "queue guard: the gauge is back under the resume level; the hard hold is armed again",
                           {"queue_age_ms", q});
                hard_ = HardHold::armed;
            }
            break;
    }
    if (soft_run_ < kSoftRunCap && q > kResumeMs && !owed) {
        if (soft_run_ == 0) {
            HLOG_DEBUG(kAgentTarget, "queue guard: withholding frames until the send queue drains", {"queue_age_ms", q},
                       {"limit_ms", kResumeMs}, {"rung", rung});
        }
        ++soft_run_;
        return true;
    }
    if (soft_run_ != 0) {
        HLOG_DEBUG(kAgentTarget, "queue guard released", {"withheld", soft_run_}, {"queue_age_ms", q},
                   {"why", owed ? "keyframe" : soft_run_ < kSoftRunCap ? "drained" : "cap"});
        soft_run_ = 0;
    }
    return false;
}

std::optional<std::optional<std::string>> EncodeLoop::turn() {
    auto& counters = *s_.counters;
    auto& controls = *s_.controls;
    base::Instant now = clock_.now();
    if (!sup().verdict()) sup().turn_steps(now, *s_.frames);
    if (!s_.encoder && !sup().verdict()) s_.encoder = sup().replace_encoder(now);
    if (auto v = sup().verdict()) {
        const bool capture = *v == PipelineCause::capture_lost || *v == PipelineCause::capture_stalled;
        return std::optional<std::string>(capture ? "capture_lost" : "encoder_error");
    }

    auto frame = s_.frames->recv_until(now + RECEIVE_DEADLINE);
    counters.frames_dropped_stale.fetch_add(s_.frames->take_evicted(), std::memory_order_relaxed);
    if (!frame) return std::nullopt;
    // Whatever becomes of the frame, its pixels go back to the capture.
    FrameQueue& queue = *s_.frames;
    struct GiveBack {
        FrameQueue& queue;
        std::optional<capture::CapturedFrame>& frame;
        ~GiveBack() {
            if (frame) queue.recycle(std::move(frame->data));
        }
    } give_back{queue, frame};
    std::uint32_t n = 1;
    while (auto newer = s_.frames->try_recv()) {
        queue.recycle(std::move(frame->data));
        frame = std::move(newer);
        ++n;
    }
    counters.frames_dropped_stale.fetch_add(s_.frames->take_evicted(), std::memory_order_relaxed);
    counters.frames_received.fetch_add(n, std::memory_order_relaxed);
    if (n > 1) counters.frames_dropped_stale.fetch_add(n - 1, std::memory_order_relaxed);
    now = clock_.now();

    if (controls.background_hold->load(std::memory_order_acquire)) {
        if (hold_dropped_ == 0) {
            HLOG_DEBUG(kAgentTarget,
                       "background hold: frames arriving as it begins are dropped unencoded until the supervisor has "
                       "stopped the capture");
        }
        hold_dropped_ = sat_add64(hold_dropped_, n);
        return std::nullopt;
    }
    if (hold_dropped_ != 0) {
        HLOG_DEBUG(kAgentTarget, "background hold over for the encode loop: frames dropped at its start, counted",
                   {"dropped", hold_dropped_});
        hold_dropped_ = 0;
    }
    if (!sup().admit_frame(now)) return std::nullopt;
    if (!s_.encoder) {
        HLOG_TRACE(kAgentTarget, "frame dropped: the encoder is being replaced");
        return std::nullopt;
    }

    arrival(now, n);
    rate_.tick(n, arrival_fps_, controls);
    previous_arrival_ = now;

    if (controls.drain.load(std::memory_order_acquire)) {
        if (drain_withheld_ == 0) {
            HLOG_DEBUG(kAgentTarget, "drain: withholding every frame before encoding while the network path drains",
                       {"rung", controls.scale_bound()},
                       {"queue_age_ms", controls.send_queue_age_ms.load(std::memory_order_relaxed)});
            drain_start_ = now;
            window_.evidence(now, keyframe_window::Evidence::drain);
        }
        if (drain_withheld_ != UINT32_MAX) ++drain_withheld_;
        counters.frames_withheld_by_drain.fetch_add(1, std::memory_order_relaxed);
        HLOG_TRACE(kAgentTarget, "drain: frame withheld", {"withheld", drain_withheld_});
        return std::nullopt;
    }
    if (drain_withheld_ != 0) {
        HLOG_DEBUG(kAgentTarget, "drain: over; encoding again", {"withheld", drain_withheld_},
                   {"held_ms", base::whole_ms(now - drain_start_)},
                   {"keyframe_pending", s_.keyframe_wanted->load(std::memory_order_acquire)});
        drain_withheld_ = 0;
        drain_start_ = {};
    }

    window_.path_stats(now, {counters.stats_interval_seq.load(std::memory_order_relaxed),
                             counters.nack_total.load(std::memory_order_relaxed),
                             counters.last_interval_loss_bp.load(std::memory_order_relaxed), frames_out_});
    const bool own = s_.keyframe_wanted->exchange(false, std::memory_order_acq_rel);
    bool viewer = false;
    if (s_.asks && s_.asks->take_flag()) {
        viewer = window_.judge_request(now, own, s_.asks->take(),
                                       s_.transport_nacks ? s_.transport_nacks->load(std::memory_order_relaxed) : 0,
                                       counters);
    }
    const bool owed = own || viewer;
    if (owed) s_.encoder->request_keyframe();

    if (withheld_by_queue_guard(now, owed)) {
        counters.frames_withheld_by_queue.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    if (!owed && rate_.should_skip()) {
        counters.frames_skipped_by_pacing.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    if (frame->width != last_w_ || frame->height != last_h_) {
        HLOG_DEBUG(kAgentTarget, "encoding at a new size", {"from", size_text(last_w_, last_h_)},
                   {"to", size_text(frame->width, frame->height)},
                   {"rung", fmt::format("{}p@{}", controls.scale_bound(),
                                        std::max<std::uint32_t>(controls.rung_frame_rate.load(), 1))});
        last_w_ = frame->width;
        last_h_ = frame->height;
        counters.encode_width.store(last_w_, std::memory_order_relaxed);
        counters.encode_height.store(last_h_, std::memory_order_relaxed);
    }

    auto& gauges = sup().gauges();
    gauges.watched_call.store(static_cast<std::uint8_t>(encode::WatchedCall::encode), std::memory_order_relaxed);
    gauges.watched_call_start_ms.store(gauges.stamp(now), std::memory_order_release);
    const base::Instant before = clock_.now();
    base::Result<std::optional<encode::EncoderOutput>> outcome = base::fail("no encode");
    bool panicked = false;
    try {
        outcome = s_.encoder->encode(*frame);
    } catch (...) {
        panicked = true;
        outcome = base::fail(fmt::format("encoder panicked: {}", game::panic_text(std::current_exception())));
    }
    const base::Duration took = clock_.now() - before;
    gauges.watched_call_start_ms.store(0, std::memory_order_release);
    const std::uint64_t us = static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), 0));
    counters.encode_calls.fetch_add(1, std::memory_order_relaxed);
    counters.encode_time_sum_us.fetch_add(us, std::memory_order_relaxed);
    counters.note_encode_time_max(us);
    counters.encode_time_histogram[encode_time_bucket(us)].fetch_add(1, std::memory_order_relaxed);

    if (owed && !(outcome && *outcome && (*outcome)->keyframe)) {
        HLOG_DEBUG(kAgentTarget, "a keyframe was asked of the encoder and it made none for this frame",
                   {"outcome", !outcome ? "error" : !*outcome ? "skipped" : "delta"}, {"own", own}, {"viewer", viewer});
    }
    if (!outcome) {
        counters.encode_errors.fetch_add(1, std::memory_order_relaxed);
        const std::string text = outcome.error().display();
        HLOG_WARN(kAgentTarget, log::format("encode error: {}", text));
        if (sup().judge_encode_error(now, panicked, text)) s_.encoder.reset();
        return std::nullopt;
    }
    if (!*outcome) {
        counters.frames_encoder_skipped.fetch_add(1, std::memory_order_relaxed);
        sup().note_encoder_answered();
        return std::nullopt;
    }
    encoded(now, std::move(**outcome), owed, us);
    return std::nullopt;
}

void EncodeLoop::encoded(base::Instant now, encode::EncoderOutput out, bool owed, std::uint64_t encode_us) {
    auto& counters = *s_.counters;
    auto& controls = *s_.controls;
    sup().note_encoded_frame(now);
    const std::uint64_t len = out.data.size();
    counters.frames_encoded.fetch_add(1, std::memory_order_relaxed);
    counters.encoded_bytes.fetch_add(len, std::memory_order_relaxed);
    ++frames_out_;
    rate_.update(len, !out.keyframe);
    const std::optional<std::uint32_t> qp = s_.encoder->stats();
    const std::uint32_t queued = controls.transport_queued_bytes->load(std::memory_order_relaxed);
    const std::uint32_t rtt = counters.rtt_ms.load(std::memory_order_relaxed);
    const bool rtt_known = rtt != 0 && rtt != UINT32_MAX;
    if (s_.calibrate) {
        const std::uint64_t gap = last_calibration_ ? base::whole_ms(now - *last_calibration_) : 0;
        last_calibration_ = now;
        HLOG_INFO(kAgentTarget, "frame", {"w", last_w_}, {"h", last_h_}, {"px", std::uint64_t{last_w_} * last_h_},
                  {"bytes", len}, {"qp", qp ? std::to_string(*qp) : std::string("-")}, {"key", out.keyframe},
                  {"gap_ms", gap}, {"encode_us", encode_us},
                  {"budget_kbps", controls.budget_kbps.load(std::memory_order_relaxed)},
                  {"fps_cfg", std::max<std::uint32_t>(controls.rung_frame_rate.load(std::memory_order_relaxed), 1)},
                  {"estimate_kbps", counters.bandwidth_estimate_kbps.load(std::memory_order_relaxed)},
                  {"in_flight", queued}, {"rtt_ms", rtt_known ? std::to_string(rtt) : std::string("-")});
    }
    if (out.keyframe) {
        counters.last_keyframe_bytes.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(len, UINT32_MAX)),
                                           std::memory_order_relaxed);
        counters.keyframe_bytes.fetch_add(len, std::memory_order_relaxed);
        std::uint32_t drain = controls.drain_rate_kbps.load(std::memory_order_relaxed);
        if (drain == 0) {
            const std::uint64_t est = counters.bandwidth_estimate_kbps.load(std::memory_order_relaxed);
            drain = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(est * 11 / 10, 120, UINT32_MAX));
        }
        const std::uint64_t ahead =
            std::min<std::uint64_t>(std::uint64_t{s_.frames_in_flight->load(std::memory_order_relaxed)} + queued,
                                    UINT32_MAX);
        window_.opened(now, {len, owed, rtt_known ? std::optional<std::uint32_t>(rtt) : std::nullopt, drain, ahead,
                             s_.transport_nacks ? s_.transport_nacks->load(std::memory_order_relaxed) : 0});
        auto gate = keyframe_gate_.admit(now);
        if (gate.has_value()) {
            HLOG_DEBUG(kAgentTarget, "keyframe encoded", {"bytes", len}, {"forced", owed},
                       {"size", size_text(last_w_, last_h_)}, {"qp", qp ? std::to_string(*qp) : std::string("-")},
                       {"budget_kbps", controls.budget_kbps.load(std::memory_order_relaxed)},
                       {"queue_age_ms", controls.send_queue_age_ms.load(std::memory_order_relaxed)},
                       {"keyframes_held_back", *gate},
                       {"window_ms", base::whole_ms(window_.window_length().value_or(base::Duration::zero()))});
        }
    } else if (qp) {
        counters.delta_qp_sum.fetch_add(*qp, std::memory_order_relaxed);
        counters.delta_qp_count.fetch_add(1, std::memory_order_relaxed);
    }

    const std::uint32_t added = add_in_flight(*s_.frames_in_flight, len);
    encode::EncodedFrame frame{std::move(out.data), qp, out.capture_ms, out.keyframe};
    if (!s_.frame_sender->blocking_send(std::move(frame))) {
        s_.frames_in_flight->fetch_sub(added, std::memory_order_acq_rel);
        HLOG_DEBUG(kAgentTarget, "media channel closed: the peer is gone");
        peer_gone_ = true;
    }
}

void EncodeLoop::finish(const std::optional<std::string>& reason) {
    window_.log_totals();
    HLOG_INFO(kAgentTarget, log::format("encode loop finished after {} frames", frames_out_),
              {"gave_up", reason ? *reason : std::string("-")},
              {"restarts", sup().gauges().restarts.load(std::memory_order_relaxed)});
    s_.encoder.reset();
    sup().finish_supervisor();
    s_.frame_sender.reset();
}

}  // namespace

std::size_t encode_time_bucket(std::uint64_t us) {
    auto it = std::lower_bound(kBucketBoundsUs.begin(), kBucketBoundsUs.end(), us);
    return static_cast<std::size_t>(it - kBucketBoundsUs.begin());
}

std::uint32_t add_in_flight(std::atomic<std::uint32_t>& in_flight, std::uint64_t bytes) {
    std::uint32_t seen = in_flight.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t added = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX - seen));
        if (in_flight.compare_exchange_weak(seen, seen + added, std::memory_order_acq_rel)) return added;
    }
}

std::optional<std::string> encode_loop(EncodeLoopSetup setup) { return EncodeLoop(std::move(setup)).run(); }

}  // namespace halvern::core::pipeline
