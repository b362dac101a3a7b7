#pragma once
// Two ICE agents over a simulated network with a manual clock: a fixed
// one-way delay, seeded loss, blocked address pairs, and an optional
// endpoint-independent NAT in front of the second agent. `run_until` jumps
// from deadline to deadline; nothing sleeps. It drives the agents one of two
// ways: a timeout for both after every instant something happens, or, as an
// event-driven owner does, every datagram due handed over first and a
// timeout only once an agent's own `poll_timeout` has come.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "media/ice/agent.hpp"

namespace pelago::ice::test {

struct Side {
    Side(IceAgentConfig config, std::uint64_t seed) : random(seed), agent(config, random) {}
    halvern::base::SeededRandom random;
    IceAgent agent;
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

inline SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

enum class Driving : std::uint8_t { EveryInstant, DeadlineOnly };

class SimNet {
public:
    explicit SimNet(IceAgentConfig a_config = {}, IceAgentConfig b_config = {}, std::uint64_t seed = 7)
        : a(a_config, seed * 2 + 1), b(b_config, seed * 2 + 2), loss_random_(seed) {}

    Side a;
    Side b;
    Instant now = Instant{} + std::chrono::hours(1);
    Duration delay = std::chrono::milliseconds(5);
    double loss = 0.0;
    // Pairs of (from, to) addresses whose datagrams vanish, in either direction.
    std::set<std::pair<SocketAddr, SocketAddr>> blocked;
    bool cut = false;  // every datagram vanishes
    Driving driving = Driving::EveryInstant;

    // Puts b behind a NAT: b's host addresses are unreachable from a, and
    // what b sends appears from `public_ip` with the same port + 10000.
    void nat_b(IpAddr public_ip) { nat_public_ = public_ip; }

    void add_host(Side& s, const char* text) {
        auto c = host_candidate(addr(text), "udp");
        s.hosts.push_back(c->addr);
        s.agent.add_local_candidate(*c);
    }

    // Gives each side the other's credentials and candidates; `a` controls.
    void exchange(bool candidates_to_a = true, bool candidates_to_b = true) {
        a.agent.set_controlling(true);
        b.agent.set_controlling(false);
        a.agent.set_remote_credentials(now, b.agent.local_credentials());
        b.agent.set_remote_credentials(now, a.agent.local_credentials());
        if (candidates_to_a) give_candidates(b, a);
        if (candidates_to_b) give_candidates(a, b);
    }

    void give_candidates(Side& from, Side& to) {
        for (const auto& c : from.agent.local_candidates()) to.agent.add_remote_candidate(now, c);
        to.agent.end_of_remote_candidates();
    }

    bool run_until(const std::function<bool()>& done, Duration limit) {
        const Instant end = now + limit;
        // An agent that keeps asking for an instant already handled would
        // spin its owner; time must move.
        int turns_at_this_instant = 0;
        for (;;) {
            drain(a, 0);
            drain(b, 1);
            if (done()) return true;
            std::optional<Instant> next;
            auto take = [&next](std::optional<Instant> t) {
                if (t && (!next || *t < *next)) next = t;
            };
            take(a.agent.poll_timeout());
            take(b.agent.poll_timeout());
            if (!flight_.empty()) take(flight_.begin()->first);
            if (!next || *next > end) {
                now = end;
                return done();
            }
            if (*next > now) {
                now = *next;
                turns_at_this_instant = 0;
            } else if (++turns_at_this_instant > 1000) {
                throw std::logic_error("an agent asks again and again for an instant it has handled");
            }
            while (!flight_.empty() && flight_.begin()->first <= now) {
                auto f = flight_.begin()->second;
                flight_.erase(flight_.begin());
                deliver(f);
            }
            for (Side* s : {&a, &b}) {
                const auto due = s->agent.poll_timeout();
                if (driving == Driving::EveryInstant || (due && *due <= now)) s->agent.handle_timeout(now);
            }
        }
    }

    void run_for(Duration d) {
        run_until([] { return false; }, d);
    }

    static bool reached(const Side& s, IceConnectionState st) {
        return !s.states.empty() && s.states.back() == st;
    }
    bool both(IceConnectionState st) const { return reached(a, st) && reached(b, st); }
    // Connected or Completed, on both sides.
    bool both_up() const {
        auto up = [](const Side& s) {
            return reached(s, IceConnectionState::Connected) || reached(s, IceConnectionState::Completed);
        };
        return up(a) && up(b);
    }

private:
    struct Datagram {
        int to;
        Protocol proto;
        SocketAddr source;
        SocketAddr destination;
        std::vector<std::uint8_t> bytes;
    };

    void drain(Side& s, int index) {
        while (auto e = s.agent.poll_event()) {
            if (auto* st = std::get_if<event::StateChanged>(&*e)) {
                s.states.push_back(st->state);
                s.state_times.push_back(now);
            }
            if (auto* n = std::get_if<event::PairNominated>(&*e)) s.nominated = *n;
            if (auto* r = std::get_if<event::RemoteAddressLearned>(&*e)) s.learned_remotes.push_back(r->addr);
            if (auto* c = std::get_if<event::LocalCredentialsChanged>(&*e)) s.new_credentials.push_back(c->creds);
            if (auto* l = std::get_if<event::ConsentLost>(&*e)) s.consent_lost.emplace_back(now, l->remote);
        }
        while (auto t = s.agent.poll_transmit(now, buffer_)) {
            ++s.sent;
            send(index, *t);
        }
    }

    void send(int from, const IceTransmit& t) {
        SocketAddr source = t.source;
        if (from == 1 && nat_public_) source = SocketAddr{*nat_public_, static_cast<std::uint16_t>(t.source.port + 10000)};
        if (cut || blocked.count({t.source, t.destination}) || blocked.count({t.destination, t.source})) return;
        if (loss > 0 && static_cast<double>(loss_random_.next_u64() % 10000) / 10000.0 < loss) return;
        int to = -1;
        SocketAddr destination = t.destination;
        if (from == 0) {
            if (nat_public_ && t.destination.ip == *nat_public_) {
                to = 1;
                destination.port = static_cast<std::uint16_t>(destination.port - 10000);
                destination.ip = nat_private_for(destination.port);
            } else if (!nat_public_ && owns(b, t.destination)) {
                to = 1;
            }
        } else if (owns(a, t.destination)) {
            to = 0;
        }
        if (to < 0) return;
        flight_.emplace(now + delay, Datagram{to, t.proto, source, destination, std::vector<std::uint8_t>(t.contents.begin(), t.contents.end())});
    }

    IpAddr nat_private_for(std::uint16_t port) const {
        for (const auto& h : b.hosts) {
            if (h.port == port) return h.ip;
        }
        return IpAddr{};
    }

    static bool owns(const Side& s, const SocketAddr& x) {
        for (const auto& h : s.hosts) {
            if (h == x) return true;
        }
        return false;
    }

    void deliver(Datagram& d) {
        Side& s = d.to == 0 ? a : b;
        auto m = parse_stun(d.bytes);
        if (!m) {
            s.received.emplace_back(d.bytes.begin(), d.bytes.end());
            return;
        }
        s.agent.handle_packet(now, StunPacket{d.proto, d.source, d.destination, *m});
    }

    std::optional<IpAddr> nat_public_;
    halvern::base::SeededRandom loss_random_;
    std::multimap<Instant, Datagram> flight_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace pelago::ice::test
