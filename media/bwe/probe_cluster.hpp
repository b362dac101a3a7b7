#pragma once
// A probe cluster as the pacer runs it: padding (and whatever media goes out
// meanwhile) at the cluster's target bitrate, its padding requests at least
// `min_probe_delta` apart, until it has sent `min_packet_count` packets and
// `target_duration` of its rate. The pacer keeps the clusters in order and
// counts every packet it sends while one is in front; when it is complete,
// the pacer reports it finished (`SendSideEstimator::probe_cluster_finished`).

#include <cstdint>
#include <optional>

#include "media/bwe/probe_config.hpp"
#include "media/common/time.hpp"

namespace pelago::bwe {

struct ProbeCluster {
    explicit ProbeCluster(const ProbeClusterConfig& c) : config(c) {}

    // A packet sent while the cluster is in front.
    void on_packet_sent(std::uint64_t bytes, Instant now);
    // The pacer asked for padding for it.
    void on_padding_request(Instant now) { last_padding_request = now; }
    // Sent enough packets and bytes.
    [[nodiscard]] bool complete() const;

    ProbeClusterConfig config;
    std::optional<Instant> first_send;
    Instant last_send{};
    std::uint64_t bytes_sent = 0;
    std::uint64_t packets_sent = 0;
    Instant last_padding_request = already_happened();
};

// When the cluster next wants to send: at once before its first packet,
// never at a target bitrate of 0, else the later of where its rate has got
// to and `min_probe_delta` after the last padding request.
[[nodiscard]] Instant probe_cluster_send_at(const ProbeCluster& cluster);

}  // namespace pelago::bwe
