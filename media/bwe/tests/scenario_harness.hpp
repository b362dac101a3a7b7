#pragma once
// A sender, a simulated bottleneck and a browser-like receiver around the
// estimator, on a manual clock in 1 ms steps.
//
// The sender encodes 30 frames a second at the estimate (capped by the
// application's own rate), sends each frame's packets at once, and runs the
// probe clusters the estimator starts as padding bursts. Every packet goes
// through the real transport-wide registers: the send register, the link,
// the receive register, a feedback built every 50 to 100 ms, written and read
// as RTCP, carried back over the reverse path, applied to the send register,
// and handed to `bwe_update`.
//
// The link is the shared simulated network: a capacity that may change over
// time, a drop-tail queue, a propagation delay each way, random loss,
// blackouts (nothing passes either way) and stalls (packets leaving the
// queue are held, and the backlog goes out fast once the stall ends, as a
// Wi-Fi link does when it loses the air for a while). With `emulated` set,
// the media direction is the emulated link of the agent's link shaper
// instead (its capacity, queue limit and delay), and the feedback still
// takes the shared network's way back.
//
// Every frame is followed to the receiver: the picture's age is how long
// ago the newest frame that arrived whole was captured.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "media/bwe/probe_cluster.hpp"
#include "media/common/bytes.hpp"
#include "media/bwe/send_side_estimator.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/rtcp/twcc/recv_register.hpp"
#include "media/rtcp/twcc/send_register.hpp"
#include "media/testing/simnet.hpp"
#include "netem/link.hpp"

namespace pelago::bwe::testing {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

using Span = simnet::Window;

inline constexpr double kMbps = 1'000'000;

struct Bottleneck {
    // Capacity in bits per second from each time on (the first from 0).
    std::vector<std::pair<Duration, double>> capacity = {{Duration::zero(), 2'000'000}};
    Duration propagation = 20ms;  // each way
    Duration queue = 300ms;       // the queue holds this long at the current capacity
    double loss = 0;              // random loss of media and padding
    std::vector<Span> blackouts;
    std::vector<Span> stalls;
    double stall_drain_speedup = 2;  // how much faster than the capacity a stall's backlog drains
    // The media direction over the emulated link instead; `capacity` then
    // only names the capacity for the samples and should say the same.
    std::optional<halvern::netem::LinkConfig> emulated;

    // The direction the media takes.
    [[nodiscard]] simnet::Path forward() const {
        return simnet::Path{.delay = propagation,
                            .loss = loss,
                            .capacity = capacity,
                            .queue = queue,
                            .blackouts = blackouts,
                            .stalls = stalls,
                            .stall_drain_speedup = stall_drain_speedup};
    }
    // The direction the feedback takes: no capacity limit, no loss.
    [[nodiscard]] simnet::Path reverse() const { return simnet::Path{.delay = propagation, .blackouts = blackouts}; }
    [[nodiscard]] double capacity_at(Duration t) const { return *forward().capacity_at(t); }
};

struct SenderConfig {
    double start_bitrate = 300'000;
    double desired_bitrate = 5'000'000;
    double app_limit = std::numeric_limits<double>::infinity();  // the encoder's own ceiling
    bool can_probe = true;
    std::uint64_t seed = 1;
    std::string log_session{};  // named by the estimator's log lines
    int fps = 30;
    // How the session combines the delay- and loss-based estimates.
    SendTargetRule rule = &bounded_send_target;
};

// What the scenario looked like every 100 ms.
struct Sample {
    Duration at{};
    double target = 0;
    double delay_based = 0;
    double loss_based = 0;
    double acked = 0;
    double capacity = 0;
    BandwidthUsage verdict = BandwidthUsage::Normal;
    Duration picture_age{};  // none while no frame arrived whole yet
};

struct StartedProbe {
    Duration at{};
    ProbeClusterConfig config;
};

class Scenario {
public:
    static constexpr std::size_t kMaxPayload = 1200;
    static constexpr std::size_t kMaxPadding = 800;
    static constexpr Duration kTick = 1ms;
    static constexpr Duration kEncoderUpdate = 200ms;

