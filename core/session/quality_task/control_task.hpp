#pragma once
// A viewer session's control task: every 200 ms it gathers what the encode
// loop, the peer task, the input-event task and the background hold have
// published, runs the quality controller, and hands its decisions on: the
// rung, the encoder budget and floor and the drain flag to the encode loop,
// the desired bitrate, re-anchors and the page's visibility to the peer
// task (always by try-send), a keyframe when drain mode ends, and the
// session's counters and episodes. It awaits nothing but its interval,
// takes only short locks, and never blocks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/timers.hpp"
#include "base/time.hpp"
#include "capture/capturer/game_status.hpp"
#include "capture/capturer/pipeline_controls.hpp"
#include "core/quality/bg_hold/bg_hold.hpp"
#include "core/quality/quality/controller.hpp"
#include "core/session/quality_task/control_inputs.hpp"
#include "core/session/viewer_report/viewer_report.hpp"
#include "encode/pipeline_records.hpp"
#include "transport/webrtc/peer_gauges.hpp"
#include "transport/webrtc/peer_messages.hpp"

#include "core/session/summary/summary.hpp"
namespace halvern::core::journal {
class Journal;
}

namespace halvern::core::control {

// The peer's control messages and gauges, as the peer task takes them.
using transport::webrtc::PeerControl;
using transport::webrtc::PeerGauges;
using transport::webrtc::kPeerControlCapacity;
using PeerControlSender = base::rt::Sender<PeerControl>;
using transport::webrtc::control::Reanchor;
using transport::webrtc::control::ReanchorBeforeFrame;
using transport::webrtc::control::ReanchorCapped;
using transport::webrtc::control::SetBitrate;
using transport::webrtc::control::ViewerVisibility;


// The control task logs under the agent's target (the quality and the hold
// lines under their own).
inline constexpr std::string_view kAgentTarget = "halvern_core::agent";
inline constexpr base::Duration kControlPeriod = std::chrono::milliseconds(200);

// What the session start hands the task; all of it is released when the
// task ends.
struct ControlTaskSetup {
    std::string session;
    quality::QualityController controller;
    quality::HoldTracker hold_tracker;
    std::shared_ptr<std::atomic<bool>> session_ending;
    // The encode loop's targets and the session's counters.
    capture::ControlsHandle targets;
    std::shared_ptr<encode::PipelineCounters> counters;
    std::shared_ptr<ControlInputs> inputs;
    std::shared_ptr<viewer_report::ViewerDelivery> viewer_delivery;
    std::shared_ptr<viewer_report::ViewerFigures> viewer_figures;
    std::shared_ptr<bg_hold::BackgroundHold> hold;
    PeerControlSender peer;
    std::shared_ptr<std::atomic<std::int32_t>> pin_slot;
    std::shared_ptr<PeerGauges> gauges;
    // The capture supervisor's record: restarts and the last one's cause.
    std::shared_ptr<encode::PipelineGauges> capture_record;
    std::shared_ptr<std::atomic<bool>> keyframe_wanted;
    std::shared_ptr<capture::GameStatus> game_status;
    std::shared_ptr<summary::SummaryState> summary;  // may be null
    std::shared_ptr<journal::Journal> journal;       // may be null
    // The wall clock the journal's seconds are stamped with.
    const base::Clock* clock = &base::system_clock();
    base::Instant session_start{};
    std::optional<base::Instant> calibration_start;
    std::optional<float> max_qp;
    // The desired bitrate told to the peer at the session's start.
    std::uint32_t first_desired_kbps = 0;
    quality::PathKind first_path_kind = quality::PathKind::Unknown;
};

// The task's state and its tick, without the runtime: `session_control_task`
// drives it from its interval.
class ControlTask {
public:
    explicit ControlTask(ControlTaskSetup setup);

    // Before the first tick.
    void start(base::Instant now);
    // One tick; false once the session is ending (the end's lines are then
    // written and nothing else of the tick runs).
    bool tick(base::Instant now);

