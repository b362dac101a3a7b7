/*
 * Decides whether and how long an answer waits for a STUN mapping, waits, and sorts the result
 * into an outcome. The plan comes first: without one, the coroutine returns an empty outcome
 * before it touches the network. Otherwise a discovery runs on the peer's own socket until a
 * deadline. A mapping in time is offered as a local candidate, an unfinished discovery is moved
 * into the outcome, and an exhausted one is dropped. Failures along the way are logged, and the
 * outcome's fields simply stay empty.
 */
#include "transport/webrtc/srflx_wait.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "transport/webrtc/detail/fields.hpp"
#include "transport/webrtc/log_target.hpp"
#include "transport/webrtc/sdp_reading.hpp"

namespace halvern::transport::webrtc {
namespace {

using detail::whole_ms;

}  // namespace

std::string_view need_word(SrflxNeed need) {
    switch (need) {
        case SrflxNeed::Required: return "required";
        case SrflxNeed::SrflxOffered: return "srflx_offered";
        case SrflxNeed::PublicHost: return "public_host";
        case SrflxNeed::ViewerNotRelayOnly: return "viewer_not_relay_only";
        case SrflxNeed::ViewerUnknown: return "viewer_unknown";
    }
    // Reached only by a value outside the enumerators, which the switch doesn't stop.
    return "required";
}

std::optional<SrflxWaitPlan> plan_srflx_wait(bool relayed, std::size_t stun_servers, bool public_host,
                                             const ViewerCandidates& mix, base::Duration srflx_wait) {
    // Tested before the server count, so a relayed socket without STUN servers logs at debug level
    // and doesn't raise the warning below.
    if (relayed) {
        HLOG_DEBUG(kTarget, "the answer offers only the host socket's relayed address");
        return std::nullopt;
    }
    if (stun_servers == 0) {
        HLOG_WARN(kTarget,
                  "no STUN server in the session's ICE config: no srflx candidate, so a viewer that can reach this PC "
                  "only through its relay will not connect");
        return std::nullopt;
    }
    // The caller's full wait survives only if no branch below replaces it: no public host, at
    // least one relay and nothing else. Two relays and no others keep srflx_wait; two relays and
    // one other get 1500 ms. A public host is tested first and so wins over any mix.
    SrflxWaitPlan plan{SrflxNeed::Required, srflx_wait};
    if (public_host) {
        plan = {SrflxNeed::PublicHost, kShortSrflxWait};
    } else if (mix.viewer_relays + mix.viewer_other == 0) {
        plan = {SrflxNeed::ViewerUnknown, kShortSrflxWait};
    } else if (mix.viewer_other > 0) {
        plan = {SrflxNeed::ViewerNotRelayOnly, kShortSrflxWait};
    }
    HLOG_DEBUG(kTarget,
               "STUN: how long the answer waits for a srflx candidate (longer only for a viewer that offered nothing "
               "but relays, which cannot reach a private host candidate)",
               {"need", need_word(plan.need)}, {"viewer_relays", mix.viewer_relays}, {"viewer_other", mix.viewer_other},
               {"public_host", public_host}, {"budget_ms", whole_ms(plan.budget)});
    return plan;
}

// The coroutine keeps references to mix and to what ctx refers to, and only a view of the offer,
// so the caller must keep them all alive until it completes.
base::rt::Awaitable<SrflxWaitOutcome> wait_for_answer_srflx(SrflxWaitInput input, const ViewerCandidates& mix,
                                                            SrflxWaitContext ctx) {
    SrflxWaitOutcome out;
    auto plan = plan_srflx_wait(input.relayed, input.stun_servers.size(), input.public_host, mix, input.srflx_wait);
    if (!plan) co_return out;

    const base::Instant start = ctx.timers.now();
    // Set before the wait, so every later return carries it, even one that yields no candidate.
    // The same start instant dates the discovery and its deadline.
    if (plan->need == SrflxNeed::Required) out.hold_clock = HoldClock{sdp_ice_ufrag(input.offer), start};
    auto discovery = stun::new_stun_discovery(input.stun_servers, start, ctx.ids);
    auto lookups = stun::start_stun_lookups(discovery, ctx.executor, ctx.pool);
    auto found = co_await stun::wait_for_mapping(discovery, lookups, ctx.socket, start + plan->budget, ctx.timers);

    const auto attempts = stun::total_attempts(discovery);
    const auto elapsed_ms = base::whole_ms(ctx.timers.now() - discovery.created);
    if (found) {
        const std::string mapped = found->mapped.to_string();
        // Compares the IP alone; a mapped port that differs from the local one doesn't matter
        // here.
        if (std::find(input.own_addresses.begin(), input.own_addresses.end(), found->mapped.ip) !=
            input.own_addresses.end()) {
            HLOG_INFO(kTarget,
                      "STUN: the mapped address is this machine's own, so there is no NAT to cross and the host "
                      "candidates already cover it; no srflx candidate needed",
                      {"mapped", mapped}, {"via", found->server}, {"attempts", attempts}, {"elapsed_ms", elapsed_ms});
            co_return out;
        }
        auto candidate = srflx_candidate(found->mapped, input.base_ip, input.port);
        if (!candidate) {
            HLOG_WARN(kTarget, fmt::format("srflx candidate for {} not usable: {}", mapped, candidate.error().display()));
            co_return out;
        }
        HLOG_INFO(kTarget, fmt::format("srflx candidate {} (via {})", mapped, found->server), {"attempts", attempts},
                  {"elapsed_ms", elapsed_ms});
        // The mapping is recorded only when the callback accepts the candidate, so local_srflx
        // never names a refused one.
        if (ctx.offer_local_candidate(std::move(*candidate))) {
            out.local_srflx = found->mapped;
        } else {
            HLOG_WARN(kTarget, "pelago refused the srflx candidate as redundant", {"mapped", mapped});
        }
        co_return out;
    }
    // No mapping came before the deadline; what remains is whether the discovery can still produce
    // one.
    if (stun::is_running(discovery, ctx.timers.now())) {
        HLOG_WARN(kTarget,
                  "STUN: no srflx candidate within the answer's budget; answering with host candidates only, retrying "
                  "in the background, and trickling one if it arrives",
                  {"attempts", attempts}, {"elapsed_ms", elapsed_ms}, {"budget_ms", whole_ms(plan->budget)},
                  {"cause", stun::discovery_outcome(discovery)}, {"servers", stun::discovery_summary(discovery)});
        // Must follow the log above, which still reads the discovery. The lookup receiver moves
        // with it so that the new owner can go on with both.
        out.discovery = KeptDiscovery{std::move(discovery), std::move(lookups), "answer", std::nullopt, 0};
        co_return out;
    }
    HLOG_WARN(kTarget,
              "STUN: no srflx candidate and nothing left to try; the answer carries host candidates only, and a viewer "
              "that can reach this PC only through its relay will not connect",
              {"attempts", attempts}, {"elapsed_ms", elapsed_ms}, {"cause", stun::discovery_outcome(discovery)},
              {"servers", stun::discovery_summary(discovery)});
    co_return out;
}

}  // namespace halvern::transport::webrtc
