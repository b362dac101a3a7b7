#pragma once
// One viewer session in a closed loop on manual clocks, in 1 ms steps, with
// the real control task, the real bandwidth estimator and the transport-wide
// registers around a simulated path:
//
// - the encode loop makes frames at the rung's frame rate sized to the
//   encoder's budget (none while drain mode is published or a background
//   hold is in force; a keyframe when one is asked for);
// - the peer side paces the packets out at 1.1 x the estimate, runs the
//   estimator's probes as padding, applies what the control task sends it
//   (the desired bitrate, re-anchors) and asks its playout-delay controller
//   for every frame's pair; the control task is told the estimate as the
//   media stack reports it (the mean of its last 3 s of send targets, when
//   that moved), not the estimator's own target;
// - the path is the simulated network: capacity, a drop-tail queue,
//   propagation, random loss, blackouts;
// - the viewer records every arrival for the transport-wide feedback (sent
//   every 50 to 100 ms), sends a receiver report every second, counts whole
//   frames, and sends its own video report each second while its page is
//   visible (or, scripted, while it is hidden too).
//
// The control task runs on a `ManualRuntime` whose clock moves with the
// network's: both start at their own origin and step together.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "core/session/quality_task/control_task.hpp"
#include "core/session/summary/summary.hpp"
#include "core/session/viewer_report/viewer_report.hpp"
#include "media/bwe/probe_cluster.hpp"
#include "media/bwe/send_side_estimator.hpp"
#include "media/common/bytes.hpp"
#include "media/rtc/media_session.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/rtcp/twcc/recv_register.hpp"
#include "media/rtcp/twcc/send_register.hpp"
#include "media/testing/simnet.hpp"
#include "transport/playout/controller.hpp"

namespace halvern::core::control::scenarios {

using namespace std::chrono_literals;
using pelago::simnet::Window;

struct LinkScript {
    // Bits per second from each time on.
    std::vector<std::pair<base::Duration, double>> capacity = {{base::Duration::zero(), 20'000'000}};
    base::Duration propagation = 20ms;
    base::Duration queue = 300ms;
    double loss = 0;
    // Random loss from each time on, replacing `loss`.
    std::vector<std::pair<base::Duration, double>> loss_steps;
    std::vector<Window> blackouts;
};

struct ViewerScript {
    // Page hidden over these spans; `reports_while_hidden`: the page keeps
    // its receiver and its video reports going while hidden (else it falls
    // asleep: its receiver sends nothing).
    std::vector<Window> hidden;
    bool reports_while_hidden = true;
    transport::playout::ViewerEngine engine = transport::playout::ViewerEngine::chromium;
    // The viewer's quality pin, sent at the given time.
    std::vector<std::pair<base::Duration, std::int32_t>> pins;
};

// What a scenario saw, every 200 ms.
struct Sample {
    base::Duration at{};
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t budget_kbps = 0;
    std::uint32_t estimate_kbps = 0;
    bool drain = false;
    bool held = false;
    // Frames encoded so far.
    std::uint64_t frames = 0;
    // Now less the capture time of the newest whole frame at the viewer.
    std::optional<base::Duration> picture_age;
    transport::playout::PlayoutPair playout;
};

class SessionLoop {
public:
    static constexpr std::size_t kMaxPayload = 1100;
    static constexpr std::size_t kMaxPadding = 800;

    SessionLoop(LinkScript link, ViewerScript viewer, std::uint64_t seed = 7);
    ~SessionLoop();
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    void run_until(base::Duration t);
    [[nodiscard]] base::Duration elapsed() const { return elapsed_; }

    [[nodiscard]] const std::vector<Sample>& samples() const { return samples_; }
    [[nodiscard]] const capture::PipelineControls& targets() const { return *targets_; }
    [[nodiscard]] const encode::PipelineCounters& counters() const { return *counters_; }
    [[nodiscard]] const transport::playout::PlayoutController& playout() const { return playout_; }
    [[nodiscard]] std::uint64_t reanchors() const { return reanchors_; }
    [[nodiscard]] std::uint64_t frames_whole() const { return frames_whole_; }
    [[nodiscard]] std::uint32_t last_desired_kbps() const { return desired_kbps_; }

    // Rung changes (height or frame rate) in [from, to).
    [[nodiscard]] std::size_t rung_changes(base::Duration from, base::Duration to) const;
    // The p95 and the largest picture age over [from, to).
    [[nodiscard]] std::pair<base::Duration, base::Duration> picture_age(base::Duration from, base::Duration to) const;

private:
    struct Packet {
        std::uint64_t frame = 0;
        std::uint16_t index = 0;
        std::uint16_t count = 0;
        std::size_t size = 0;
        base::Instant queued{};
        bool padding = false;
    };
    struct FrameAtViewer {
        std::uint16_t have = 0;
        std::uint16_t count = 0;
        base::Instant captured{};
    };

