#pragma once
// The delay-based rate controller (AIMD).
//
// From the delay detector's verdict, the acknowledged bitrate and the round
// trip it raises, holds or lowers the delay-based estimate: overuse cuts it
// to 0.85 x the acknowledged bitrate (at most once per response window; in
// the second after a probe the path refused, of what that probe found when
// more),
// normal raises it (multiplicatively far from the link's capacity,
// additively, by about half a packet per round trip, near it), underuse
// holds it. An increase never takes it above 1.5 x the acknowledged bitrate.
// A probe result sets it outright.

#include <chrono>
#include <cstdint>
#include <optional>

#include "media/bwe/bandwidth_usage.hpp"
#include "media/bwe/link_capacity.hpp"
#include "media/common/time.hpp"

namespace pelago::bwe {

enum class RateAction : std::uint8_t { Increase, Hold, Decrease };

class DelayControl {
public:
    static constexpr double kMinBitrate = 40'000;
    static constexpr double kMaxBitrate = 10'000'000'000.0;
    static constexpr Duration kUpdateInterval = std::chrono::milliseconds(25);
    // The timer step runs the controller only on feedback this recent (less
    // when twice the round trip is shorter).
    static constexpr Duration kFeedbackAllowance = std::chrono::milliseconds(50);
    // Bits of one 1,200-byte packet: the additive increase adds about half
    // of one per round trip.
    static constexpr double kPacketBits = 1200 * 8;

    explicit DelayControl(double start_bitrate);

    // After feedback (with the estimator's figures) and from the timer step.
    void delay_control_update(BandwidthUsage verdict, std::optional<double> acked, std::optional<double> probe_result,
                              std::optional<Duration> rtt, Instant now);

    // The timer step with the estimator's round trip: runs the controller
    // when it is due and the last feedback is recent (within min(2 x rtt,
    // 50 ms)); otherwise only moves the next update on by min(rtt, 25 ms).
    void handle_timeout(BandwidthUsage verdict, std::optional<double> acked, std::optional<Duration> rtt, Instant now);

    void set_last_feedback(Instant at) { last_feedback_ = at; }
    // The rate the latest feedback saw arrive while the path was dropping
    // packets (the acknowledged rate's latest full window), or none; a cut
    // starts from it when it is below the smoothed acknowledged rate.
    void set_arrival_rate(std::optional<double> rate) { arrival_ = rate; }
    // A probe the path gave less than 90 % of its rate: what it found, at
    // `at`. Its burst filled the path's queue by itself, and for a second a
    // cut starts from what it found when that is above the acknowledged
    // rate: the overuse its burst shows is the probe's, and what a sender
    // under its budget sent says nothing of what the path carries, which
    // the probe has just measured (refused, it found no more than that).
    void note_refused_probe(double found, Instant at) {
        refused_found_ = found;
        refused_at_ = at;
    }

    // The delay-based estimate as the estimator reads it.
    [[nodiscard]] double output() const { return output_; }
    [[nodiscard]] double estimate() const { return estimate_; }
    [[nodiscard]] double min_bitrate() const { return min_; }
    [[nodiscard]] double max_bitrate() const { return max_; }
    [[nodiscard]] RateAction state() const { return state_; }
    [[nodiscard]] std::optional<Instant> last_change() const { return last_change_; }
    [[nodiscard]] std::optional<double> acknowledged_bitrate() const { return acked_; }
    [[nodiscard]] std::optional<Duration> rtt() const { return rtt_; }
    [[nodiscard]] std::optional<Instant> last_feedback() const { return last_feedback_; }
    [[nodiscard]] const LinkCapacity& link_capacity() const { return capacity_; }
    [[nodiscard]] Instant next_update() const { return next_update_; }

private:
    [[nodiscard]] Duration response_window() const;
    void decrease(double acked, Instant now);
    void increase(double acked, Instant now);

    double estimate_;
    double min_ = kMinBitrate;
    double max_ = kMaxBitrate;
    RateAction state_ = RateAction::Increase;
    std::optional<Instant> last_change_;
    std::optional<double> acked_;
    std::optional<double> arrival_;
    std::optional<Duration> rtt_;
    LinkCapacity capacity_;
    double output_;
    Instant next_update_;
    std::optional<Instant> last_feedback_;
    // What the latest probe the path refused found, and when.
    std::optional<double> refused_found_;
    Instant refused_at_{};
};

}  // namespace pelago::bwe
