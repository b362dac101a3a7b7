/*
 * Runs a whole streaming session in simulated time, one millisecond per step, with the real
 * control task in the middle. Frames sized from the control task's targets are cut into packets,
 * paced over a simulated link to a viewer, and answered with arrival feedback and loss reports.
 * Those answers feed the bandwidth estimator and the shared input cells, which the control task
 * reads before it writes new targets, and that closes the loop. Two clocks, the network's and the
 * task runtime's, must move together, which run_until sees to. The samples taken on the way are
 * what the scenario rows check.
 */
#include "core/session/quality_task/tests/scenarios/session_loop.hpp"

#include <cmath>

#include "core/quality/quality/policy.hpp"
#include "core/quality/quality/prices.hpp"

namespace halvern::core::control::scenarios {
namespace {

namespace be = pelago::be;
using pelago::simnet::NodeId;

// Node ids follow the order of the add_node calls in the constructor, so the sender's node has to
// be added first.
constexpr NodeId kPc = 0;
constexpr NodeId kViewer = 1;
// The first byte of a datagram says what it is.
constexpr std::uint8_t kMedia = 1;
constexpr std::uint8_t kPadding = 2;
constexpr std::uint8_t kReceiverReport = 3;
constexpr std::uint8_t kFeedback = 4;
// Kind, sequence number, frame id, packet index, packet count and send time: 23 bytes, at offsets
// 0, 1, 3, 11, 13 and 15. send() writes this layout and viewer_receives() reads it, so the two
// change together.
constexpr std::size_t kHeader = 1 + 2 + 8 + 2 + 2 + 8;
constexpr double kPacingFactor = 1.1;
// The opening rung's budget and the stack's desired bitrate at the start.
constexpr std::uint32_t kStartKbps = 2000;
// The estimator opens where the peer set-up opens it, not at the budget:
// the stack reports the mean of its last 3 s of targets, so the first
// report after the opening is at least half the opening value, and a
// 2 Mbit/s opening left the startup decision a peak of over 1 Mbit/s
// whatever the link carried.
constexpr std::uint32_t kOpeningEstimateKbps = 600;

// A window includes its start and excludes its end: with {10s, 40s} the page is hidden at 10 s and
// visible again at 40 s.
bool in_window(const std::vector<Window>& spans, base::Duration d) {
    return std::any_of(spans.begin(), spans.end(), [&](const Window& w) { return d >= w.from && d < w.to; });
}

}  // namespace

// Everything the control task shares with the loop must exist and hold its opening value before
// the task is spawned at the end, because the task may read it on its first run.
SessionLoop::SessionLoop(LinkScript link, ViewerScript viewer, std::uint64_t seed)
    : link_(std::move(link)),
      viewer_(std::move(viewer)),
      random_(seed),
      net_(seed),
      estimator_(pelago::bwe::new_bandwidth_estimator(kOpeningEstimateKbps * 1000.0)) {
    net_.add_node();
    net_.add_node();
    net_.path(kPc, kViewer) = pelago::simnet::Path{.delay = link_.propagation,
                                                   .loss = link_.loss,
                                                   .capacity = link_.capacity,
                                                   .queue = link_.queue,
                                                   .blackouts = link_.blackouts};
    // The way back has the same delay and blackouts but no loss, capacity or queue of its own, so
    // outside a blackout the link script does not thin out the viewer's reports.
    net_.path(kViewer, kPc) = pelago::simnet::Path{.delay = link_.propagation, .blackouts = link_.blackouts};
    const base::Instant t = net_.now();
    next_frame_at_ = t;
    next_stats_at_ = t + 1s;
    next_feedback_at_ = t + 50ms;
    next_rr_at_ = t + 1s;
    next_vv_at_ = t + 1s;

    hold_ = std::make_shared<bg_hold::BackgroundHold>("s1", hold_flag_);
    // The sending half goes to the control task and the receiving half stays here, where
    // peer_controls() empties it once a step.
    auto [tx, rx] = base::rt::channel<PeerControl>(kPeerControlCapacity);
    peer_rx_.emplace(std::move(rx));
    summary_ = std::make_shared<summary::SummaryState>("s1", rt_.clock().now());
    quality::QualityController controller(quality::builtin_quality_policy(), 0, quality::QualityChoice{});
    // The opening rung is read from the controller before it is moved into the setup, so the
    // encoder model and the controller start on the same rung.
    const quality::Rung opening = quality::current_rung(controller);
    targets_->rung_height_bound.store(opening.max_h);
    targets_->rung_frame_rate.store(opening.fps);
    // The session start's opening budget, until the control task's first tick.
    targets_->budget_kbps.store(kStartKbps);
    targets_->source_width.store(1920);
    targets_->source_height.store(1080);
    desired_kbps_ = kStartKbps;
    ControlTaskSetup setup{
        .session = "s1",
        .controller = std::move(controller),
        .hold_tracker = {},
        .session_ending = ending_,
        .targets = targets_,
        .counters = counters_,
        .inputs = inputs_,
        .viewer_delivery = delivery_,
        .viewer_figures = figures_,
        .hold = hold_,
        .peer = std::move(tx),
        .pin_slot = pin_slot_,
        .gauges = gauges_,
        .capture_record = std::make_shared<encode::PipelineGauges>(),
        .keyframe_wanted = keyframe_,
        .game_status = std::make_shared<capture::GameStatus>(),
        .summary = summary_,
        .journal = nullptr,
        .session_start = rt_.clock().now(),
        .calibration_start = std::nullopt,
        .max_qp = std::nullopt,
        .first_desired_kbps = kStartKbps,
        .first_path_kind = quality::PathKind::Host,
    };
    // The task waits on the runtime's own timers, so it makes progress just when rt_ is advanced
    // or run, never by wall time. Running until idle lets it get to its first wait before the
    // first step.
    control_.emplace(rt_.spawn("control", session_control_task(std::move(setup), rt_.timers())));
    rt_.run_until_idle();
}

// Raises the ending flag and then gives the control task 400 ms of simulated time to notice it,
// while the members it shares with the loop are still alive.
SessionLoop::~SessionLoop() {
    ending_->store(true);
    rt_.advance(400ms);
}

// Steps at the current time first and moves both clocks after it, so the step at `t` itself is
// left for a later call: run_until(25s) ends with the step at 24.999 s, and its last sample is the
// one at 24.8 s.
void SessionLoop::run_until(base::Duration t) {
    while (elapsed_ < t) {
        step();
        elapsed_ += 1ms;
        rt_.advance(1ms);
    }
}

bool SessionLoop::hidden_at(base::Duration d) const { return in_window(viewer_.hidden, d); }

// Reads the page state that viewer_page() last applied. An asleep page sends neither feedback nor
// reports, while a hidden page that still reports counts as awake.
bool SessionLoop::page_asleep() const { return page_hidden_ && !viewer_.reports_while_hidden; }

// The estimator's figure of this moment, or the opening value while it has none. The clamp keeps
// the conversion to 32 bits in range.
std::uint32_t SessionLoop::estimate_kbps() const {
    const double bps = estimator_.current_estimate().value_or(kOpeningEstimateKbps * 1000.0);
    return static_cast<std::uint32_t>(std::clamp(bps / 1000.0, 0.0, 4'000'000.0));
}

// Publishes the estimate as the control task sees it: held between reports, so it can differ from
// estimate_kbps(), which the pacer uses. Until a first value exists the opening estimate stands
// in.
void SessionLoop::report_estimate(base::Instant t) {
    pelago::note_send_target(slot_, estimator_.current_estimate(), t);
    const auto kbps = [](double bps) { return static_cast<std::uint32_t>(std::clamp(bps / 1000.0, 0.0, 4'000'000.0)); };
    // The first report is the target of that moment; later ones follow the
    // report rule.
    const std::optional<double> report = pelago::estimate_report(slot_);
    if (!reported_kbps_) {
        if (slot_.send_target) reported_kbps_ = kbps(*slot_.send_target);
    } else if (report) {
        reported_kbps_ = kbps(*report);
    }
    inputs_->estimate_kbps.store(reported_kbps_.value_or(kOpeningEstimateKbps));
}

// Starts a fresh estimator and a fresh report history at the given rate. The last send target is
// carried over, and reported_kbps_ is left alone, so the control task keeps reading the previous
// report until a new one is due.
void SessionLoop::reanchor(std::uint32_t kbps) {
    estimator_ = pelago::bwe::new_bandwidth_estimator(kbps * 1000.0);
    const auto target = slot_.send_target;
    slot_ = pelago::EstimatorSlot{};
    slot_.send_target = target;
    ++reanchors_;
}

// One millisecond of the session. Arrivals come first, so the estimator and the controls are up to
// date before a frame is encoded and paced; the estimate is published after all sending, and the
// sample sees the finished step.
void SessionLoop::step() {
    const base::Instant t = net_.start() + elapsed_;
    // Several loss steps can be due at once; the last of them wins.
    while (loss_at_ < link_.loss_steps.size() && link_.loss_steps[loss_at_].first <= elapsed_) {
        net_.path(kPc, kViewer).loss = link_.loss_steps[loss_at_++].second;
    }
    deliver(t);
    peer_controls();
    viewer_page();
    if (auto started = estimator_.handle_timeout(t, true, desired_kbps_ * 1000.0)) clusters_.emplace_back(*started);
    encode(t);
    pace(t);
    probes(t);
    viewer_feedback(t);
    viewer_reports(t);
    stats_interval(t);
    report_estimate(t);
    if (elapsed_ % 200ms == base::Duration::zero()) sample();
}

void SessionLoop::peer_controls() {
    // Emptied to the end in each step, so of several SetBitrate messages the newest counts.
    // Message kinds not named here are taken out and dropped.
    while (auto m = peer_rx_->try_recv()) {
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, SetBitrate>) {
                    desired_kbps_ = c.kbps;
                } else if constexpr (std::is_same_v<T, Reanchor> || std::is_same_v<T, ReanchorCapped>) {
                    reanchor(c.kbps);
                } else if constexpr (std::is_same_v<T, ReanchorBeforeFrame>) {
                    // Kept back until encode() really produces a frame, so a drain or a hold
                    // postpones this re-anchor.
                    reanchor_before_frame_ = c.kbps;
                }
            },
            *m);
    }
}

