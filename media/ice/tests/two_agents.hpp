#pragma once
// Two ICE agents on the shared simulated network (media/testing) with a
// manual clock: a 5 ms one-way delay, seeded loss, blocked address pairs, a
// cut, and an optional endpoint-independent NAT in front of the second
// agent. The shared driver runs them either polling after every input or as
// an event loop does (every datagram waiting, then the timers once the
// reported deadline has come); nothing sleeps.

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "media/ice/agent.hpp"
#include "media/testing/driver.hpp"
#include "media/testing/simnet.hpp"

namespace pelago::ice::test {

using simnet::Driving;

inline SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }
inline simnet::Address to_net(const SocketAddr& a) { return {a.ip.to_string(), a.port}; }
inline SocketAddr from_net(const simnet::Address& a) { return SocketAddr{*IpAddr::parse(a.host), a.port}; }

struct Side {
    Side(IceAgentConfig config, std::uint64_t seed) : random(seed), agent(std::move(config), random) {}
    halvern::base::SeededRandom random;
    IceAgent agent;
    simnet::NodeId node = 0;
    std::vector<SocketAddr> hosts;
    std::vector<IceConnectionState> states;
    std::vector<Instant> state_times;  // when each of `states` was seen
    std::optional<event::PairNominated> nominated;
    std::vector<SocketAddr> learned_remotes;
    std::vector<IceCreds> new_credentials;
    std::vector<std::pair<Instant, SocketAddr>> consent_lost;  // when, and the remote
    std::size_t sent = 0;
    // Receives datagrams that are not STUN (for the data exchange).
    std::vector<std::string> received;
};

// One side as the shared driver sees it.
class AgentMachine final : public simnet::Machine {
public:
    explicit AgentMachine(Side& side) : side_(side) {}

    void handle_datagram(Instant now, simnet::Datagram d) override {
        auto m = parse_stun(d.bytes);
        if (!m) {
            side_.received.emplace_back(d.bytes.begin(), d.bytes.end());
            return;
        }
        side_.agent.handle_packet(now, StunPacket{Protocol::Udp, from_net(d.source), from_net(d.destination), *m});
    }
    void handle_timeout(Instant now) override { side_.agent.handle_timeout(now); }
    std::optional<simnet::Datagram> poll_transmit(Instant now) override {
        auto t = side_.agent.poll_transmit(now, buffer_);
        if (!t) return std::nullopt;
        ++side_.sent;
        return simnet::Datagram{to_net(t->source), to_net(t->destination), {t->contents.begin(), t->contents.end()}};
    }
    void poll_events(Instant now) override {
        while (auto e = side_.agent.poll_event()) {
            if (auto* st = std::get_if<event::StateChanged>(&*e)) {
                side_.states.push_back(st->state);
                side_.state_times.push_back(now);
            }
            if (auto* n = std::get_if<event::PairNominated>(&*e)) side_.nominated = *n;
            if (auto* r = std::get_if<event::RemoteAddressLearned>(&*e)) side_.learned_remotes.push_back(r->addr);
            if (auto* c = std::get_if<event::LocalCredentialsChanged>(&*e)) side_.new_credentials.push_back(c->creds);
            if (auto* l = std::get_if<event::ConsentLost>(&*e)) side_.consent_lost.emplace_back(now, l->remote);
        }
    }
    std::optional<Instant> poll_timeout() override { return side_.agent.poll_timeout(); }

private:
    Side& side_;
    std::array<std::uint8_t, kIceTransmitBufferSize> buffer_{};
};

class TwoAgents {
public:
    explicit TwoAgents(IceAgentConfig a_config = {}, IceAgentConfig b_config = {}, std::uint64_t seed = 7,
                       Driving driving = Driving::EachInput)
        : a(std::move(a_config), seed * 2 + 1),
          b(std::move(b_config), seed * 2 + 2),
          net_(seed, simnet::Path{.delay = std::chrono::milliseconds(5)}),
          driver_(net_, driving) {
        a.node = net_.add_node();
        b.node = net_.add_node();
        for (auto [from, to] : {std::pair{a.node, b.node}, std::pair{b.node, a.node}}) {
            net_.path(from, to).drop = [this](const simnet::Datagram& d) {
                const auto ends = std::pair{from_net(d.source), from_net(d.destination)};
                return cut || blocked.count(ends) || blocked.count({ends.second, ends.first});
            };
        }
        driver_.attach(a.node, machine_a_);
        driver_.attach(b.node, machine_b_);
    }
    TwoAgents(const TwoAgents&) = delete;
    TwoAgents& operator=(const TwoAgents&) = delete;

    Side a;
    Side b;
    // Pairs of (from, to) addresses whose datagrams vanish, in either direction.
    std::set<std::pair<SocketAddr, SocketAddr>> blocked;
    bool cut = false;  // every datagram vanishes

    [[nodiscard]] Instant now() const { return net_.now(); }
    void set_loss(double loss) {
        net_.path(a.node, b.node).loss = loss;
        net_.path(b.node, a.node).loss = loss;
    }
    // Puts b behind a NAT: b's host addresses are unreachable from a, and
    // what b sends appears from `public_ip` with the same port + 10000.
    void nat_b(IpAddr public_ip) { net_.put_behind_nat(b.node, simnet::Nat{.public_host = public_ip.to_string()}); }

    void add_host(Side& s, const char* text) {
        auto c = host_candidate(addr(text), "udp");
        s.hosts.push_back(c->addr);
        net_.add_address(s.node, to_net(c->addr));
        s.agent.add_local_candidate(*c);
    }

    // Gives each side the other's credentials and candidates; `a` controls.
    void exchange(bool candidates_to_a = true, bool candidates_to_b = true) {
        a.agent.set_controlling(true);
        b.agent.set_controlling(false);
        a.agent.set_remote_credentials(now(), b.agent.local_credentials());
        b.agent.set_remote_credentials(now(), a.agent.local_credentials());
        if (candidates_to_a) give_candidates(b, a);
        if (candidates_to_b) give_candidates(a, b);
    }

    void give_candidates(Side& from, Side& to) {
        for (const auto& c : from.agent.local_candidates()) to.agent.add_remote_candidate(now(), c);
        to.agent.end_of_remote_candidates();
    }

    bool run_until(const std::function<bool()>& done, Duration limit) { return driver_.run_until(done, limit); }
    void run_for(Duration d) { driver_.run_for(d); }

    static bool reached(const Side& s, IceConnectionState st) { return !s.states.empty() && s.states.back() == st; }
    bool both(IceConnectionState st) const { return reached(a, st) && reached(b, st); }
    // Connected or Completed, on both sides.
    bool both_up() const {
        auto up = [](const Side& s) {
            return reached(s, IceConnectionState::Connected) || reached(s, IceConnectionState::Completed);
        };
        return up(a) && up(b);
    }

private:
    simnet::Network net_;
    AgentMachine machine_a_{a};
    AgentMachine machine_b_{b};
    simnet::Driver driver_;
};

}  // namespace pelago::ice::test