    void step();
    void peer_controls();
    void encode(base::Instant t);
    void pace(base::Instant t);
    void probes(base::Instant t);
    void send(base::Instant t, const Packet& p, std::optional<pelago::rtcp::TwccClusterId> cluster);
    void deliver(base::Instant t);
    void viewer_receives(base::Instant t, const std::vector<std::uint8_t>& bytes);
    void sender_receives(base::Instant t, const std::vector<std::uint8_t>& bytes);
    void viewer_feedback(base::Instant t);
    void viewer_reports(base::Instant t);
    void stats_interval(base::Instant t);
    void viewer_page();
    void sample();
    [[nodiscard]] bool hidden_at(base::Duration d) const;
    // A hidden page that fell asleep sends nothing: no feedback, no reports.
    [[nodiscard]] bool page_asleep() const;
    [[nodiscard]] std::uint32_t estimate_kbps() const;
    // The estimate as the stack reports it after this step's target.
    void report_estimate(base::Instant t);
    // A re-anchor: a fresh estimator, and the stack's record started over.
    void reanchor(std::uint32_t kbps);

    LinkScript link_;
    ViewerScript viewer_;
    base::SeededRandom random_;
    pelago::simnet::Network net_;
    base::rt::ManualRuntime rt_;
    base::Duration elapsed_{};

    // The session's shared records.
    std::shared_ptr<std::atomic<bool>> ending_ = std::make_shared<std::atomic<bool>>(false);
    capture::ControlsHandle targets_ = std::make_shared<capture::PipelineControls>();
    std::shared_ptr<encode::PipelineCounters> counters_ = std::make_shared<encode::PipelineCounters>();
    std::shared_ptr<ControlInputs> inputs_ = std::make_shared<ControlInputs>();
    std::shared_ptr<viewer_report::ViewerDelivery> delivery_ = std::make_shared<viewer_report::ViewerDelivery>();
    std::shared_ptr<viewer_report::ViewerFigures> figures_ = std::make_shared<viewer_report::ViewerFigures>();
    std::shared_ptr<std::atomic<bool>> hold_flag_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<bg_hold::BackgroundHold> hold_;
    std::shared_ptr<PeerGauges> gauges_ = std::make_shared<PeerGauges>();
    std::shared_ptr<std::atomic<bool>> keyframe_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::int32_t>> pin_slot_ = std::make_shared<std::atomic<std::int32_t>>(-1);
    std::shared_ptr<summary::SummaryState> summary_;
    std::optional<base::rt::Receiver<PeerControl>> peer_rx_;
    std::optional<base::rt::JoinHandle<void>> control_;

    // The peer side.
    pelago::bwe::SendSideEstimator estimator_;
    // The stack's record of the estimator's targets, its report rule's
    // input, and the estimate last reported.
    pelago::EstimatorSlot slot_;
    std::optional<std::uint32_t> reported_kbps_;
    pelago::rtcp::TwccSendRegister send_reg_;
    std::deque<Packet> queue_;
    double pacer_budget_bytes_ = 0;
    std::deque<pelago::bwe::ProbeCluster> clusters_;
    pelago::rtcp::TwccSeq next_seq_ = 0;
    std::uint32_t desired_kbps_ = 0;
    std::optional<std::uint32_t> reanchor_before_frame_;
    std::uint64_t reanchors_ = 0;
    transport::playout::PlayoutController playout_;
    // The viewer's receiver report of the interval: its loss, the packets
    // lost, and the packets it counted that loss over.
    struct ReportInInterval {
        std::uint32_t loss_hundredths_pct = 0;
        std::uint32_t lost = 0;
        std::uint64_t expected = 0;
    };
    std::optional<ReportInInterval> rr_in_interval_;
    std::uint64_t nacks_total_ = 0;
    base::Duration rr_rtt_{};
    base::Duration one_way_{};
    std::uint64_t frames_withheld_drain_ = 0;

    // The encode loop.
    std::uint64_t next_frame_id_ = 0;
    base::Instant next_frame_at_;
    base::Instant next_stats_at_;

    // The viewer.
    pelago::rtcp::TwccRecvRegister recv_reg_{500};
    base::Instant next_feedback_at_;
    base::Instant next_rr_at_;
    base::Instant next_vv_at_;
    std::map<std::uint64_t, FrameAtViewer> frames_at_viewer_;
    std::map<std::uint64_t, base::Instant> capture_at_;
    viewer_report::ViewerReportState report_state_;
    std::optional<base::Instant> newest_whole_capture_;
    std::uint64_t frames_whole_ = 0;
    std::uint64_t received_packets_ = 0;
    std::optional<std::uint64_t> highest_seq_;
    std::uint64_t rr_expected_base_ = 0;
    std::uint64_t rr_received_base_ = 0;
    bool page_hidden_ = false;
    std::size_t pin_at_ = 0;
    std::size_t loss_at_ = 0;

    std::vector<Sample> samples_;
};

}  // namespace halvern::core::control::scenarios