void SessionLoop::viewer_page() {
    const bool hidden = hidden_at(elapsed_);
    // The hold is told of changes only, once per edge, with the runtime's clock rather than the
    // network's.
    if (hidden != page_hidden_) {
        page_hidden_ = hidden;
        hold_->apply_page_visibility(hidden, std::string("tab"), rt_.clock().now());
    }
    while (pin_at_ < viewer_.pins.size() && viewer_.pins[pin_at_].first <= elapsed_) {
        pin_slot_->store(viewer_.pins[pin_at_].second);
        ++pin_at_;
    }
}

// Models the encoder by size alone. A frame that is due counts as received even when drain or the
// hold then stops it, and drain is looked at first, so a frame under both is counted as withheld
// by drain.
void SessionLoop::encode(base::Instant t) {
    if (t < next_frame_at_) return;
    const std::uint32_t fps = std::max<std::uint32_t>(targets_->rung_frame_rate.load(), 1);
    // Added to the previous due time, not to `t`, so rounding to whole milliseconds does not pile
    // up: at 30 fps frames are due 33,333 us apart.
    next_frame_at_ += std::chrono::microseconds(1'000'000 / fps);
    counters_->frames_received.fetch_add(1);
    if (targets_->drain.load()) {
        counters_->frames_withheld_by_drain.fetch_add(1);
        return;
    }
    if (hold_->held()) return;
    if (reanchor_before_frame_) {
        reanchor(*reanchor_before_frame_);
        reanchor_before_frame_.reset();
    }
    // The request flag is taken after the drain and hold checks, so a keyframe asked for while no
    // frames flow is still pending at the resume.
    const bool keyframe = next_frame_id_ == 0 || keyframe_->exchange(false);
    const std::uint32_t budget = std::max<std::uint32_t>(targets_->budget_kbps.load(), 120);
    // The budget shared out over the frames: 2000 kbit/s at 30 fps gives 250,000 / 30 = 8333
    // bytes, and a keyframe three times that, 24,999.
    std::size_t bytes = static_cast<std::size_t>(budget) * 1000 / 8 / fps;
    if (keyframe) bytes *= 3;
    bytes = std::max<std::size_t>(bytes, 200);
    const std::uint64_t id = next_frame_id_++;
    // Rounded up, so the last packet carries the remainder. The viewer needs this count to know
    // when a frame is whole.
    const auto count = static_cast<std::uint16_t>((bytes + kMaxPayload - 1) / kMaxPayload);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t size = std::min(kMaxPayload, bytes - static_cast<std::size_t>(i) * kMaxPayload);
        queue_.push_back(Packet{id, i, count, size, t, false});
    }
    counters_->frames_encoded.fetch_add(1);
    counters_->encoded_bytes.fetch_add(bytes);
    counters_->encode_calls.fetch_add(1);
    counters_->encode_time_sum_us.fetch_add(4000);
    if (keyframe) {
        counters_->keyframe_bytes.fetch_add(bytes);
        counters_->last_keyframe_bytes.store(static_cast<std::uint32_t>(bytes));
    }
    (void)playout_.next_playout_pair(t);
}

