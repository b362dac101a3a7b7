#pragma once
// Two SCTP endpoints and their associations over the shared simulated
// network, driven as an owner drives them (`simnet::Driver`): by default
// the way an event loop does (every waiting datagram, then one poll, then
// sleep to the earliest deadline), or polling after every packet. Nothing
// sleeps; the network's manual clock jumps from arrival to deadline.

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/sctp/endpoint.hpp"
#include "media/sctp/snap.hpp"
#include "media/testing/driver.hpp"
#include "media/testing/simnet.hpp"

namespace pelago::sctp::testing {

// Every datagram the association has ready at `now`.
inline std::vector<std::vector<std::uint8_t>> transmit_all(Association& a, Instant now) {
    std::vector<std::vector<std::uint8_t>> out;
    std::array<std::uint8_t, 65'536> buffer;
    while (auto n = a.poll_transmit(now, buffer)) out.emplace_back(buffer.begin(), buffer.begin() + *n);
    return out;
}

struct LinkConfig {
    Duration delay = std::chrono::milliseconds(10);
    Duration jitter{};  // extra delay, uniform in [0, jitter]: reorders packets
    double loss = 0.0;
    double duplicate = 0.0;
    // Drops a packet when it returns true (side 0 is the client). May be
    // changed while the pair runs.
    std::function<bool(int from, std::span<const std::uint8_t>)> drop;
    simnet::Driving driving = simnet::Driving::Batched;
    // Also wake at every multiple of this, as an owner polling in fixed steps.
    std::optional<Duration> tick;
};

// One side: its endpoint, its association once there is one, and every
// event it reported.
class Side final : public simnet::Machine {
public:
    std::optional<Endpoint> endpoint;
    std::unique_ptr<Association> association;
    AssociationHandle handle = 0;
    std::vector<Event> events;
    // Every event with the instant it was taken, and every instant at which
    // the association sent something.
    std::vector<std::pair<Instant, std::string>> timeline;
    std::set<Instant> sent_at;

    Association& a() { return *association; }
    template <class E>
    [[nodiscard]] std::size_t count() const {
        std::size_t n = 0;
        for (const auto& e : events) n += std::holds_alternative<E>(e) ? 1 : 0;
        return n;
    }
    template <class E>
    [[nodiscard]] const E* last() const {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (auto* e = std::get_if<E>(&*it)) return e;
        }
        return nullptr;
    }

    void deliver(Instant now, std::span<const std::uint8_t> bytes) {
        auto e = endpoint->handle_datagram(now, RemoteAddress{1}, bytes);
        if (!e) return;
        if (auto* n = std::get_if<Endpoint::NewAssociation>(&*e)) {
            if (association) return;  // a second association: dropped
            handle = n->handle;
            association = std::move(n->association);
        } else if (association) {
            association->handle_packet(now, std::move(std::get<Endpoint::ForAssociation>(*e).packet));
        }
    }

    void handle_datagram(Instant now, simnet::Datagram d) override { deliver(now, d.bytes); }
    void handle_timeout(Instant now) override {
        if (association) association->handle_timeout(now);
    }
    std::optional<simnet::Datagram> poll_transmit(Instant now) override {
        if (auto t = endpoint->poll_transmit(now, buffer_)) {
            return simnet::Datagram{{}, {}, {buffer_.begin(), buffer_.begin() + t->size}};
        }
        if (!association) return std::nullopt;
        auto n = association->poll_transmit(now, buffer_);
        if (!n) return std::nullopt;
        sent_at.insert(now);
        return simnet::Datagram{{}, {}, {buffer_.begin(), buffer_.begin() + *n}};
    }
    void poll_events(Instant now) override {
        if (!association) return;
        while (auto e = association->poll_event()) {
            timeline.emplace_back(now, to_string(*e));
            events.push_back(std::move(*e));
        }
        while (auto e = association->poll_endpoint_event()) endpoint->handle_event(handle, *e);
    }
    std::optional<Instant> poll_timeout() override { return association ? association->poll_timeout() : std::nullopt; }

private:
    std::array<std::uint8_t, 65'536> buffer_{};
};

class SimPair {
public:
    explicit SimPair(TransportConfig client = {}, TransportConfig server = {}, LinkConfig link = {},
                     std::uint64_t seed = 1, bool snap = false)
        : random_(seed), link_(std::move(link)), net_(seed), driver_(net_, link_.driving, link_.tick) {
        net_.advance(std::chrono::hours(1));
        for (int from = 0; from < 2; ++from) {
            nodes_[from] = net_.add_node();
        }
        for (int from = 0; from < 2; ++from) {
            auto& path = net_.path(nodes_[from], nodes_[1 - from]);
            path.delay = link_.delay;
            path.jitter = link_.jitter;
            path.loss = link_.loss;
            path.duplicate = link_.duplicate;
            path.drop = [this, from](const simnet::Datagram& d) { return link_.drop && link_.drop(from, d.bytes); };
        }
        if (snap) {
            auto ci = build_snap_init(client, random_);
            auto si = build_snap_init(server, random_);
            client.snap_local_init = *ci;
            client.snap_remote_init = *si;
            server.snap_local_init = *si;
            server.snap_remote_init = *ci;
        }
        sides_[0].endpoint.emplace(*Endpoint::make(client, random_));
        sides_[1].endpoint.emplace(*Endpoint::make(server, random_));
        auto c = sides_[0].endpoint->connect(client, RemoteAddress{1}, now());
        sides_[0].handle = c->handle;
        sides_[0].association = std::move(c->association);
        if (snap) {
            auto s = sides_[1].endpoint->connect(server, RemoteAddress{1}, now());
            sides_[1].handle = s->handle;
            sides_[1].association = std::move(s->association);
        }
        for (int i = 0; i < 2; ++i) driver_.attach(nodes_[i], sides_[i]);
    }
    SimPair(const SimPair&) = delete;
    SimPair& operator=(const SimPair&) = delete;

    Side& client() { return sides_[0]; }
    Side& server() { return sides_[1]; }
    Instant now() const { return net_.now(); }
    LinkConfig& link() { return link_; }
    simnet::Network& network() { return net_; }
    std::size_t packets_sent(int from) const { return net_.stats(nodes_[from], nodes_[1 - from]).sent; }

    // Takes what both sides have ready now.
    void pump() { driver_.poll(); }

    // Runs until `done` holds or `limit` of virtual time has passed.
    bool run_until(const std::function<bool()>& done, Duration limit = std::chrono::seconds(60)) {
        return driver_.run_until(done, limit);
    }
    void run_for(Duration d) { driver_.run_for(d); }

    bool established() {
        return run_until([&] {
            return client().association && server().association && client().a().is_established() &&
                   server().a().is_established();
        });
    }

    // Lets time pass without a call into either side, as an owner that
    // waits on nothing for a while does.
    void skip(Duration d) { net_.advance(d); }

    // Feeds raw bytes to one side as if they came over the link.
    void inject(int to, std::span<const std::uint8_t> bytes) { sides_[to].deliver(now(), bytes); }

private:
    halvern::base::SeededRandom random_;
    LinkConfig link_;
    simnet::Network net_;
    simnet::Driver driver_;
    std::array<simnet::NodeId, 2> nodes_{};
    std::array<Side, 2> sides_;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return v;
}

// Reads every message waiting on `id`.
inline std::vector<Message> drain(Association& a, StreamId id) {
    std::vector<Message> out;
    while (true) {
        auto m = a.read(id);
        if (!m || !*m) break;
        out.push_back(std::move(**m));
    }
    return out;
}

}  // namespace pelago::sctp::testing
