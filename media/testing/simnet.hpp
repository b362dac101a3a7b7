#pragma once
// A simulated network on a manual clock, for tests of the media stack.
//
// Nodes own addresses; a datagram sent by a node reaches the node that owns
// its destination (or, in a network of two nodes, the other node when it has
// no destination). Each direction between two nodes is a `Path` with its own
// impairments and its own seeded random stream: a propagation delay, jitter
// (which reorders), random loss, duplication, reordering by holding a packet
// back, a capacity with a drop-tail queue, blackouts (nothing is sent or
// arrives), radio-like stalls, and loss chosen by a rule per packet (for
// example acknowledgements only). A node may sit behind a NAT.
//
// Nothing sleeps: the owner (a test or a `Driver`) moves the clock to the next
// arrival or deadline with `advance_to` and takes what has arrived.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "base/time.hpp"
#include "media/common/time.hpp"

namespace pelago::simnet {

using namespace std::chrono_literals;

using NodeId = std::size_t;

struct Address {
    std::string host;
    std::uint16_t port = 0;

    [[nodiscard]] bool empty() const { return host.empty() && port == 0; }
    friend auto operator<=>(const Address&, const Address&) = default;
};

struct Datagram {
    Address source;
    Address destination;
    std::vector<std::uint8_t> bytes;
};

// A stretch of the network's time, counted from its start.
struct Window {
    Duration from{};
    Duration to{};
    [[nodiscard]] bool contains(Duration t) const { return t >= from && t < to; }
};

// One direction between two nodes.
struct Path {
    Duration delay = 10ms;   // propagation
    Duration jitter{};       // extra delay, uniform in [0, jitter]: reorders packets
    double loss = 0;         // random loss
    double duplicate = 0;    // share of packets that arrive twice
    double reorder = 0;      // share of packets held back by `reorder_delay`
    Duration reorder_delay = 5ms;
    // Bits per second from each time on (the first entry from the start); no
    // entry: no capacity limit and no queue.
    std::vector<std::pair<Duration, double>> capacity{};
    // The longest wait in the queue at the current capacity; a packet that
    // would wait longer is dropped (drop-tail).
    Duration queue = 300ms;
    // Nothing passes: what is sent during a blackout, or would arrive during
    // one, is lost. `down` is the same, switched by hand.
    std::vector<Window> blackouts{};
    bool down = false;
    // What leaves the queue during a stall waits for its end; the backlog then
    // leaves `stall_drain_speedup` times faster than the capacity (as a radio
    // link does when it loses the air for a while).
    std::vector<Window> stalls{};
    double stall_drain_speedup = 2;
    // A packet for which this returns true is lost. It sees the addresses
    // as they travel (a NAT has already mapped the source), so blocking a
    // pair of addresses is a rule too.
    std::function<bool(const Datagram&)> drop{};

    [[nodiscard]] std::optional<double> capacity_at(Duration since_start) const;
};

struct PathStats {
    std::size_t sent = 0;
    std::size_t delivered = 0;
    std::size_t lost = 0;         // random loss
    std::size_t dropped = 0;      // by the path's rule
    std::size_t queue_full = 0;
    std::size_t blacked_out = 0;  // sent or due during a blackout, or while down
    std::size_t duplicated = 0;
};

enum class NatFiltering {
    EndpointIndependent,      // anyone may send to a mapping once it exists
    AddressDependent,         // only hosts the node has sent to
    AddressAndPortDependent,  // only host and port pairs the node has sent to
};

// Endpoint-independent mapping: a private address keeps one public port for
// every destination, the private port plus `port_offset` when free.
struct Nat {
    std::string public_host;
    NatFiltering filtering = NatFiltering::EndpointIndependent;
    std::uint16_t port_offset = 10000;
};

class Network {
public:
    explicit Network(std::uint64_t seed = 1, Path defaults = {});

    // Stays where it is when the network moves.
    [[nodiscard]] const halvern::base::Clock& clock() const { return *clock_; }
    [[nodiscard]] Instant now() const { return clock_->now(); }
    [[nodiscard]] Instant start() const { return start_; }
    [[nodiscard]] Duration elapsed() const { return now() - start_; }

    NodeId add_node(std::vector<Address> addresses = {});
    void add_address(NodeId node, Address address);
    [[nodiscard]] const std::vector<Address>& addresses(NodeId node) const;
    [[nodiscard]] std::size_t nodes() const { return nodes_.size(); }
    // Hides the node's own addresses; what it sends appears from the NAT.
    void put_behind_nat(NodeId node, Nat nat);

    // The direction from one node to another (made with the defaults on
    // first use).
    Path& path(NodeId from, NodeId to);
    void set_paths(NodeId a, NodeId b, const Path& both_ways);
    [[nodiscard]] PathStats stats(NodeId from, NodeId to) const;
    // Datagrams no node owned the destination of, or a NAT filtered.
    [[nodiscard]] std::size_t unroutable() const { return unroutable_; }

    // Sends at the current instant. An empty source is the node's first
    // address.
    void send(NodeId from, Datagram datagram);
    // Bytes to the other node of a network of two.
    void send(NodeId from, std::vector<std::uint8_t> bytes);

    // The earliest instant at which something in flight arrives.
    [[nodiscard]] std::optional<Instant> next_arrival() const;
    // Moves the clock to `t` (never back); what is due by then can be taken.
    void advance_to(Instant t);
    void advance(Duration d) { advance_to(now() + d); }
    // What has arrived for the node, in the order of arrival.
    [[nodiscard]] std::optional<Datagram> receive(NodeId node);
    [[nodiscard]] std::size_t waiting(NodeId node) const;

private:
    struct PathState {
        Path config;
        halvern::base::SeededRandom random;
        PathStats stats;
        Instant link_free;
        Instant air_free;
    };
    struct Flight {
        NodeId from;
        NodeId to;
        Datagram datagram;
    };
    struct Mapping {
        Address private_address;
        std::vector<Address> contacted;
    };
    struct Node {
        std::vector<Address> addresses;
        std::optional<Nat> nat{};
        std::map<std::uint16_t, Mapping> mappings{};  // by public port
        std::deque<Datagram> inbox{};
    };

    PathState& state(NodeId from, NodeId to);
    [[nodiscard]] bool blacked_out(const Path& p, Duration since_start) const;
    std::optional<NodeId> route(NodeId from, Datagram& d);
    Address map_outgoing(Node& node, const Address& source, const Address& destination);

    std::unique_ptr<halvern::base::ManualClock> clock_;
    Instant start_;
    std::uint64_t seed_;
    Path defaults_;
    std::vector<Node> nodes_;
    std::map<std::pair<NodeId, NodeId>, PathState> paths_;
    std::multimap<std::pair<Instant, std::uint64_t>, Flight> flights_;
    std::uint64_t next_flight_ = 0;
    std::size_t unroutable_ = 0;
};

}  // namespace pelago::simnet