void SessionLoop::pace(base::Instant t) {
    // 1 ms of budget at 1.1 x the estimate; a small burst allowance.
    const double rate_bytes_per_ms = estimate_kbps() * kPacingFactor / 8.0;
    // Unused budget is capped at five milliseconds' worth plus one full payload. Without the
    // payload term a low rate could never save up enough for a full packet, and the queue would
    // stand still.
    pacer_budget_bytes_ = std::min(pacer_budget_bytes_ + rate_bytes_per_ms, rate_bytes_per_ms * 5 + kMaxPayload);
    while (!queue_.empty() && pacer_budget_bytes_ >= static_cast<double>(queue_.front().size)) {
        const Packet p = queue_.front();
        queue_.pop_front();
        pacer_budget_bytes_ -= static_cast<double>(p.size);
        std::optional<pelago::rtcp::TwccClusterId> cluster;
        // Media sent while a probe is waiting carries the probe's cluster id and is reported to
        // the cluster too, not just the padding from probes().
        if (!clusters_.empty()) {
            cluster = clusters_.front().config.cluster;
            clusters_.front().on_packet_sent(p.size, t);
        }
        send(t, p, cluster);
        estimator_.alr_detector_update(p.size, t);
    }
    // The age of the oldest packet still waiting, which tells the control task about a backlog on
    // the sending side; an empty queue reads as 0.
    const std::uint32_t age = queue_.empty() ? 0 : static_cast<std::uint32_t>(base::to_ms(t - queue_.front().queued));
    gauges_->send_queue_age_ms.store(age);
}

