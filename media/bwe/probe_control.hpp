#pragma once
// The probe controller: decides when to probe the path for more capacity,
// and at which rates. Six triggers, tried in this order at each step where
// the controller is due:
// - Initial: at the start, 3 and 6 x the estimate;
// - Exponential: while probes keep finding more, 2 x the estimate (1.575 x
//   while the loss controller is increasing);
// - IncreaseAlr: while application-limited, when the desired bitrate rose;
// - LargeDrop: after the estimate fell by more than a third, in or just
//   after an application-limited region, back to 0.85 x where it was;
// - PeriodicAlr: every 5 s while application-limited;
// - Stagnant: when the estimate below the desired bitrate has neither
//   fallen nor been limited for 5 s, then every 5 s while it stays so.
// No probe goes above twice the desired bitrate, and none below 5000 bps.
// Probing stops while the delay detector reports overuse or the loss
// controller is decreasing.

#include <cstdint>
#include <deque>
#include <optional>

#include "media/bwe/probe_config.hpp"
#include "media/common/time.hpp"

namespace pelago::bwe {

class ProbeControl {
public:
    static constexpr double kMinProbeBitrate = 5000;
    static constexpr std::uint64_t kMinPacketCount = 5;
    static constexpr Duration kTargetDuration = std::chrono::milliseconds(15);
    static constexpr Duration kMinProbeDelta = std::chrono::milliseconds(2);
    // The limited cause while the delay detector reports overuse; else the
    // loss controller's state (0 increasing, 1 decreasing, 2 delay-based).
    static constexpr std::uint8_t kCauseDelayOveruse = 3;

    // One step of the session's timer: `can_probe` says whether some media
    // can carry probe padding, `desired_bitrate` is the session's (0 for
    // none). Gives the probe to start now, if any.
    [[nodiscard]] std::optional<ProbeClusterConfig> step(Instant now, bool can_probe, double desired_bitrate);

    // A significant change of the estimate or of the limited cause (from the
    // budget update) becomes the controller's known estimate and wakes it.
    void note_estimate(double estimate, std::uint8_t limited_cause);

    // What the path gave a probe that came back: the estimate its feedback
    // made of it.
    void note_probe_result(TwccClusterId cluster, double estimate);

    // The application-limited region as the detector sees it (its start, or
    // nothing when out of it).
    void follow_alr(std::optional<Instant> detector_started_at, Instant now);

    // The triggers; each returns whether it fired (and so ends the chain).
    bool probe_initial(Instant now);
    bool probe_exponential_increase(Instant now);
    bool probe_in_alr(Instant now);
    bool probe_after_large_drop(Instant now);
    bool probe_periodic(Instant now);
    bool probe_when_stagnant(Instant now);

    // When the controller next wants to run when nothing wakes it earlier.
    [[nodiscard]] Instant probe_control_timeout(Instant now);
    void probe_control_wake_now();

    [[nodiscard]] Instant next_wake_up() const { return next_wake_up_; }
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::optional<double> known_estimate() const { return known_; }
    [[nodiscard]] std::optional<double> desired_bitrate() const { return desired_; }
    [[nodiscard]] std::uint8_t limited_cause() const { return limited_cause_; }
    [[nodiscard]] const std::deque<ProbeClusterConfig>& pending() const { return pending_; }
    [[nodiscard]] bool never_probed() const { return !probed_; }
    [[nodiscard]] std::optional<Instant> alr_start() const { return alr_start_; }
    [[nodiscard]] std::optional<Instant> alr_end() const { return alr_end_; }
    [[nodiscard]] std::optional<Instant> drop_at() const { return drop_at_; }

private:
    void queue_probe(double bitrate, ProbeKind kind, Instant now);
    // The next exponential probe comes once the estimate passes 0.7 of the
    // probe `found` calls for, twice it.
    void lower_probe_further(double found);
    void clear_timers();
    [[nodiscard]] ProbeClusterConfig take_front();
    [[nodiscard]] bool recent_opening(Instant now) const;
    [[nodiscard]] bool in_region() const { return alr_start_ && !alr_end_; }
    [[nodiscard]] bool probed_within(Instant now, Duration d) const { return probed_ && now - last_probe_at_ < d; }
    [[nodiscard]] double cap() const { return 2 * *desired_; }

    std::optional<double> desired_;
    std::optional<double> previous_desired_;
    std::optional<double> known_;
    std::uint8_t limited_cause_ = 2;
    std::optional<double> last_seen_;
    // Whether a probe was queued since the controller was (re)started, and
    // the known estimate it was queued at.
    bool probed_ = false;
    std::optional<double> estimate_at_last_probe_;
    Instant last_probe_at_{};
    double min_bitrate_to_probe_further_ = 0;
    ProbeKind last_probe_kind_ = ProbeKind::Initial;
    std::optional<TwccClusterId> last_cluster_;
    std::deque<ProbeClusterConfig> pending_;
    std::uint64_t next_cluster_ = 0;
    std::optional<Instant> drop_at_;
    std::optional<double> estimate_before_drop_;
    std::optional<Instant> alr_start_;
    std::optional<Instant> alr_end_;
    // When the estimate last fell or was limited by overuse or loss, as
    // the steps saw it.
    std::optional<Instant> limited_at_;
    std::optional<Instant> timer_1s_;
    std::optional<Instant> timer_5s_;
    std::optional<Instant> timer_15s_;
    bool started_ = false;
    Instant next_wake_up_ = not_happening();
};

}  // namespace pelago::bwe