    [[nodiscard]] const quality::QualityController& controller() const { return s_.controller; }
    [[nodiscard]] quality::QualityController& controller() { return s_.controller; }
    [[nodiscard]] const ControlTaskSetup& setup() const { return s_; }
    [[nodiscard]] quality::HoldTracker& hold_tracker() { return s_.hold_tracker; }
    [[nodiscard]] std::uint32_t last_desired_kbps() const { return last_desired_kbps_; }
    [[nodiscard]] std::uint32_t tick_count() const { return tick_count_; }

private:
    struct Previous {
        std::uint64_t bytes_sent = 0, keyframe_bytes = 0, egress_bytes = 0, qp_sum = 0, qp_frames = 0,
                      encode_us = 0, encodes = 0, nacks = 0;
        std::uint64_t stats_interval = 0;
        std::uint64_t viewer_seq = 0;
    };

    std::optional<quality::TickInput> gather_figures(base::Instant now, bool frozen);
    void dropper_warning(base::Instant now, bool frozen, const quality::TickInput& in);
    void price_source();
    void path_change();
    void capture_restarts(base::Instant now);
    void delivery_inputs(base::Instant now);
    void hold_bitrate();
    void page_visibility();
    void publish_drain_flag();
    void drain_events(base::Instant now, const quality::TickInput& in);
    void probe_target();
    void reanchor(const quality::TickInput& in);
    void brake_events(base::Instant now, const quality::TickInput& in);
    void quality_changed(base::Instant now, const quality::Rung& rung, const quality::TickInput& in);
    void encoder_budget();
    void calibration_step(base::Instant now);
    void pipeline_second(base::Instant now, const quality::TickInput& in, bool frozen);
    void pin_step(base::Instant now);
    void end(base::Instant now);
    [[nodiscard]] bool sweep_armed() const { return s_.calibration_start.has_value(); }

    ControlTaskSetup s_;
    std::uint32_t last_desired_kbps_ = 0;
    bool visibility_sent_ = false;
    bool visibility_refusal_noted_ = false;
    bool probe_refusal_noted_ = false;
    std::uint32_t path_changes_seen_ = 0;
    quality::PathKind path_kind_seen_ = quality::PathKind::Unknown;
    std::uint32_t restarts_seen_ = 0;
    std::uint32_t tick_count_ = 0;
    std::uint64_t tightened_suppressed_ = 0;
    std::optional<base::Instant> last_tightened_line_;
    std::optional<base::Instant> dropper_since_;
    std::optional<base::Instant> last_dropper_warning_;
    Previous prev_;
    bool first_figures_ = true;
    bool pipeline_seconds_pending_ = false;
    base::Instant last_now_{};
    // The last readings of the counters the pipeline line shows growths of.
    struct SecondPrevious {
        std::uint64_t captured = 0, encoded = 0, discarded = 0, bytes = 0, stale = 0, skipped_encoder = 0,
                      errors = 0, pacing = 0, queue = 0, drain = 0, kf_suppressed = 0, plis = 0, nacks = 0,
                      game_hold = 0, game_retain = 0;
        std::uint64_t viewer_reports = 0;
        std::uint64_t v_dec = 0, v_pres = 0, v_drop = 0, v_kf = 0, v_frz = 0;
    };
    SecondPrevious second_prev_;
    summary::LineClock line_clock_;
    // The calibration sweep: points applied so far, and the end said.
    std::uint32_t calibration_point_ = 0;
    bool sweep_complete_logged_ = false;
};

// The task itself: its first run of the steps 200 ms after the spawn, a
// late tick delaying the next rather than being made up, and its end at the
// first tick after `session_ending` is set.
[[nodiscard]] base::rt::Awaitable<void> session_control_task(ControlTaskSetup setup, base::rt::Timers& timers);

// The peer's refusal as the refusal lines show it.
[[nodiscard]] std::string_view refusal_text(base::rt::SendFailure why);

}  // namespace halvern::core::control