// Tops up the front cluster with padding to reach its target rate. Clusters are handled one at a
// time: a complete one is closed and removed, and the next has to wait for the following step.
void SessionLoop::probes(base::Instant t) {
    if (clusters_.empty()) return;
    pelago::bwe::ProbeCluster& c = clusters_.front();
    if (c.complete()) {
        estimator_.probe_cluster_finished(c.config.cluster, t);
        clusters_.pop_front();
        return;
    }
    if (t < pelago::bwe::probe_cluster_send_at(c)) return;
    // The minimum delta is added to the time since the first send, so something is owed even at
    // time zero; otherwise a probe without media would never begin. With a target of 1,600,000
    // bit/s, 10 ms gone and a delta of 2 ms, 2400 bytes are owed in total.
    const double since = c.first_send ? std::chrono::duration<double>(t - *c.first_send).count() : 0.0;
    const double owed_total =
        c.config.target_bitrate * (since + std::chrono::duration<double>(c.config.min_probe_delta).count()) / 8;
    // Media may have put the cluster ahead of its target; the floor at zero keeps a negative
    // figure out of the unsigned conversion.
    auto owed = static_cast<std::size_t>(std::max(owed_total - static_cast<double>(c.bytes_sent), 0.0));
    c.on_padding_request(t);
    while (owed > 0) {
        const std::size_t size = std::min(owed, kMaxPadding);
        owed -= size;
        send(t, Packet{0, 0, 0, size, t, true}, c.config.cluster);
        c.on_packet_sent(size, t);
    }
}

