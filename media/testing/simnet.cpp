/*
 * Turns each sent datagram into at most two future arrivals and hands them over when the clock
 * gets there. Sending settles addresses and NAT mappings first, then applies the path's losses and
 * books time on its link, all at the current instant; the result waits in one collection of
 * flights sorted by due time. Moving the clock takes flights from there into inboxes, so even with
 * zero delay nothing arrives until `advance_to` runs.
 */
#include "media/testing/simnet.hpp"

#include <algorithm>
#include <stdexcept>

namespace pelago::simnet {

namespace {

// Keeps the top 53 bits, as many as a double holds exactly, so the result lies in [0, 1): a share
// of 0 hits no packet and a share of 1 hits them all.
double uniform(halvern::base::SeededRandom& r) { return static_cast<double>(r.next_u64() >> 11) * 0x1.0p-53; }

Duration scaled(Duration max, double u) {
    if (max <= Duration::zero()) return Duration::zero();
    // The + 1 gives the largest value the same room as the others: with `max` at 3 ticks, u = 0.5
    // gives 2 and u = 0.99 gives 3. The `min` below guards against rounding up.
    auto ticks = static_cast<Duration::rep>(u * static_cast<double>(max.count() + 1));
    return Duration(std::min(ticks, max.count()));
}

}  // namespace

std::optional<double> Path::capacity_at(Duration since_start) const {
    if (capacity.empty()) return std::nullopt;
    double c = capacity.front().second;
    // The last entry whose time has come wins, so entries must be in ascending order of time. With
    // 1 Mbit/s from 0 ms and 2 Mbit/s from 100 ms, 99 ms still gives the first rate.
    for (const auto& [from, bps] : capacity) {
        if (since_start >= from) c = bps;
    }
    return c;
}

Network::Network(std::uint64_t seed, Path defaults)
    : clock_(std::make_unique<halvern::base::ManualClock>()), start_(clock_->now()), seed_(seed), defaults_(std::move(defaults)) {}

NodeId Network::add_node(std::vector<Address> addresses) {
    nodes_.push_back(Node{.addresses = std::move(addresses)});
    return nodes_.size() - 1;
}

void Network::add_address(NodeId node, Address address) { nodes_.at(node).addresses.push_back(std::move(address)); }

const std::vector<Address>& Network::addresses(NodeId node) const { return nodes_.at(node).addresses; }

void Network::put_behind_nat(NodeId node, Nat nat) { nodes_.at(node).nat = std::move(nat); }

Network::PathState& Network::state(NodeId from, NodeId to) {
    auto it = paths_.find({from, to});
    if (it == paths_.end()) {
        // Each direction draws from its own stream, so what one direction
        // carries never shifts the losses of another.
        const std::uint64_t mixed = (seed_ + 1) * 0x9E3779B97F4A7C15ULL ^ (std::uint64_t{from} << 32 | to);
        it = paths_
                 .emplace(std::pair{from, to}, PathState{defaults_, halvern::base::SeededRandom(mixed), {}, now(), now()})
                 .first;
    }
    return it->second;
}

Path& Network::path(NodeId from, NodeId to) { return state(from, to).config; }

void Network::set_paths(NodeId a, NodeId b, const Path& both_ways) {
    path(a, b) = both_ways;
    path(b, a) = both_ways;
}

PathStats Network::stats(NodeId from, NodeId to) const {
    auto it = paths_.find({from, to});
    return it == paths_.end() ? PathStats{} : it->second.stats;
}

bool Network::blacked_out(const Path& p, Duration since_start) const {
    return p.down ||
           std::any_of(p.blackouts.begin(), p.blackouts.end(), [&](const Window& w) { return w.contains(since_start); });
}

Address Network::map_outgoing(Node& node, const Address& source, const Address& destination) {
    auto it = std::find_if(node.mappings.begin(), node.mappings.end(),
                           [&](const auto& m) { return m.second.private_address == source; });
    if (it == node.mappings.end()) {
        // Port 5000 with an offset of 10000 becomes 15000. The cast wraps past 65535, and a port
        // taken by another mapping sends this one up to the next free port.
        auto port = static_cast<std::uint16_t>(source.port + node.nat->port_offset);
        while (node.mappings.count(port) != 0) ++port;
        it = node.mappings.emplace(port, Mapping{source, {}}).first;
    }
    // `route` checks later senders against this list. It grows before `send` applies the path's
    // losses, so a packet that is then lost still opens the way for replies.
    auto& contacted = it->second.contacted;
    if (std::find(contacted.begin(), contacted.end(), destination) == contacted.end()) contacted.push_back(destination);
    return Address{node.nat->public_host, it->first};
}

std::optional<NodeId> Network::route(NodeId from, Datagram& d) {
    Node& src = nodes_.at(from);
    if (d.source.empty() && !src.addresses.empty()) d.source = src.addresses.front();
    if (d.destination.empty()) {
        if (nodes_.size() != 2) throw std::logic_error("a datagram without a destination needs a network of two nodes");
        const NodeId to = 1 - from;
        if (!nodes_[to].addresses.empty()) d.destination = nodes_[to].addresses.front();
        if (src.nat) d.source = map_outgoing(src, d.source, d.destination);
        return to;
    }
    if (src.nat) d.source = map_outgoing(src, d.source, d.destination);
    for (NodeId n = 0; n < nodes_.size(); ++n) {
        Node& node = nodes_[n];
        // The first node with this public host ends the search, so each node behind a NAT needs a
        // public host of its own.
        if (node.nat && d.destination.host == node.nat->public_host) {
            auto m = node.mappings.find(d.destination.port);
            if (m == node.mappings.end()) return std::nullopt;
            const auto& seen = m->second.contacted;
            const bool allowed =
                node.nat->filtering == NatFiltering::EndpointIndependent ||
                std::any_of(seen.begin(), seen.end(), [&](const Address& a) {
                    return node.nat->filtering == NatFiltering::AddressDependent ? a.host == d.source.host
                                                                                 : a == d.source;
                });
            if (!allowed) return std::nullopt;
            d.destination = m->second.private_address;
            return n;
        }
        if (!node.nat &&
            std::find(node.addresses.begin(), node.addresses.end(), d.destination) != node.addresses.end()) {
            return n;
        }
    }
    return std::nullopt;
}

void Network::send(NodeId from, Datagram datagram) {
    const auto to = route(from, datagram);
    if (!to) {
        ++unroutable_;
        return;
    }
    PathState& p = state(from, *to);
    const Path& c = p.config;
    ++p.stats.sent;
    const Instant t = now();
    if (blacked_out(c, t - start_)) {
        ++p.stats.blacked_out;
        return;
    }
    if (c.drop && c.drop(datagram)) {
        ++p.stats.dropped;
        return;
    }
    // Every packet draws the same values, so one impairment's setting never
    // shifts the pattern of another.
    const double lost = uniform(p.random);
    const double twice = uniform(p.random);
    const double held = uniform(p.random);
    const double jitter_first = uniform(p.random);
    const double jitter_second = uniform(p.random);
    if (lost < c.loss) {
        ++p.stats.lost;
        return;
    }

    Instant leaves = t;
    if (auto capacity = c.capacity_at(t - start_)) {
        const Duration serialisation = from_seconds(static_cast<double>(datagram.bytes.size()) * 8 / *capacity);
        const Instant begin = std::max(t, p.link_free);
        // A wait equal to `queue` still fits, and only an admitted packet moves `link_free`. With
        // 10 ms packets and a 35 ms queue, a burst waits 0, 10, 20 and 30 ms; the fifth would wait
        // 40 ms and is dropped.
        if (begin - t > c.queue) {
            ++p.stats.queue_full;
            return;
        }
        p.link_free = begin + serialisation;
        Instant air = p.link_free;
        for (const Window& s : c.stalls) {
            if (s.contains(p.link_free - start_)) air = start_ + s.to;
        }
        // `air_free` keeps a packet behind the backlog left by a stall. With a stall until 50 ms
        // and a speedup of 2, 10 ms packets off the link at 10 and 20 ms leave at 55 and 60 ms.
        // Without a backlog, `link_free` already includes the serialisation and nothing is added.
        air = std::max(air, p.air_free);
        if (air > p.link_free) air += std::chrono::duration_cast<Duration>(serialisation / c.stall_drain_speedup);
        p.air_free = air;
        leaves = air;
    }

    Instant arrives = leaves + c.delay + scaled(c.jitter, jitter_first);
    if (held < c.reorder) arrives += c.reorder_delay;
    // The copy must be made before the datagram is moved below. It has its own jitter, skips
    // `reorder_delay` and takes no extra capacity. The flight number in the key keeps flights due
    // at the same instant in the order they were added.
    if (twice < c.duplicate) {
        ++p.stats.duplicated;
        flights_.emplace(std::pair{leaves + c.delay + scaled(c.jitter, jitter_second), next_flight_++},
                         Flight{from, *to, datagram});
    }
    flights_.emplace(std::pair{arrives, next_flight_++}, Flight{from, *to, std::move(datagram)});
}

void Network::send(NodeId from, std::vector<std::uint8_t> bytes) {
    send(from, Datagram{.source = {}, .destination = {}, .bytes = std::move(bytes)});
}

// Can name an instant at which no inbox gains anything, since a blackout on arrival is checked
// only when the flight is taken out.
std::optional<Instant> Network::next_arrival() const {
    if (flights_.empty()) return std::nullopt;
    return flights_.begin()->first.first;
}

void Network::advance_to(Instant t) {
    if (t > now()) clock_->advance(t - now());
    while (!flights_.empty() && flights_.begin()->first.first <= t) {
        auto node = flights_.extract(flights_.begin());
        const Instant at = node.key().first;
        Flight& f = node.mapped();
        PathState& p = state(f.from, f.to);
        // Judged at the flight's own due time, not at `t`, and by the path's present settings:
        // setting `down` after sending loses what is still in flight.
        if (blacked_out(p.config, at - start_)) {
            ++p.stats.blacked_out;
            continue;
        }
        ++p.stats.delivered;
        nodes_[f.to].inbox.push_back(std::move(f.datagram));
    }
}

std::optional<Datagram> Network::receive(NodeId node) {
    auto& inbox = nodes_.at(node).inbox;
    if (inbox.empty()) return std::nullopt;
    Datagram d = std::move(inbox.front());
    inbox.pop_front();
    return d;
}

std::size_t Network::waiting(NodeId node) const { return nodes_.at(node).inbox.size(); }

}  // namespace pelago::simnet
