#pragma once
// The leaky-bucket pacer: decides at each timer step which send queue may
// put its next packet on the wire, and asks for padding and probe bursts.
//
// Sending runs ahead of the pacing rate into a debt that drains at that
// rate; a paced queue waits while the debt holds more than a burst's worth
// (40 ms, or the time 63,000 bytes take at the rate, whichever is less).
// Unpaced queues go as soon as their packets are stamped. Either way at most
// one packet is handed out per timer step: after a hand-out the pacer asks to
// be stepped again 1 us later and decides afresh.
//
// Cycle: `handle_timeout` (next queue chosen) -> `poll_queue` (handed out,
// re-poll in 1 us) -> `register_send` -> `handle_timeout` ...

#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "media/bwe/probe_cluster.hpp"
#include "media/common/time.hpp"
#include "media/pacer/queue.hpp"
#include "media/rtcp/twcc/ids.hpp"

namespace pelago::pacer {

// A queue handed out, and the probe cluster its packet belongs to.
struct PolledQueue {
    QueueId queue;
    std::optional<rtcp::TwccClusterId> cluster;
};

class LeakyBucketPacer {
public:
    static constexpr Duration kQueueTimeLimit = std::chrono::seconds(2);
    static constexpr Duration kMaxTimeout = std::chrono::milliseconds(40);
    static constexpr Duration kRepoll = std::chrono::microseconds(1);
    static constexpr double kMaxDebtSecs = 0.5;
    static constexpr double kBurstBytes = 63'000;
    static constexpr double kMaxRate = 10'000'000'000.0;
    static constexpr double kPaddingSecs = 0.005;
    static constexpr std::uint64_t kProbePadding = 240;

    enum class ActionKind : std::uint8_t { Media, ProbeMedia, Padding };
    struct Action {
        Instant at;
        ActionKind kind;
        std::optional<QueueId> queue;
    };

    // The configured rate starts at twice the estimator's start bitrate.
    explicit LeakyBucketPacer(double start_bitrate);

    // The timer step over the queue states collected at `now`. Gives the
    // padding the session is to add to the named stream, if any. The states
    // are taken by a swap: `states` is left holding the previous step's,
    // for the caller to refill, so that a step allocates nothing.
    std::optional<PaddingRequest> handle_timeout(Instant now, std::vector<QueueState>&& states);
    // The queue whose stream may send one packet now.
    std::optional<PolledQueue> poll_queue();
    // Bookkeeping after each packet sent (`size`: its payload bytes).
    void register_send(Instant now, std::uint64_t size, const QueueId& queue);
    [[nodiscard]] std::optional<Instant> poll_timeout() const;

    // From the session's rate update.
    void set_pacing_rate(double bps) { configured_rate_ = bps; }
    void set_padding_rate(double bps) { padding_rate_ = bps; }
    void push_probe_cluster(const bwe::ProbeClusterConfig& config) { clusters_.emplace_back(config); }
    // A cluster that reached its targets, once.
    std::optional<rtcp::TwccClusterId> take_finished_cluster();

    [[nodiscard]] double configured_rate() const { return configured_rate_; }
    [[nodiscard]] double pacing_rate() const { return pacing_rate_; }
    [[nodiscard]] double padding_rate() const { return padding_rate_; }
    // Whole bytes; the debts keep their fraction between steps.
    [[nodiscard]] std::uint64_t media_debt() const { return static_cast<std::uint64_t>(std::llround(media_debt_)); }
    [[nodiscard]] std::uint64_t padding_debt() const {
        return static_cast<std::uint64_t>(std::llround(padding_debt_));
    }
    [[nodiscard]] bool has_probe_clusters() const { return !clusters_.empty(); }
    [[nodiscard]] const std::deque<bwe::ProbeCluster>& probe_clusters() const { return clusters_; }
    [[nodiscard]] const std::vector<QueueState>& queue_states() const { return states_; }
    [[nodiscard]] const std::optional<Action>& next_action() const { return next_action_; }

private:
    void pacer_drain_rate(Instant now);
    std::optional<PaddingRequest> pacer_padding_request(Instant now);
    [[nodiscard]] std::optional<Action> leaky_pacer_poll(Instant now) const;
    [[nodiscard]] const QueueState* padding_queue() const;

    std::vector<QueueState> states_;
    std::deque<bwe::ProbeCluster> clusters_;
    std::optional<Instant> last_handle_time_;
    std::optional<Instant> last_send_time_;
    std::optional<Action> next_action_;
    double configured_rate_;
    double pacing_rate_ = 0;
    double padding_rate_ = 0;
    // Bytes sent ahead of each rate. The drain is not rounded per step: at
    // a step every microsecond a rounded drain would run ahead of the rate.
    double media_debt_ = 0;
    double padding_debt_ = 0;
    bool polled_ = true;
    std::optional<QueueId> next_queue_;
    std::optional<rtcp::TwccClusterId> finished_;
};

// Seconds `bytes` take at `bps`; 0 at a rate of 0.
[[nodiscard]] double duration_at(double bytes, double bps);

}  // namespace pelago::pacer