// Media and padding share one sequence, so feedback and loss cover both. The packet is registered
// before it enters the network, since feedback is matched against that record.
void SessionLoop::send(base::Instant t, const Packet& p, std::optional<pelago::rtcp::TwccClusterId> cluster) {
    const pelago::rtcp::TwccSeq seq = next_seq_++;
    pelago::rtcp::register_twcc_seq(send_reg_, {seq, cluster}, t, p.size);
    // At least a full header long, because the viewer drops anything shorter.
    std::vector<std::uint8_t> bytes(std::max(p.size, kHeader));
    bytes[0] = p.padding ? kPadding : kMedia;
    be::store_u16(bytes.data() + 1, static_cast<std::uint16_t>(seq));
    be::store_u64(bytes.data() + 3, p.frame);
    be::store_u16(bytes.data() + 11, p.index);
    be::store_u16(bytes.data() + 13, p.count);
    be::store_u64(bytes.data() + 15, static_cast<std::uint64_t>((t - net_.start()).count()));
    gauges_->bytes_sent.fetch_add(p.size);
    net_.send(kPc, std::move(bytes));
    // The capture instant travels beside the packet: the viewer keeps it per
    // frame (the media clock would carry it on the wire).
    if (!p.padding && p.index == 0) capture_at_[p.frame] = p.queued;
}

// Moves the network from arrival to arrival, so each datagram is handled at its own instant.
// Jumping straight to `t` would round arrival times to the step and blur the delays the estimator
// works from.
void SessionLoop::deliver(base::Instant t) {
    while (auto next = net_.next_arrival()) {
        if (*next > t) break;
        net_.advance_to(*next);
        while (auto d = net_.receive(kViewer)) viewer_receives(net_.now(), d->bytes);
        while (auto d = net_.receive(kPc)) sender_receives(net_.now(), d->bytes);
    }
    net_.advance_to(t);
    while (auto d = net_.receive(kViewer)) viewer_receives(t, d->bytes);
    while (auto d = net_.receive(kPc)) sender_receives(t, d->bytes);
}

void SessionLoop::viewer_receives(base::Instant t, const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < kHeader) return;
    const std::uint16_t seq16 = be::load_u16(bytes.data() + 1);
    // Done for padding as well as media, before the media check below, because both take part in
    // the feedback and in the loss count.
    pelago::rtcp::record_twcc_arrival(recv_reg_, seq16, t);
    ++received_packets_;
    // The one-way delay of the newest packet: with the way back, the round
    // trip a receiver report gives the sender.
    one_way_ = t - (net_.start() + base::Duration(static_cast<base::Duration::rep>(be::load_u64(bytes.data() + 15))));
    if (const auto h = recv_reg_.highest_seq()) highest_seq_ = *h;
    if (bytes[0] != kMedia) return;
    const std::uint64_t frame = be::load_u64(bytes.data() + 3);
    const std::uint16_t count = be::load_u16(bytes.data() + 13);
    FrameAtViewer& f = frames_at_viewer_[frame];
    f.count = count;
    // Nothing is sent twice in this loop, so a frame that loses one packet never becomes whole and
    // does not refresh the picture.
    if (++f.have == count) {
        ++frames_whole_;
        if (auto it = capture_at_.find(frame); it != capture_at_.end()) {
            if (!newest_whole_capture_ || it->second > *newest_whole_capture_) newest_whole_capture_ = it->second;
        }
        // A whole frame also clears away older unfinished ones and their capture times, which
        // keeps both maps small under loss.
        frames_at_viewer_.erase(frames_at_viewer_.begin(), frames_at_viewer_.upper_bound(frame));
        capture_at_.erase(capture_at_.begin(), capture_at_.upper_bound(frame));
    }
}

