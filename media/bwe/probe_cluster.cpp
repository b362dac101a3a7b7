/*
 * Counts what a probe cluster has sent and derives from those totals whether it is complete and
 * when it next wants to send.
 */
#include "media/bwe/probe_cluster.hpp"

#include <algorithm>
#include <chrono>

#include "media/bwe/time_delta.hpp"

namespace pelago::bwe {

void ProbeCluster::on_packet_sent(std::uint64_t bytes, Instant now) {
    if (!first_send) first_send = now;
    bytes_sent += bytes;
    ++packets_sent;
    last_send = now;
}

bool ProbeCluster::complete() const {
    return packets_sent >= config.min_packet_count && bytes_sent >= config.min_bytes();
}

Instant probe_cluster_send_at(const ProbeCluster& c) {
    if (!c.first_send) return already_happened();
    if (c.config.target_bitrate == 0) return not_happening();
    // The rate is measured from the first packet, so late sends are caught up: 3750 bytes at 3
    // Mbit/s put the next send 10 ms after it.
    const auto by_rate = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(static_cast<double>(c.bytes_sent) * 8 / c.config.target_bitrate));
    return std::max(instant_add_delta(*c.first_send, by_rate),
                    instant_add_delta(c.last_padding_request, c.config.min_probe_delta));
}

}  // namespace pelago::bwe
