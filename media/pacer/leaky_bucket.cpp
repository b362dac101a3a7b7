/*
 * Decides when the next packet may leave, from which queue, and when to send padding or probes.
 * Sent bytes build up a media and a padding debt, which drain over time at their rates. The caller
 * passes queue snapshots to handle_timeout, which picks a queue or a wake-up time; poll_queue then
 * hands out the queue, register_send books what was sent, and poll_timeout says when to call
 * again. While a probe cluster is at the front of clusters_, it sets the rate and the schedule.
 */
#include "media/pacer/leaky_bucket.hpp"

#include <algorithm>
#include <cmath>

namespace pelago::pacer {
namespace {

// round(x), with what does not fit (or is not a number) clamped.
std::uint64_t round_bytes(double x) {
    // Written as a negation so that NaN, for which each comparison is false, also gives 0.
    if (!(x > 0)) return 0;
    if (x >= 1.8e19) return UINT64_MAX;
    return static_cast<std::uint64_t>(std::llround(x));
}

}  // namespace

// Seconds needed to send the bytes: 1250 bytes at 1,000,000 bps take 0.01. A zero rate gives 0,
// meaning no wait, so callers for whom a zero rate means "do not send" must test it first.
double duration_at(double bytes, double bps) { return bps == 0 ? 0 : bytes * 8 / bps; }

LeakyBucketPacer::LeakyBucketPacer(double start_bitrate) : configured_rate_(2 * start_bitrate) {}

// Call this before each poll_queue. The debts drain first, at the rates in force since the last
// call, and only then is a new pacing rate chosen. The swap leaves the previous snapshots in the
// caller's vector.
std::optional<PaddingRequest> LeakyBucketPacer::handle_timeout(Instant now, std::vector<QueueState>&& states) {
    polled_ = false;
    next_action_.reset();
    states_.swap(states);

    Duration elapsed{};
    // The first call, or a clock that has not moved forward, drains nothing.
    if (last_handle_time_ && now > *last_handle_time_) elapsed = now - *last_handle_time_;
    last_handle_time_ = now;

    const double e = in_seconds(elapsed);
    // At 1,000,000 bps, 5 ms pay off 625 bytes. The floor at zero means idle time is not saved up
    // as credit.
    media_debt_ = std::max(0.0, media_debt_ - pacing_rate_ * e / 8);
    padding_debt_ = std::max(0.0, padding_debt_ - padding_rate_ * e / 8);

    pacer_drain_rate(now);

    // The chosen queue is also kept for poll_queue, so the padding leaves through the same path as
    // media.
    if (auto request = pacer_padding_request(now)) {
        next_queue_ = request->queue;
        return request;
    }
    // A queue chosen earlier but not yet polled is kept. Padding actions carry no queue, so they
    // merely set a wake-up time.
    if (!next_queue_) {
        next_action_ = leaky_pacer_poll(now);
        if (next_action_ && now >= next_action_->at) next_queue_ = next_action_->queue;
    }
    return std::nullopt;
}

void LeakyBucketPacer::pacer_drain_rate(Instant now) {
    // Starts afresh on each call, so a rate raised below for a long backlog does not outlast it.
    pacing_rate_ = clusters_.empty() ? configured_rate_ : clusters_.front().config.target_bitrate;
    double total_secs = 0;
    std::uint64_t packets = 0;
    double size = 0;
    for (const auto& q : states_) {
        // The snapshot's total is brought up to now: each queued packet has waited that much
        // longer. Ten packets with 1 s in total, snapshotted 10 ms ago, count as 1.1 s.
        total_secs += in_seconds(q.total_queue_time) + in_seconds(now - q.snapshot_time) * q.packet_count;
        packets += q.packet_count;
        size += static_cast<double>(q.size);
    }
    if (packets == 0) return;
    // The rate that brings the average wait back under the limit.
    const double average = total_secs / static_cast<double>(packets);
    const double remaining = in_seconds(kQueueTimeLimit) - average;
    // The 1 ms floor keeps the divisor positive once the average wait has reached or passed the
    // limit. With 100,000 bytes queued and 0.5 s remaining, the need is 1.6 Mbps.
    const double window = remaining >= 0.001 ? remaining : 0.001;
    const double need = size * 8 / window;
    if (pacing_rate_ < need) pacing_rate_ = std::clamp(need, 0.0, kMaxRate);
}

const QueueState* LeakyBucketPacer::padding_queue() const {
    const QueueState* best = nullptr;
    for (const auto& q : states_) {
        if (!q.use_for_padding) continue;
        // A queue that has never sent wins at once; this also ensures that best always has a
        // last_emitted to compare below.
        if (!q.last_emitted) return &q;
        if (!best || *q.last_emitted < *best->last_emitted) best = &q;
    }
    return best;
}

std::optional<PaddingRequest> LeakyBucketPacer::pacer_padding_request(Instant now) {
    // Waiting media comes first, for probes as well: it can carry the probe itself.
    for (const auto& q : states_) {
        if (q.has_waiting()) return std::nullopt;
    }
    const QueueState* target = padding_queue();
    if (!target) {
        // With no media waiting and no queue able to pad, the probes cannot proceed, so all of
        // them are dropped; finished_ is not set for them.
        clusters_.clear();
        return std::nullopt;
    }
    if (!clusters_.empty()) {
        auto& c = clusters_.front();
        if (now < bwe::probe_cluster_send_at(c) || now < add(c.last_padding_request, c.config.min_probe_delta)) {
            return std::nullopt;
        }
        if (!c.first_send) c.first_send = now;
        if (bwe::probe_cluster_send_at(c) > now) return std::nullopt;
        if (!(c.last_padding_request < now)) return std::nullopt;
        c.on_padding_request(now);
        // Signed, because a cluster may have sent more than its minimum and an unsigned difference
        // would wrap.
        const auto missing =
            static_cast<std::int64_t>(c.config.min_bytes()) - static_cast<std::int64_t>(c.bytes_sent);
        std::uint64_t bytes = 0;
        // Enough bytes but too few packets: padding goes on until the packet count is met too.
        if (missing <= 0) {
            if (c.packets_sent >= c.config.min_packet_count) return std::nullopt;
            bytes = kProbePadding;
        } else {
            // One probe interval's worth of bytes: 2 ms at 4,000,000 bps is 1000. The request is
            // at least kProbePadding unless less than that is missing.
            const auto per_delta = round_bytes(in_seconds(c.config.min_probe_delta) * c.config.target_bitrate / 8);
            bytes = std::min(static_cast<std::uint64_t>(missing), std::max(kProbePadding, per_delta));
        }
        return PaddingRequest{target->id, bytes};
    }
    // Outside a probe, padding waits until both debts are paid, so it fills just the room that
    // media leaves.
    if (media_debt() > 0 || padding_debt() > 0 || padding_rate_ == 0) return std::nullopt;
    return PaddingRequest{target->id, round_bytes(padding_rate_ * kPaddingSecs / 8)};
}

std::optional<LeakyBucketPacer::Action> LeakyBucketPacer::leaky_pacer_poll(Instant now) const {
    // Nothing sent yet: the first queue with packets, at once.
    if (!last_send_time_) {
        for (const auto& q : states_) {
            if (q.has_waiting()) return Action{now, ActionKind::Media, q.id};
        }
    }
    // Unpaced queues: the oldest waiting item first, when it was stamped.
    const QueueState* unpaced = nullptr;
    // These queues ignore the debts and go before paced ones. A stamp that is already past makes
    // handle_timeout select the queue at once.
    for (const auto& q : states_) {
        if (!q.unpaced || !q.oldest_unsent) continue;
        if (!unpaced || *q.oldest_unsent < *unpaced->oldest_unsent) unpaced = &q;
    }
    if (unpaced) return Action{*unpaced->oldest_unsent, ActionKind::Media, unpaced->id};

    // Paced: the lowest priority, then never emitted, then the earliest
    // emitted, then the first in order.
    const QueueState* paced = nullptr;
    for (const auto& q : states_) {
        if (!q.has_waiting()) continue;
        if (!paced) {
            paced = &q;
            continue;
        }
        if (q.priority != paced->priority) {
            if (q.priority < paced->priority) paced = &q;
            continue;
        }
        if (!paced->last_emitted) continue;
        if (!q.last_emitted || *q.last_emitted < *paced->last_emitted) paced = &q;
    }
    if (paced && pacing_rate_ > 0) {
        // During a probe the cluster's schedule sets the time, not the media debt.
        if (!clusters_.empty()) {
            return Action{bwe::probe_cluster_send_at(clusters_.front()), ActionKind::ProbeMedia, paced->id};
        }
        if (!last_handle_time_) return Action{now, ActionKind::Media, paced->id};
        const double drain = duration_at(media_debt_, pacing_rate_);
        const double cap = std::min(in_seconds(kMaxTimeout), duration_at(kBurstBytes, pacing_rate_));
        // A debt below the cap causes no wait, so packets leave in small bursts. Once it reaches
        // the cap, the wait is for the whole debt, not just the excess.
        const double delay = drain < cap ? 0 : drain;
        return Action{*last_handle_time_ + from_seconds(delay), ActionKind::Media, paced->id};
    }

    // Padding only.
    bool padding_possible = false;
    for (const auto& q : states_) padding_possible = padding_possible || q.use_for_padding;
    if (!padding_possible) return std::nullopt;
    if (!clusters_.empty()) {
        return Action{bwe::probe_cluster_send_at(clusters_.front()), ActionKind::Padding, std::nullopt};
    }
    if (padding_rate_ == 0) return std::nullopt;
    if (!last_handle_time_) return Action{now, ActionKind::Padding, std::nullopt};
    const double wait = std::max(duration_at(media_debt_, pacing_rate_),
                                 duration_at(padding_debt_, padding_rate_));
    // Without a wait the time would equal the last call's, and the caller would wake again at once
    // without end.
    const Duration d = wait == 0 ? kRepoll : from_seconds(wait);
    return Action{*last_handle_time_ + d, ActionKind::Padding, std::nullopt};
}

// Gives out at most one queue per handle_timeout, then asks for a prompt wake-up so the next
// packet can be considered.
std::optional<PolledQueue> LeakyBucketPacer::poll_queue() {
    if (polled_ || !next_queue_) return std::nullopt;
    polled_ = true;
    PolledQueue out{*next_queue_, std::nullopt};
    next_queue_.reset();
    if (last_handle_time_) {
        next_action_ = Action{*last_handle_time_ + kRepoll, ActionKind::Media, std::nullopt};
    } else {
        next_action_.reset();
    }
    if (!clusters_.empty()) out.cluster = clusters_.front().config.cluster;
    return out;
}

// Must be called for each packet sent. Media and padding alike add to both debts; at 1,000,000 bps
// the cap is 62,500 bytes.
void LeakyBucketPacer::register_send(Instant now, std::uint64_t size, const QueueId&) {
    last_send_time_ = now;
    // Each debt holds at most half a second of its rate.
    const auto bytes = static_cast<double>(size);
    media_debt_ = std::min(static_cast<double>(round_bytes(pacing_rate_ * kMaxDebtSecs / 8)), media_debt_ + bytes);
    padding_debt_ =
        std::min(static_cast<double>(round_bytes(padding_rate_ * kMaxDebtSecs / 8)), padding_debt_ + bytes);
    if (clusters_.empty()) return;
    auto& c = clusters_.front();
    c.on_packet_sent(size, now);
    // The finished id is kept for take_finished_cluster, and the next cluster in line, if present,
    // takes over.
    if (c.complete()) {
        finished_ = c.config.cluster;
        clusters_.pop_front();
    }
}

// Empty only before the first handle_timeout; afterwards the wake-up is at most kMaxTimeout after
// the last call, even with nothing queued.
std::optional<Instant> LeakyBucketPacer::poll_timeout() const {
    std::optional<Instant> action;
    if (next_action_) action = next_action_->at;
    if (!last_handle_time_) return action;
    const Instant cap = *last_handle_time_ + kMaxTimeout;
    return action ? std::min(cap, *action) : cap;
}

// Reports a finished cluster once, then clears it.
std::optional<rtcp::TwccClusterId> LeakyBucketPacer::take_finished_cluster() {
    auto f = finished_;
    finished_.reset();
    return f;
}

}  // namespace pelago::pacer