void SessionLoop::sender_receives(base::Instant t, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return;
    if (bytes[0] == kReceiverReport && bytes.size() >= 25) {
        // Offsets match the 25 bytes viewer_reports() writes: loss at 1, lost packets at 5,
        // one-way delay at 9, expected packets at 17. A newer report replaces one not yet taken by
        // stats_interval().
        rr_in_interval_ = ReportInInterval{be::load_u32(bytes.data() + 1), be::load_u32(bytes.data() + 5),
                                           be::load_u64(bytes.data() + 17)};
        // The measured way out, queueing included, plus the plain delay of the way back: 120 ms
        // out with a propagation of 20 ms makes 140 ms.
        rr_rtt_ = base::Duration(static_cast<base::Duration::rep>(be::load_u64(bytes.data() + 9))) + link_.propagation;
        return;
    }
    if (bytes[0] != kFeedback) return;
    const std::span<const std::uint8_t> wire(bytes.data() + 1, bytes.size() - 1);
    const auto read = pelago::rtcp::read_rtcp(wire);
    if (!read) return;
    if (const auto* twcc = std::get_if<pelago::rtcp::Twcc>(&*read)) {
        // The report is matched with the send records first; the estimator is updated only when
        // that yields a range of packets.
        if (auto range = pelago::rtcp::apply_twcc_report(send_reg_, *twcc, t)) estimator_.bwe_update(send_reg_, *range, t);
    }
}

void SessionLoop::viewer_feedback(base::Instant t) {
    if (t < next_feedback_at_) return;
    if (page_asleep()) {
        next_feedback_at_ = t + 50ms;
        return;
    }
    // The next feedback comes 50 to 100 ms later, drawn from the seeded generator, so a run can be
    // repeated exactly.
    next_feedback_at_ = t + std::chrono::milliseconds(50 + random_.next_u64() % 51);
    if (auto fb = pelago::rtcp::build_twcc_report(recv_reg_, 1200, t)) {
        std::vector<std::uint8_t> wire(4 * pelago::rtcp::rtcp_length_words(*fb));
        pelago::rtcp::write_to(*fb, wire);
        // Bit 0x20 marks RTCP padding, and the last byte then says how many bytes to cut. The kind
        // byte goes in front afterwards, and sender_receives() skips it again.
        if (wire[0] & 0x20) wire.erase(wire.end() - wire.back(), wire.end());
        wire.insert(wire.begin(), kFeedback);
        net_.send(kViewer, std::move(wire));
    }
}

void SessionLoop::viewer_reports(base::Instant t) {
    // The receiver report: the interval's loss from the highest sequence
    // number against the packets received.
    if (t >= next_rr_at_ && page_asleep()) next_rr_at_ += 1s;
    // An asleep page has just had its slot moved on, so this does not run for it. The bases stay
    // put meanwhile, and the first report after waking covers the whole sleep.
    if (t >= next_rr_at_) {
        next_rr_at_ += 1s;
        // Packets lost after the highest one seen are not noticed until a later one arrives. After
        // a blackout the first arrival therefore brings the whole gap into one report.
        const std::uint64_t expected_total = highest_seq_ ? *highest_seq_ + 1 : 0;
        const std::uint64_t expected = expected_total - std::min(expected_total, rr_expected_base_);
        const std::uint64_t received = received_packets_ - rr_received_base_;
        rr_expected_base_ = expected_total;
        rr_received_base_ = received_packets_;
        // More packets than expected can arrive in an interval, for example late ones from before
        // it; that counts as no loss rather than wrapping around.
        const std::uint64_t lost = expected > received ? expected - received : 0;
        // In hundredths of a percent: 5 lost of 40 expected gives 1250, which is 12.5 %. An
        // interval with nothing expected reports 0.
        const auto loss = static_cast<std::uint32_t>(expected == 0 ? 0 : lost * 10000 / expected);
        std::vector<std::uint8_t> rr(25);
        rr[0] = kReceiverReport;
        be::store_u32(rr.data() + 1, loss);
        be::store_u32(rr.data() + 5, static_cast<std::uint32_t>(lost));
        be::store_u64(rr.data() + 9, static_cast<std::uint64_t>(one_way_.count()));
        be::store_u64(rr.data() + 17, expected);
        net_.send(kViewer, std::move(rr));
    }
    // The viewer's own video report, as the input-event task takes it.
    if (t >= next_vv_at_) {
        // Moved on before the asleep check, so missed reports are skipped and not made up for in a
        // burst on waking.
        next_vv_at_ += 1s;
        if (page_asleep()) return;
        const base::Instant rt_now = rt_.clock().now();
        protocol::ViewerVideo vv;
        vv.frames_received = frames_whole_;
        vv.frames_decoded = frames_whole_;
        vv.engine = std::string(transport::playout::engine_name(viewer_.engine));
        vv.jbuf_target_ms = 20.0;
        vv.freeze_count = 0;
        vv.freeze_ms = 0;
        vv.current_ms = static_cast<std::uint64_t>(base::to_ms(elapsed_));
        vv.visibility = page_hidden_ ? "hidden" : "visible";
        // Handed over directly instead of through the network, so a blackout does not stop this
        // report. It must come before the call below, which moves `vv` away.
        viewer_report::publish_viewer_delivery(*delivery_, vv,
                                               static_cast<std::uint64_t>(base::to_ms(elapsed_)) * 1000);
        const viewer_report::ViewerReport report =
            viewer_report::viewer_report_in(report_state_, rt_now, std::move(vv), "s1", *figures_);
        playout_.note_viewer_engine(t, report.engine, report.jbuf_target_ms);
        playout_.note_viewer_freezes(t, report.freeze_count, report.freeze_ms);
    }
}

