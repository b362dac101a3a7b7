#pragma once
// The started probes and what their feedback says.
//
// Each admitted probe collects, from the feedback about its cluster's
// packets, the first and last send and receive times, the bytes and packets
// received. Its result is the rate at which the path delivered the burst,
// or the reason it cannot say (too few packets, timing missing, a receive
// rate implausibly above the send rate). A probe lives until 1 s after its
// cluster finished; at most 20 live at once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/bwe/probe_config.hpp"
#include "media/common/time.hpp"

namespace pelago::bwe {

struct ActiveProbe {
    ProbeClusterConfig config;
    Instant started;
    Instant deadline;  // `not_happening()` until the cluster finished
    std::optional<Instant> first_send;
    std::optional<Instant> last_send;
    std::optional<Instant> first_recv;
    std::optional<Instant> last_recv;
    std::uint64_t last_sent_size = 0;      // size of the packet sent last
    std::uint64_t first_received_size = 0; // size of the packet received first
    std::uint64_t bytes_received = 0;
    std::uint64_t packets_received = 0;
};

// A probe's result: an estimate in bits per second, or none with the reason.
// `text` is "estimate=..." or the reason.
struct ProbeResult {
    std::optional<double> estimate;
    std::string text;
};

[[nodiscard]] ProbeResult evaluate_probe(const ActiveProbe& probe);

class ProbeEstimator {
public:
    // The session its log lines name (field `session`); empty: none.
    void set_log_session(const std::string& session) { log_session_ = session; }

    static constexpr std::size_t kMaxActive = 20;

    // Admits a probe started now; false (with a log line) when 20 are active
    // and none is 5 s old.
    bool admit(const ProbeClusterConfig& config, Instant now);

    // One acknowledged packet of a cluster; a cluster without an active
    // probe is ignored. False when ignored.
    bool credit(TwccClusterId cluster, Instant send, Instant recv, std::uint64_t size);

    // The result of a cluster's probe as its feedback stands.
    [[nodiscard]] std::optional<ProbeResult> result(TwccClusterId cluster) const;
    [[nodiscard]] const ActiveProbe* find(TwccClusterId cluster) const;

    // The pacer finished sending the cluster: its result is due 1 s on.
    void cluster_finished(TwccClusterId cluster, Instant now);

    // Removes every probe whose deadline has come, logging results that are
    // not an estimate.
    void probe_result(Instant now);

    [[nodiscard]] const std::vector<ActiveProbe>& probes() const { return probes_; }
    [[nodiscard]] Instant next_deadline() const;

private:
    std::string log_session_;
    ActiveProbe* find_mut(TwccClusterId cluster);

    std::vector<ActiveProbe> probes_;
};

}  // namespace pelago::bwe
