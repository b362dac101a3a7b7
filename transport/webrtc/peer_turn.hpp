#pragma once
// The bookkeeping of the peer loop's turns: the one-second traffic window
// and its "egress" summary, the timer's lateness, how long a turn waits,
// the immediate-timeout rule, and the receive-failure line. Pure state on
// the peer task; the loop feeds it instants.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/log/rate_limit.hpp"
#include "base/time.hpp"

namespace halvern::transport::webrtc {

using base::Duration;
using base::Instant;

struct TrafficWindow {
    Instant window_start;
    std::uint64_t turns = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t woke_timer = 0;
    std::uint64_t woke_socket = 0;
    std::uint64_t woke_media = 0;
    std::uint64_t late_count = 0;
    std::uint64_t late_sum_us = 0;
    std::uint64_t late_max_us = 0;
    std::uint64_t late_over_4ms = 0;
    std::uint64_t send_failures = 0;
    std::optional<std::string> last_send_failure;
    std::uint64_t write_refusals = 0;
    std::optional<std::string> last_write_refusal;
};

struct EgressGauges {
    std::atomic<std::uint32_t> egress_kbps{0};
    std::atomic<std::uint32_t> egress_peak_kbps{0};
};

// A timer wake at `now` for a wait of `planned` from `turn_time`.
void note_timer_wake(TrafficWindow& w, Instant turn_time, Duration planned, Instant now);

// Once a second: the gauges, the "egress" line and the failure lines, then
// a fresh window. False when the second is not over.
bool summarize_traffic(TrafficWindow& w, EgressGauges& gauges, Instant now);

// The wait of one turn (the smallest of the given deadlines' distances);
// the stack's own timeout raised to 1 ms when the turn sent nothing, and a
// running discovery's wake never under 1 ms.
struct WaitInputs {
    Instant turn_time;
    Instant next_timeout;
    bool sent_this_turn = false;
    std::optional<Duration> stun_wait;  // while a discovery runs
    std::optional<Instant> held_answer_deadline;
    std::optional<Instant> grace_deadline;
    std::optional<Instant> dtls_check_at;
    std::optional<Instant> pair_watch_at;
};
[[nodiscard]] Duration plan_wait(const WaitInputs& in);

// Consecutive timeouts fed to the stack without a select: at most 32.
inline constexpr std::uint32_t kMaxImmediateTurns = 32;
[[nodiscard]] constexpr bool may_turn_at_once(Duration planned, bool sent_this_turn, std::uint32_t immediate_turns) {
    return planned == Duration::zero() && sent_this_turn && immediate_turns < kMaxImmediateTurns;
}

// A socket that keeps failing is ready again at once: the failure is
// warned once, then at most once a second with the count held back, and
// the datagram arm rests until the next timer wake.
class ReceiveFailures {
public:
    void failed(const std::string& error, Instant now);
    // Whether the datagram arm takes part in this select.
    [[nodiscard]] bool datagram_arm_open() const { return !resting_; }
    // The timer woke: the datagram arm is open again.
    void timer_woke() { resting_ = false; }
    [[nodiscard]] std::uint64_t total() const { return total_; }

private:
    log::RateLimit limit_;
    bool resting_ = false;
    std::uint64_t total_ = 0;
};

}  // namespace halvern::transport::webrtc
