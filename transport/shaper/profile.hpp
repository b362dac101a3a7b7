#pragma once
// The link shaper's profile and its handle. A `LinkShaper` is shared by
// whoever wraps sockets through it; publishing a new profile bumps its
// generation, and every shaped socket applies the new profile at its next
// pump. Nothing in a normal build makes a handle: tests and benchmarks do.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "netem/link.hpp"

namespace halvern::transport::shaper {

// Burst loss of the egress link: from good to bad, from bad to good, and
// the loss probability in the bad state.
struct BurstLoss {
    double g2b = 0.0;
    double b2g = 0.0;
    double bad = 0.0;
    friend bool operator==(const BurstLoss&, const BurstLoss&) = default;
};

struct LinkProfile {
    std::optional<std::uint64_t> egress_rate_kbps{};    // absent: unlimited
    std::optional<std::uint64_t> egress_queue_ms{};     // a waiting-time limit
    std::optional<std::uint64_t> egress_queue_bytes{};  // used only without egress_queue_ms
    std::optional<BurstLoss> egress_burst{};
    std::uint64_t egress_delay_ms = 0;
    std::uint64_t egress_jitter_ms = 0;
    double egress_loss = 0.0;  // with a burst: the loss in the good state
    std::optional<std::uint64_t> seed{};
    std::uint64_t ingress_delay_ms = 0;
    std::uint64_t ingress_jitter_ms = 0;
    double ingress_loss = 0.0;
    bool blackout = false;

    friend bool operator==(const LinkProfile&, const LinkProfile&) = default;
};

// The seed of a profile without one.
inline constexpr std::uint64_t kDefaultSeed = 0x62656E63685F6C6E;

// "egress[rate=… queue=… delay=…ms jitter=…ms loss=… burst=…] ingress[…]
// blackout=… seed=…", the `profile` field of the shaper's events.
[[nodiscard]] std::string profile_text(const LinkProfile& profile);

// The links a profile asks for.
[[nodiscard]] netem::LinkConfig egress_link_config(const LinkProfile& profile);
[[nodiscard]] netem::LinkConfig ingress_link_config(const LinkProfile& profile);

// Each link's generator state: SplitMix64 from the seed XOR the
// direction's constant.
[[nodiscard]] netem::GeneratorState egress_generator_state(std::uint64_t seed);
[[nodiscard]] netem::GeneratorState ingress_generator_state(std::uint64_t seed);

// The shared handle.
class LinkShaper {
public:
    explicit LinkShaper(LinkProfile profile = {}) : profile_(std::move(profile)) {}

    // A copy of the current profile.
    [[nodiscard]] LinkProfile profile() const {
        std::lock_guard lock(mutex_);
        return profile_;
    }
    // Publishes a new profile as the next generation. Refused, with the
    // field named, when its links could not be configured; nothing changes
    // then.
    [[nodiscard]] base::Result<void> set_profile(LinkProfile profile);

    [[nodiscard]] std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // The number the next wrapped socket gets, counting it.
    [[nodiscard]] std::uint64_t take_socket_number() { return sockets_.fetch_add(1, std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t sockets() const { return sockets_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex mutex_;
    LinkProfile profile_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> sockets_{0};
};

// Checks a profile's links as `set_profile` does.
[[nodiscard]] base::Result<void> check_profile(const LinkProfile& profile);

}  // namespace halvern::transport::shaper