    Scenario(SenderConfig sender, Bottleneck link)
        : sender_(sender),
          link_(std::move(link)),
          estimator_(sender.start_bitrate, sender.rule, sender.log_session),
          recv_(500, sender.log_session),
          random_(sender.seed),
          net_(sender.seed),
          encoder_rate_(std::min(sender.start_bitrate, sender.app_limit)) {
        net_.add_node();
        net_.add_node();
        net_.path(kSender, kReceiver) = link_.forward();
        net_.path(kReceiver, kSender) = link_.reverse();
        if (link_.emulated) {
            auto made = halvern::netem::configure_link<EmulatedPacket>("egress", *link_.emulated,
                                                                     halvern::netem::splitmix64_state(sender.seed));
            if (made) {
                emulated_ = std::move(*made);
                halvern::netem::set_link_mode(*emulated_);
            }
        }
    }

    // Whether the emulated link was asked for and refused its configuration.
    [[nodiscard]] bool link_refused() const { return link_.emulated && !emulated_; }

    // Runs until `t` after the start.
    void run_until(Duration t) {
        while (elapsed_ < t) {
            step();
            elapsed_ += kTick;
        }
    }

    // The encoder's budget from here on, in place of the target: what a
    // session's quality control gives it.
    void set_budget(double bps) { budget_ = bps; }
    // The next frame is `bytes` long whatever the rate: a keyframe.
    void key_frame(std::size_t bytes) { key_frame_ = bytes; }

    [[nodiscard]] Instant now() const { return net_.start() + elapsed_; }
    [[nodiscard]] Duration elapsed() const { return elapsed_; }
    [[nodiscard]] const SendSideEstimator& estimator() const { return estimator_; }
    [[nodiscard]] double target() const { return estimator_.current_estimate().value_or(0); }
    [[nodiscard]] const std::vector<Sample>& samples() const { return samples_; }
    [[nodiscard]] const std::vector<StartedProbe>& probes() const { return probes_; }
    [[nodiscard]] std::uint64_t feedbacks() const { return feedbacks_; }
    [[nodiscard]] std::uint64_t packets_sent() const { return next_seq_; }

    // Over [from, to): the lowest, highest and mean target, the share of
    // samples with an overuse verdict.
    struct Summary {
        double min = std::numeric_limits<double>::infinity();
        double max = 0;
        double mean = 0;
        double overuse_share = 0;
    };
    [[nodiscard]] Summary summary(Duration from, Duration to) const {
        Summary s;
        std::size_t n = 0;
        std::size_t overuse = 0;
        for (const Sample& x : samples_) {
            if (x.at < from || x.at >= to) continue;
            s.min = std::min(s.min, x.target);
            s.max = std::max(s.max, x.target);
            s.mean += x.target;
            overuse += x.verdict == BandwidthUsage::Overuse ? 1 : 0;
            ++n;
        }
        if (n > 0) {
            s.mean /= static_cast<double>(n);
            s.overuse_share = static_cast<double>(overuse) / static_cast<double>(n);
        }
        return s;
    }
    // The share of the samples in [from, to) whose target is above `bps`.
    [[nodiscard]] double share_above(double bps, Duration from, Duration to) const {
        std::size_t n = 0;
        std::size_t above = 0;
        for (const Sample& x : samples_) {
            if (x.at < from || x.at >= to) continue;
            ++n;
            above += x.target > bps ? 1 : 0;
        }
        return n == 0 ? 0.0 : static_cast<double>(above) / static_cast<double>(n);
    }
    // How long in [from, to) the picture was older than `age`, in 10 ms
    // steps.
    [[nodiscard]] Duration stale_for(Duration age, Duration from, Duration to) const {
        Duration stale{};
        for (const auto& [at, a] : picture_ages_) {
            if (at >= from && at < to && a > age) stale += kAgeStep;
        }
        return stale;
    }
    [[nodiscard]] Duration oldest_picture(Duration from, Duration to) const {
        Duration oldest{};
        for (const auto& [at, a] : picture_ages_) {
            if (at >= from && at < to) oldest = std::max(oldest, a);
        }
        return oldest;
    }
    // The bytes the link was offered in [from, to), as a rate.
    [[nodiscard]] double offered_rate(Duration from, Duration to) const {
        std::uint64_t bytes = 0;
        for (const auto& [at, size] : offered_) {
            if (at >= from && at < to) bytes += size;
        }
        return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(to - from).count();
    }

