#pragma once
// The configuration of one emulated link: loss model, bottleneck capacity,
// queue limit, delay and jitter, with the text forms its events print.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "netem/link_time.hpp"

namespace halvern::netem {

namespace loss {
struct None {
    friend bool operator==(const None&, const None&) = default;
};
// Each datagram is lost with probability `p`.
struct Bernoulli {
    double p = 0.0;
    friend bool operator==(const Bernoulli&, const Bernoulli&) = default;
};
// Two-state burst loss: at each decision the state moves first, then the
// datagram is lost with the new state's probability.
struct GilbertElliott {
    double p_good_to_bad = 0.0;
    double p_bad_to_good = 0.0;
    double loss_good = 0.0;
    double loss_bad = 0.0;
    friend bool operator==(const GilbertElliott&, const GilbertElliott&) = default;
};
}  // namespace loss
using Loss = std::variant<loss::None, loss::Bernoulli, loss::GilbertElliott>;

// Rates in kilobits per second (1 kbps = 1000 bit/s).
namespace capacity {
struct Unlimited {
    friend bool operator==(const Unlimited&, const Unlimited&) = default;
};
struct Rate {
    double kbps = 0.0;
    friend bool operator==(const Rate&, const Rate&) = default;
};
struct RatePoint {
    Duration at{};
    double kbps = 0.0;
    friend bool operator==(const RatePoint&, const RatePoint&) = default;
};
// The rate changes at each point's time; a rate of 0 or below is an outage
// until the next positive point, or for ever after the last one.
struct Piecewise {
    std::vector<RatePoint> points;  // ascending by `at`
    friend bool operator==(const Piecewise&, const Piecewise&) = default;
};
// Delivery opportunities repeating every period (the last offset); each
// carries up to `bytes_per_opportunity` wire bytes.
struct Trace {
    std::vector<std::uint64_t> opportunities_ms;  // ascending
    std::uint32_t bytes_per_opportunity = 0;
    friend bool operator==(const Trace&, const Trace&) = default;
};
}  // namespace capacity
using Capacity = std::variant<capacity::Unlimited, capacity::Rate, capacity::Piecewise, capacity::Trace>;

namespace queue {
struct Unlimited {
    friend bool operator==(const Unlimited&, const Unlimited&) = default;
};
// Refuses a datagram that would take the backlog past `limit` wire bytes.
struct Bytes {
    std::uint64_t limit = 0;
    friend bool operator==(const Bytes&, const Bytes&) = default;
};
// Refuses a datagram that would wait longer than `limit` to start.
struct Delay {
    Duration limit{};
    friend bool operator==(const Delay&, const Delay&) = default;
};
}  // namespace queue
using Queue = std::variant<queue::Unlimited, queue::Bytes, queue::Delay>;

// Where the random loss is decided: before the queue, or after the
// bottleneck (a lost datagram has then occupied the queue and the link).
enum class LossAt { Arrival, Departure };

struct LinkConfig {
    Loss loss = loss::None{};
    Capacity capacity = capacity::Unlimited{};
    Duration delay{};
    Duration jitter{};  // upper bound of a random extra delay; zero is none
    Queue queue = queue::Unlimited{};
    std::uint32_t overhead_bytes = 0;
    LossAt loss_at = LossAt::Departure;
    bool reorder = false;  // whether jitter may put a datagram before an earlier one

    friend bool operator==(const LinkConfig&, const LinkConfig&) = default;
};

// Refuses what the link cannot run: a probability outside [0, 1] or NaN, a
// NaN rate, a piecewise or trace list out of order, and times that would
// leave the range of link time (a positive rate so small that one datagram
// takes longer than that range, delay and jitter together past it). The
// error names the field.
[[nodiscard]] base::Result<void> check_link_config(const LinkConfig& config);

// Text forms, as the link's events print them.
[[nodiscard]] std::string loss_text(const Loss& loss);
[[nodiscard]] std::string capacity_text(const Capacity& capacity);
[[nodiscard]] std::string queue_text(const Queue& queue);
[[nodiscard]] std::string loss_at_text(LossAt at);
// A real in its shortest round-trip digits, at least one after the point,
// in exponent form below 1e-4 (zero aside) and from 1e16 ("0.05", "1.0",
// "5e-5", "1e16").
[[nodiscard]] std::string real_text(double value);

}  // namespace halvern::netem