// Closes the sender's one-second interval. A receiver report sent at 6 s arrives after the
// interval closing at 6 s and is counted in the one closing at 7 s.
void SessionLoop::stats_interval(base::Instant t) {
    if (t < next_stats_at_) return;
    next_stats_at_ += 1s;
    std::optional<base::Duration> rtt = rr_rtt_;
    std::optional<float> loss;
    std::uint64_t new_nacks = 0;
    control::EgressReport report;
    if (rr_in_interval_) {
        loss = static_cast<float>(rr_in_interval_->loss_hundredths_pct) / 10000.0f;
        new_nacks = rr_in_interval_->lost;
        nacks_total_ += new_nacks;
        report.loss_hundredths_pct = rr_in_interval_->loss_hundredths_pct;
        report.loss_packets = rr_in_interval_->expected;
        report.rtt_ms = rtt ? static_cast<std::uint32_t>(base::to_ms(*rtt)) : kNoneCell;
    } else {
        // Without a report in the interval the old round trip is withheld too, so silence reaches
        // the playout controller as missing figures, not as a clean link.
        rtt.reset();
    }
    rr_in_interval_.reset();
    // A running total, while the playout controller gets the interval's own count. Each lost
    // packet stands for one request.
    report.nacks = nacks_total_;
    inputs_->egress.publish(report);
    playout_.playout_on_stats(t, rtt, loss, new_nacks);
}

// The estimate recorded here is the live one, not the held report. The picture age is unset until
// a first whole frame and keeps growing while none arrive.
void SessionLoop::sample() {
    Sample s;
    s.at = elapsed_;
    s.height = targets_->rung_height_bound.load();
    s.fps = targets_->rung_frame_rate.load();
    s.budget_kbps = targets_->budget_kbps.load();
    s.estimate_kbps = estimate_kbps();
    s.drain = targets_->drain.load();
    s.held = hold_->held();
    s.frames = counters_->frames_encoded.load();
    if (newest_whole_capture_) s.picture_age = net_.now() - *newest_whole_capture_;
    s.playout = playout_.written();
    samples_.push_back(s);
}

// Compares neighbouring samples inside [from, to). The first one is just the baseline, a change
// undone between two samples goes unseen, and a new budget on the same rung does not count.
std::size_t SessionLoop::rung_changes(base::Duration from, base::Duration to) const {
    std::size_t changes = 0;
    const Sample* prev = nullptr;
    for (const Sample& s : samples_) {
        if (s.at < from || s.at >= to) continue;
        if (prev && (prev->height != s.height || prev->fps != s.fps)) ++changes;
        prev = &s;
    }
    return changes;
}

// Returns the 95th percentile and the maximum. With 95 ages the index is 95 x 95 / 100 = 90, the
// 91st smallest. A span without any picture gives two zeros, which look the same as a perfectly
// fresh one.
std::pair<base::Duration, base::Duration> SessionLoop::picture_age(base::Duration from, base::Duration to) const {
    std::vector<base::Duration> ages;
    for (const Sample& s : samples_) {
        if (s.at >= from && s.at < to && s.picture_age) ages.push_back(*s.picture_age);
    }
    if (ages.empty()) return {};
    std::sort(ages.begin(), ages.end());
    return {ages[std::min(ages.size() - 1, ages.size() * 95 / 100)], ages.back()};
}

}  // namespace halvern::core::control::scenarios
