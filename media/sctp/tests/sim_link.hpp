#pragma once
// Two endpoints and their associations over a simulated link with a manual
// clock: packets take a fixed delay plus optional jitter, and may be lost,
// duplicated or dropped by a test's own rule. `run_until` jumps from
// deadline to deadline; nothing sleeps.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "media/sctp/endpoint.hpp"
#include "media/sctp/snap.hpp"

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
    Duration jitter{};          // extra delay, uniform in [0, jitter]: reorders packets
    double loss = 0.0;
    double duplicate = 0.0;
    // Drops a packet when it returns true (side 0 is the client).
    std::function<bool(int from, std::span<const std::uint8_t>)> drop;
    // How the owner drives: polls after every packet it hands over, or
    // hands over every packet that has arrived and then polls once.
    bool poll_each_packet = false;
};

struct Side {
    std::optional<Endpoint> endpoint;
    std::unique_ptr<Association> association;
    AssociationHandle handle = 0;
    std::vector<Event> events;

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
};

class SimPair {
public:
    explicit SimPair(TransportConfig client = {}, TransportConfig server = {}, LinkConfig link = {},
                     std::uint64_t seed = 1, bool snap = false)
        : random_(seed), rng_(seed), link_(std::move(link)) {
        now_ = Instant{} + std::chrono::hours(1);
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
        auto c = sides_[0].endpoint->connect(client, RemoteAddress{1}, now_);
        sides_[0].handle = c->handle;
        sides_[0].association = std::move(c->association);
        if (snap) {
            auto s = sides_[1].endpoint->connect(server, RemoteAddress{1}, now_);
            sides_[1].handle = s->handle;
            sides_[1].association = std::move(s->association);
        }
    }

    Side& client() { return sides_[0]; }
    Side& server() { return sides_[1]; }
    Instant now() const { return now_; }
    LinkConfig& link() { return link_; }
    std::size_t packets_sent(int from) const { return sent_[from]; }

    // Moves everything that is ready now: transmits onto the link, events
    // into each side's list.
    void pump() {
        for (int i = 0; i < 2; ++i) {
            auto& s = sides_[i];
            while (auto t = s.endpoint->poll_transmit()) {
                for (auto& p : t->packets) send(i, std::move(p));
            }
            if (!s.association) continue;
            for (auto& p : transmit_all(*s.association, now_)) send(i, std::move(p));
            while (auto e = s.association->poll_event()) s.events.push_back(std::move(*e));
            while (auto e = s.association->poll_endpoint_event()) s.endpoint->handle_event(s.handle, *e);
        }
    }

    // One step: deliver what is due, run due timers, pump. Returns false
    // when nothing will ever happen again.
    bool step(Instant limit) {
        pump();
        std::optional<Instant> next;
        if (!in_flight_.empty()) next = in_flight_.begin()->first;
        for (auto& s : sides_) {
            if (!s.association) continue;
            if (auto t = s.association->poll_timeout(); t && (!next || *t < *next)) next = t;
        }
        if (!next || *next > limit) return false;
        if (*next > now_) now_ = *next;
        while (!in_flight_.empty() && in_flight_.begin()->first <= now_) {
            auto node = in_flight_.extract(in_flight_.begin());
            deliver(node.mapped().first, node.mapped().second);
            if (link_.poll_each_packet) pump();
        }
        for (auto& s : sides_) {
            if (s.association) s.association->handle_timeout(now_);
        }
        pump();
        return true;
    }

    // Steps until `done` holds or `limit` of virtual time has passed.
    bool run_until(const std::function<bool()>& done, Duration limit = std::chrono::seconds(60)) {
        const Instant end = now_ + limit;
        pump();
        while (!done()) {
            if (!step(end)) return done();
        }
        return true;
    }
    void run_for(Duration d) {
        const Instant end = now_ + d;
        while (step(end)) {
        }
        now_ = end;
        for (auto& s : sides_) {
            if (s.association) s.association->handle_timeout(now_);
        }
        pump();
    }

    bool established() {
        return run_until([&] {
            return client().association && server().association && client().a().is_established() &&
                   server().a().is_established();
        });
    }

    // Lets time pass without a call into either side, as an owner that
    // waits on nothing for a while does.
    void skip(Duration d) { now_ += d; }

    // Feeds raw bytes to one side as if they came over the link.
    void inject(int to, std::span<const std::uint8_t> bytes) { deliver(to, {bytes.begin(), bytes.end()}); }

private:
    void send(int from, std::vector<std::uint8_t> p) {
        ++sent_[from];
        if (link_.drop && link_.drop(from, p)) return;
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng_) < link_.loss) return;
        int copies = u(rng_) < link_.duplicate ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            Duration extra{};
            if (link_.jitter.count() > 0) {
                extra = Duration(std::uniform_int_distribution<Duration::rep>(0, link_.jitter.count())(rng_));
            }
            in_flight_.emplace(now_ + link_.delay + extra, std::pair{1 - from, p});
        }
    }
    void deliver(int to, const std::vector<std::uint8_t>& bytes) {
        auto& s = sides_[to];
        auto e = s.endpoint->handle_datagram(now_, RemoteAddress{1}, bytes);
        if (!e) return;
        if (auto* n = std::get_if<Endpoint::NewAssociation>(&*e)) {
            if (s.association) return;  // a second association: dropped
            s.handle = n->handle;
            s.association = std::move(n->association);
        } else {
            auto& f = std::get<Endpoint::ForAssociation>(*e);
            if (s.association) s.association->handle_packet(now_, std::move(f.packet));
        }
    }

    halvern::base::SeededRandom random_;
    std::mt19937_64 rng_;
    LinkConfig link_;
    Instant now_;
    std::array<Side, 2> sides_;
    std::multimap<Instant, std::pair<int, std::vector<std::uint8_t>>> in_flight_;
    std::array<std::size_t, 2> sent_{};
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