    // The first time at or after `from` at which the target reached `bps`.
    [[nodiscard]] std::optional<Duration> reached(double bps, Duration from) const {
        for (const Sample& x : samples_) {
            if (x.at >= from && x.target >= bps) return x.at;
        }
        return std::nullopt;
    }
    [[nodiscard]] std::optional<Duration> fell_below(double bps, Duration from) const {
        for (const Sample& x : samples_) {
            if (x.at >= from && x.target < bps) return x.at;
        }
        return std::nullopt;
    }

private:
    static constexpr simnet::NodeId kSender = 0;
    static constexpr simnet::NodeId kReceiver = 1;
    static constexpr Duration kAgeStep = 10ms;

    struct EmulatedPacket {
        std::vector<std::uint8_t> payload;
    };
    struct Frame {
        Instant captured;
        std::size_t packets = 0;
        std::size_t arrived = 0;
    };

    [[nodiscard]] Duration frame_interval() const { return std::chrono::microseconds(1'000'000 / sender_.fps); }
    [[nodiscard]] static halvern::netem::Duration link_time(Duration since_start) {
        return halvern::netem::Duration::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(since_start));
    }

    // `wire_seq`: the 16 bits the packet carries.
    void arrived(std::uint16_t wire_seq, Instant at) {
        rtcp::record_twcc_arrival(recv_, wire_seq, at);
        const auto of = frame_of_.find(wire_seq);
        if (of == frame_of_.end()) return;
        const auto frame = frames_.find(of->second);
        frame_of_.erase(of);
        if (frame == frames_.end() || ++frame->second.arrived < frame->second.packets) return;
        if (!shown_ || frame->second.captured > *shown_) shown_ = frame->second.captured;
        frames_.erase(frames_.begin(), std::next(frame));
    }

    void note_picture_age(Instant t) {
        if (elapsed_ % kAgeStep != Duration::zero() || !shown_) return;
        picture_ages_.emplace_back(elapsed_, t - *shown_);
    }

    void step() {
        const Instant t = now();
        deliver(t);
        feedback(t);
        if (auto started = estimator_.handle_timeout(t, sender_.can_probe, sender_.desired_bitrate)) {
            clusters_.emplace_back(*started);
            probes_.push_back({elapsed_, *started});
        }
        encode(t);
        finish_complete_cluster(t);
        pace_probes(t);
        note_picture_age(t);
        if (elapsed_ % 100ms == Duration::zero()) sample();
    }

    void encode(Instant t) {
        if (elapsed_ >= next_encoder_update_) {
            encoder_rate_ = std::min(budget_.value_or(target()), sender_.app_limit);
            next_encoder_update_ += kEncoderUpdate;
        }
        if (t < next_frame_) return;
        next_frame_ += frame_interval();
        auto frame = static_cast<std::size_t>(encoder_rate_ / sender_.fps / 8);
        if (key_frame_) frame = *std::exchange(key_frame_, std::nullopt);
        const std::uint64_t frame_id = next_frame_id_++;
        if (frame > 0) frames_[frame_id] = Frame{t, (frame + kMaxPayload - 1) / kMaxPayload, 0};
        while (frame > 0) {
            const std::size_t size = std::min(frame, kMaxPayload);
            frame -= size;
            // While a cluster is in front, every packet counts for it.
            std::optional<TwccClusterId> cluster;
            if (!clusters_.empty()) {
                cluster = clusters_.front().config.cluster;
                clusters_.front().on_packet_sent(size, t);
            }
            frame_of_[static_cast<std::uint16_t>(next_seq_)] = frame_id;
            send(t, size, cluster);
            estimator_.alr_detector_update(size, t);
        }
    }

    // Padding for the front cluster, up to its rate with the media sent
    // meanwhile, in requests at least `min_probe_delta` apart.
    void pace_probes(Instant t) {
        if (clusters_.empty()) return;
        ProbeCluster& c = clusters_.front();
        if (t < probe_cluster_send_at(c)) return;
        const double since = c.first_send ? std::chrono::duration<double>(t - *c.first_send).count() : 0.0;
        const double owed_total = c.config.target_bitrate *
                                  (since + std::chrono::duration<double>(c.config.min_probe_delta).count()) / 8;
        auto owed = static_cast<std::size_t>(std::max(owed_total - static_cast<double>(c.bytes_sent), 0.0));
        c.on_padding_request(t);
        while (owed > 0) {
            const std::size_t size = std::min(owed, kMaxPadding);
            owed -= size;
            send(t, size, c.config.cluster);
            c.on_packet_sent(size, t);
        }
        finish_complete_cluster(t);
    }

