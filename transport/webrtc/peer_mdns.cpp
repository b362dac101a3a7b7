// The lookup of one mDNS name of the viewer's: asked from each outward
// local address in turn on the blocking pool, then every candidate that
// waited for the name goes back to its peer through the signal queue, like
// a trickled one.

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "transport/mdns/mdns.hpp"
#include "transport/webrtc/detail/peer_candidates.hpp"
#include "transport/webrtc/log_target.hpp"

namespace halvern::transport::webrtc {

base::rt::Awaitable<void> resolve_mdns_candidate(std::vector<pelago::ice::IpAddr> interfaces, std::string name,
                                                 std::string key, std::shared_ptr<MdnsBook> book,
                                                 SignalQueueHandle sender, base::rt::BlockingPool& pool,
                                                 MdnsQuery query) {
    std::string last_error = "no local interface to ask from";
    std::optional<pelago::ice::IpAddr> found;
    for (const auto& from : interfaces) {
        if (!from.is_v4()) continue;
        const std::uint32_t from_v4 = from.v4_bits();
        // A named job: the compiler mishandles a capturing lambda made
        // inside the awaited expression.
        std::function<std::expected<std::uint32_t, mdns::MdnsError>()> job = [query, from_v4, name] {
            return query(from_v4, name);
        };
        auto asked = co_await base::rt::spawn_blocking(pool, "mdns-query", std::move(job));
        std::expected<std::uint32_t, mdns::MdnsError> answer =
            asked ? std::move(*asked) : std::unexpected(mdns::MdnsError{"", asked.error().display()});
        if (answer) {
            found = pelago::ice::IpAddr::v4(*answer);
            break;
        }
        last_error = answer.error().text();
        HLOG_DEBUG(kTarget, fmt::format("mdns lookup from this interface failed: {}", last_error), {"name", name},
                   {"from", from.to_string()});
    }
    std::vector<IceCandidate> waiting;
    {
        std::unique_lock lock(book->mutex);
        auto it = book->entries.find(key);
        if (found) {
            if (it != book->entries.end()) {
                if (auto* w = std::get_if<MdnsBook::Waiting>(&it->second)) waiting = std::move(w->signals);
                it->second = MdnsBook::Resolved{*found};
            } else {
                book->entries.emplace(key, MdnsBook::Resolved{*found});
            }
        } else if (it != book->entries.end()) {
            if (auto* w = std::get_if<MdnsBook::Waiting>(&it->second)) waiting = std::move(w->signals);
            book->entries.erase(it);
        }
    }
    if (!found) {
        HLOG_INFO(kTarget, fmt::format("mdns lookup failed, relay only: {}", last_error), {"name", name},
                  {"tried", interfaces.size()}, {"candidates", waiting.size()});
        co_return;
    }
    HLOG_INFO(kTarget, "resolved mdns candidate; a direct path is possible", {"name", name},
              {"addr", found->to_string()}, {"candidates", waiting.size()});
    for (const auto& signal : waiting) {
        auto resolved = with_resolved_address(signal, *found);
        if (!resolved) {
            HLOG_DEBUG(kTarget, "the candidate names no mdns host after all; not used", {"candidate", signal.candidate});
            continue;
        }
        auto& counters = *sender.counters;
        counters.queued.fetch_add(1);
        ViewerSignal out{std::move(*resolved)};
        auto sent = co_await sender.sender.send(std::move(out));
        if (!sent) {
            counters.queued.fetch_sub(1);
            HLOG_DEBUG(kTarget, "the peer ended before its mdns candidate resolved", {"name", name});
            co_return;
        }
        const std::size_t cap = sender.sender.capacity().value_or(sender.cap);
        const std::size_t len = sender.sender.len();
        const auto depth = static_cast<std::uint32_t>(std::min<std::size_t>(cap > len ? len : cap, UINT32_MAX));
        std::uint32_t seen = counters.max_depth.load();
        while (depth > seen && !counters.max_depth.compare_exchange_weak(seen, depth)) {
        }
        HLOG_TRACE(kTarget, "resolved mdns candidate queued for the peer", {"name", name}, {"depth", depth});
    }
}

namespace detail {

void start_peer_mdns_lookup(PeerState& peer, std::vector<pelago::ice::IpAddr> interfaces, std::string name,
                            std::string key) {
    if (!peer.signal_sender) return;
    MdnsQuery query = peer.mdns_query ? peer.mdns_query : MdnsQuery([](std::uint32_t from, const std::string& n) {
        return mdns::mdns_query(from, n);
    });
    (void)base::rt::spawn(peer.env.executor, "mdns-lookup",
                          resolve_mdns_candidate(std::move(interfaces), std::move(name), std::move(key),
                                                 peer.mdns_book, *peer.signal_sender, peer.env.pool, std::move(query)));
}

}  // namespace detail

}  // namespace halvern::transport::webrtc
