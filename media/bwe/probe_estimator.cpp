/*
 * Tallies the acknowledged packets of each probe cluster and turns the tallies into a delivery
 * rate. A record is opened by admit, filled by credit and, once cluster_finished has set its
 * deadline, removed by probe_result. In between, result may be asked repeatedly and leaves the
 * record in place. These methods share the probes_ vector and look a cluster up by its id, while
 * evaluate_probe depends on nothing but the record it is given.
 */
#include "media/bwe/probe_estimator.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "media/common/log.hpp"
#include "media/bwe/time_delta.hpp"

namespace pelago::bwe {

namespace {

constexpr const char* kProbeEstimatorTarget = "pelago::bwe_::probe::estimator";
constexpr double kMinReceivedShare = 0.8;
constexpr double kMaxReceiveSendRatio = 2.0;
constexpr Duration kStaleAfter = std::chrono::seconds(5);
constexpr Duration kResultDelay = std::chrono::seconds(1);

ProbeResult rejected(std::string why) { return ProbeResult{std::nullopt, std::move(why)}; }

}  // namespace

// The order of the checks matters: time stamps are tested before they are dereferenced, intervals
// before they divide, and sizes before the unsigned subtractions.
ProbeResult evaluate_probe(const ActiveProbe& p) {
    const ProbeClusterConfig& c = p.config;
    if (p.packets_received < 4) return rejected(fmt::format("cluster too small ({} < {})", p.packets_received, 4));
    // With min_packet_count 10 the bound is 8.0, so 8 packets pass and 7 do not. The fixed minimum
    // of 4 above still holds for smaller clusters.
    const double min_packets = kMinReceivedShare * static_cast<double>(c.min_packet_count);
    if (static_cast<double>(p.packets_received) < min_packets) {
        return rejected(fmt::format("insufficient packets ({} < {})", p.packets_received, min_packets));
    }
    const double min_bytes = kMinReceivedShare * static_cast<double>(c.min_bytes());
    if (static_cast<double>(p.bytes_received) < min_bytes) {
        return rejected(fmt::format("insufficient bytes ({} < {})", p.bytes_received, min_bytes));
    }
    if (!p.first_send || !p.last_send || !p.first_recv || !p.last_recv) return rejected("missing timing info");
    const Duration send_interval = *p.last_send - *p.first_send;
    if (send_interval <= Duration::zero()) {
        return rejected(fmt::format("send interval invalid ({})", duration_text(send_interval)));
    }
    if (send_interval > std::chrono::seconds(1)) {
        return rejected(fmt::format("send interval too long ({})", duration_text(send_interval)));
    }
    const Duration recv_interval = *p.last_recv - *p.first_recv;
    if (recv_interval <= Duration::zero() || recv_interval > std::chrono::seconds(1)) {
        return rejected(fmt::format("recv interval invalid ({})", duration_text(recv_interval)));
    }
    // Leaves at least one byte after either subtraction below, so neither wraps around and
    // send_rate cannot be 0 when it divides.
    if (p.bytes_received < p.last_sent_size + 1 || p.bytes_received < p.first_received_size + 1) {
        return rejected("invalid data size");
    }
    // N packets span only N-1 gaps, so the packet sent last, and below it the one received first,
    // is left out of the bytes. Five packets of 1000 bytes sent over 40 ms give 4000 * 8 / 0.04 =
    // 800,000 bit/s.
    const double send_rate = static_cast<double>(p.bytes_received - p.last_sent_size) * 8 /
                             std::chrono::duration<double>(send_interval).count();
    const double recv_rate = static_cast<double>(p.bytes_received - p.first_received_size) * 8 /
                             std::chrono::duration<double>(recv_interval).count();
    const double ratio = recv_rate / send_rate;
    if (ratio > kMaxReceiveSendRatio) {
        return rejected(fmt::format("invalid receive/send ratio ({:.3f} > {:.3f})", ratio, kMaxReceiveSendRatio));
    }
    // For a burst sent at 1,000,000 bit/s, receiving at 800,000 gives 760,000, receiving at
    // 950,000 gives 950,000, and receiving at 1,200,000 is capped at 1,000,000.
    const double estimate = recv_rate < 0.9 * send_rate ? 0.95 * recv_rate : std::min(send_rate, recv_rate);
    return ProbeResult{estimate, fmt::format("estimate={}", estimate)};
}

bool ProbeEstimator::admit(const ProbeClusterConfig& config, Instant now) {
    if (probes_.size() >= kMaxActive) {
        const std::size_t before = probes_.size();
        std::erase_if(probes_, [&](const ActiveProbe& p) { return now - p.started >= kStaleAfter; });
        const std::size_t removed = before - probes_.size();
        if (removed > 0) {
            PELAGO_DEBUG(kProbeEstimatorTarget, log_session_, "Cleaned up stale probes", {"removed", removed}, {"remaining", probes_.size()});
        }
        if (probes_.size() >= kMaxActive) {
            PELAGO_DEBUG(kProbeEstimatorTarget, log_session_, "Rejecting new probe: too many active probes with none stale");
            return false;
        }
    }
    ActiveProbe probe;
    probe.config = config;
    probe.started = now;
    // Keeps probe_result from removing the probe before cluster_finished gives it a real deadline.
    probe.deadline = not_happening();
    probes_.push_back(probe);
    return true;
}

// The pointer goes into the vector, so it must not be kept across admit or probe_result, which may
// move or erase elements.
ActiveProbe* ProbeEstimator::find_mut(TwccClusterId cluster) {
    auto it = std::find_if(probes_.begin(), probes_.end(), [&](const ActiveProbe& p) { return p.config.cluster == cluster; });
    return it == probes_.end() ? nullptr : &*it;
}

const ActiveProbe* ProbeEstimator::find(TwccClusterId cluster) const {
    return const_cast<ProbeEstimator*>(this)->find_mut(cluster);
}

bool ProbeEstimator::credit(TwccClusterId cluster, Instant send, Instant recv, std::uint64_t size) {
    ActiveProbe* p = find_mut(cluster);
    if (p == nullptr) return false;
    if (!p->first_send || send < *p->first_send) p->first_send = send;
    // Packets may be credited in any order. The size is stored together with its time, because
    // evaluate_probe subtracts exactly that packet; on equal times the one credited later wins,
    // here and for the first arrival.
    if (!p->last_send || send >= *p->last_send) {
        p->last_send = send;
        p->last_sent_size = size;
    }
    if (!p->first_recv || recv <= *p->first_recv) {
        p->first_recv = recv;
        p->first_received_size = size;
    }
    if (!p->last_recv || recv > *p->last_recv) p->last_recv = recv;
    p->bytes_received += size;
    ++p->packets_received;
    return true;
}

std::optional<ProbeResult> ProbeEstimator::result(TwccClusterId cluster) const {
    const ActiveProbe* p = find(cluster);
    if (p == nullptr) return std::nullopt;
    return evaluate_probe(*p);
}

void ProbeEstimator::cluster_finished(TwccClusterId cluster, Instant now) {
    if (ActiveProbe* p = find_mut(cluster)) p->deadline = instant_add_delta(now, kResultDelay);
}

void ProbeEstimator::probe_result(Instant now) {
    std::erase_if(probes_, [&](const ActiveProbe& p) {
        if (now < p.deadline) return false;
        const ProbeResult r = evaluate_probe(p);
        // Only probes without an estimate are logged here; the send-side estimator logs an
        // estimate when it takes one.
        if (!r.estimate) PELAGO_TRACE(kProbeEstimatorTarget, log_session_, "Probe result", {"result", r.text});
        return true;
    });
}

Instant ProbeEstimator::next_deadline() const {
    Instant next = not_happening();
    for (const ActiveProbe& p : probes_) next = std::min(next, p.deadline);
    return next;
}

}  // namespace pelago::bwe
