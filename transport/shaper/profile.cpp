#include "transport/shaper/profile.hpp"

#include <fmt/format.h>

namespace halvern::transport::shaper {

namespace {

constexpr std::uint64_t kEgressKey = 0xCBEA95B5BA5E25A6;
constexpr std::uint64_t kIngressKey = 0xC8C3BC69FC7B96CC;
// UDP and IPv4 headers on every datagram.
constexpr std::uint32_t kOverheadBytes = 28;

netem::Loss bernoulli_or_none(double p) {
    if (p > 0.0) return netem::loss::Bernoulli{p};
    return netem::loss::None{};
}

}  // namespace

std::string profile_text(const LinkProfile& p) {
    const std::string rate = p.egress_rate_kbps ? fmt::format("{}kbps", *p.egress_rate_kbps) : "unlimited";
    const std::string queue = p.egress_queue_ms      ? fmt::format("{}ms", *p.egress_queue_ms)
                              : p.egress_queue_bytes ? fmt::format("{}B", *p.egress_queue_bytes)
                                                     : "unlimited";
    const std::string burst =
        p.egress_burst ? fmt::format("(g2b={:.4f},b2g={:.4f},bad={:.4f})", p.egress_burst->g2b, p.egress_burst->b2g,
                                     p.egress_burst->bad)
                       : "-";
    const std::string seed = p.seed ? fmt::format("{}", *p.seed) : "-";
    return fmt::format(
        "egress[rate={} queue={} delay={}ms jitter={}ms loss={:.4f} burst={}] ingress[delay={}ms jitter={}ms "
        "loss={:.4f}] blackout={} seed={}",
        rate, queue, p.egress_delay_ms, p.egress_jitter_ms, p.egress_loss, burst, p.ingress_delay_ms,
        p.ingress_jitter_ms, p.ingress_loss, p.blackout, seed);
}

netem::LinkConfig egress_link_config(const LinkProfile& p) {
    netem::LinkConfig config;
    if (p.egress_rate_kbps) config.capacity = netem::capacity::Rate{static_cast<double>(*p.egress_rate_kbps)};
    config.delay = netem::Duration::from_millis(p.egress_delay_ms);
    config.jitter = netem::Duration::from_millis(p.egress_jitter_ms);
    if (p.egress_queue_ms) {
        config.queue = netem::queue::Delay{netem::Duration::from_millis(*p.egress_queue_ms)};
    } else if (p.egress_queue_bytes) {
        config.queue = netem::queue::Bytes{*p.egress_queue_bytes};
    }
    if (p.egress_burst) {
        config.loss = netem::loss::GilbertElliott{.p_good_to_bad = p.egress_burst->g2b,
                                                  .p_bad_to_good = p.egress_burst->b2g,
                                                  .loss_good = p.egress_loss,
                                                  .loss_bad = p.egress_burst->bad};
    } else {
        config.loss = bernoulli_or_none(p.egress_loss);
    }
    config.loss_at = netem::LossAt::Departure;
    config.reorder = false;
    config.overhead_bytes = kOverheadBytes;
    return config;
}

netem::LinkConfig ingress_link_config(const LinkProfile& p) {
    netem::LinkConfig config;
    config.delay = netem::Duration::from_millis(p.ingress_delay_ms);
    config.jitter = netem::Duration::from_millis(p.ingress_jitter_ms);
    config.loss = bernoulli_or_none(p.ingress_loss);
    config.loss_at = netem::LossAt::Departure;
    config.reorder = false;
    config.overhead_bytes = kOverheadBytes;
    return config;
}

netem::GeneratorState egress_generator_state(std::uint64_t seed) { return netem::splitmix64_state(seed ^ kEgressKey); }
netem::GeneratorState ingress_generator_state(std::uint64_t seed) {
    return netem::splitmix64_state(seed ^ kIngressKey);
}

base::Result<void> check_profile(const LinkProfile& profile) {
    // A loss that is not a probability would quietly become no loss at all.
    auto probability = [](double p, std::string_view field) -> base::Result<void> {
        if (!(p >= 0.0 && p <= 1.0)) {
            return base::fail(fmt::format("{} is not a probability in [0, 1]: {}", field, netem::real_text(p)));
        }
        return {};
    };
    if (auto r = probability(profile.egress_loss, "egress_loss"); !r) return r;
    if (auto r = probability(profile.ingress_loss, "ingress_loss"); !r) return r;
    if (profile.egress_burst) {
        if (auto r = probability(profile.egress_burst->g2b, "egress_burst.g2b"); !r) return r;
        if (auto r = probability(profile.egress_burst->b2g, "egress_burst.b2g"); !r) return r;
        if (auto r = probability(profile.egress_burst->bad, "egress_burst.bad"); !r) return r;
    }
    if (auto r = netem::check_link_config(egress_link_config(profile)); !r) return base::fail(r.error().context("egress"));
    if (auto r = netem::check_link_config(ingress_link_config(profile)); !r) {
        return base::fail(r.error().context("ingress"));
    }
    return {};
}

base::Result<void> LinkShaper::set_profile(LinkProfile profile) {
    if (auto r = check_profile(profile); !r) return r;
    {
        std::lock_guard lock(mutex_);
        profile_ = std::move(profile);
    }
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return {};
}

}  // namespace halvern::transport::shaper