    void finish_complete_cluster(Instant t) {
        if (clusters_.empty() || !clusters_.front().complete()) return;
        estimator_.probe_cluster_finished(clusters_.front().config.cluster, t);
        clusters_.pop_front();
    }

    void send(Instant t, std::size_t size, std::optional<TwccClusterId> cluster) {
        const rtcp::TwccSeq seq = next_seq_++;
        rtcp::register_twcc_seq(send_, {seq, cluster}, t, size);
        // The packet carries its sequence number; its size is what the link
        // serialises.
        std::vector<std::uint8_t> packet(std::max<std::size_t>(size, 2));
        be::store_u16(packet.data(), static_cast<std::uint16_t>(seq));
        offered_.emplace_back(elapsed_, size);
        if (emulated_) {
            halvern::netem::link_admit(*emulated_, link_time(elapsed_), EmulatedPacket{std::move(packet)});
            return;
        }
        net_.send(kSender, std::move(packet));
    }

    // Moves the network to `t` arrival by arrival, so that each packet is
    // seen at the instant it arrives.
    void deliver(Instant t) {
        while (auto next = net_.next_arrival()) {
            if (*next > t) break;
            net_.advance_to(*next);
            while (auto d = net_.receive(kReceiver)) arrived(be::load_u16(d->bytes.data()), net_.now());
            while (auto d = net_.receive(kSender)) feedback_in_.push_back(std::move(d->bytes));
        }
        net_.advance_to(t);
        if (!emulated_) return;
        while (auto p = halvern::netem::link_poll_due(*emulated_, link_time(elapsed_))) {
            arrived(be::load_u16(p->payload.data()), t);
        }
    }

    void feedback(Instant t) {
        if (t >= next_feedback_) {
            next_feedback_ = t + Ms(50 + random_.next_u64() % 51);
            if (auto fb = rtcp::build_twcc_report(recv_, 1200, t)) {
                std::vector<std::uint8_t> wire(4 * rtcp::rtcp_length_words(*fb));
                rtcp::write_to(*fb, wire);
                if (wire[0] & 0x20) wire.resize(wire.size() - wire.back());
                net_.send(kReceiver, std::move(wire));
            }
        }
        for (const auto& wire : feedback_in_) {
            const auto read = rtcp::read_rtcp(wire);
            if (!read) continue;
            if (auto range = rtcp::apply_twcc_report(send_, std::get<rtcp::Twcc>(*read), t)) {
                estimator_.bwe_update(send_, *range, t);
                ++feedbacks_;
            }
        }
        feedback_in_.clear();
    }

    void sample() {
        samples_.push_back(Sample{.at = elapsed_,
                                  .target = target(),
                                  .delay_based = estimator_.delay_based_estimate().value_or(0),
                                  .loss_based = estimator_.loss_based_estimate(),
                                  .acked = estimator_.acknowledged_bitrate().value_or(0),
                                  .capacity = link_.capacity_at(elapsed_),
                                  .verdict = estimator_.verdict(),
                                  .picture_age = shown_ ? now() - *shown_ : Duration{}});
    }


    SenderConfig sender_;
    Bottleneck link_;
    SendSideEstimator estimator_;
    rtcp::TwccSendRegister send_;
    rtcp::TwccRecvRegister recv_;
    halvern::base::SeededRandom random_;
    simnet::Network net_;
    Duration elapsed_{};
    rtcp::TwccSeq next_seq_ = 0;
    double encoder_rate_;
    std::optional<double> budget_;
    std::optional<std::size_t> key_frame_;
    Duration next_encoder_update_{};
    Instant next_frame_ = net_.start();
    Instant next_feedback_ = net_.start() + 50ms;
    std::vector<std::vector<std::uint8_t>> feedback_in_;
    std::deque<ProbeCluster> clusters_;
    std::vector<Sample> samples_;
    std::vector<StartedProbe> probes_;
    std::uint64_t feedbacks_ = 0;
    std::optional<halvern::netem::Link<EmulatedPacket>> emulated_;
    std::map<std::uint64_t, Frame> frames_;
    // By the 16 bits of the sequence number a packet carries.
    std::map<std::uint16_t, std::uint64_t> frame_of_;
    std::uint64_t next_frame_id_ = 0;
    std::optional<Instant> shown_;
    std::vector<std::pair<Duration, Duration>> picture_ages_;
    std::vector<std::pair<Duration, std::size_t>> offered_;
};

}  // namespace pelago::bwe::testing
