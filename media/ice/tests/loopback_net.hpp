#pragma once
// Test and benchmark helpers for running ICE over real loopback sockets:
// a private network namespace with only `lo` when the process may make one,
// UDP sockets bound to 127.0.0.x, and a libnice peer (test-only: libnice is
// never linked into a library).

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nice/agent.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "platform/testing/loopback_namespace.hpp"
#include "media/ice/agent.hpp"
#include "media/ice/candidate_line.hpp"

namespace pelago::ice::test {

using halvern::platform::testing::isolate_network;

inline SocketAddr from_sockaddr(const sockaddr_in& sa) {
    return SocketAddr{IpAddr::v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
}

inline sockaddr_in to_sockaddr(const SocketAddr& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.port);
    sa.sin_addr.s_addr = htonl(a.ip.v4_bits());
    return sa;
}

// A non-blocking UDP socket bound to `ip` on a free port.
struct UdpSocket {
    int fd = -1;
    SocketAddr local;

    explicit UdpSocket(const char* ip) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &sa.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        local = from_sockaddr(sa);
    }
    ~UdpSocket() {
        if (fd >= 0) close(fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    UdpSocket(UdpSocket&& o) noexcept : fd(o.fd), local(o.local) { o.fd = -1; }

    void send(const SocketAddr& to, std::span<const std::uint8_t> bytes) const {
        auto sa = to_sockaddr(to);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    std::optional<std::pair<SocketAddr, std::vector<std::uint8_t>>> receive() const {
        std::vector<std::uint8_t> buf(2048);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        auto n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return std::make_pair(from_sockaddr(sa), std::move(buf));
    }
};

// Our agent over real sockets, one a host candidate, driven by the steady
// clock as the peer driver drives it.
struct PelagoPeer {
    halvern::base::SeededRandom random;
    IceAgent agent;
    std::array<std::uint8_t, kIceTransmitBufferSize> buffer{};
    std::vector<UdpSocket> sockets;
    std::vector<std::string> app_data;
    std::optional<event::PairNominated> nominated;
    std::vector<IceConnectionState> states;

    // Two peers of one run need two seeds: their credentials and
    // tie-breakers come from it.
    explicit PelagoPeer(std::uint64_t seed, IceAgentConfig cfg = {}) : random(seed), agent(std::move(cfg), random) {}

    void add_host(const std::string& ip) {
        sockets.emplace_back(ip.c_str());
        agent.add_local_candidate(*host_candidate(sockets.back().local, "udp"));
    }
    const UdpSocket* socket_for(const SocketAddr& local) const {
        for (const auto& s : sockets) {
            if (s.local == local) return &s;
        }
        return nullptr;
    }
    bool up() const {
        return !states.empty() &&
               (states.back() == IceConnectionState::Connected || states.back() == IceConnectionState::Completed);
    }
    bool completed() const { return !states.empty() && states.back() == IceConnectionState::Completed; }
    // Reads what has arrived, runs the timers, sends what is due. With
    // `only_when_due` the timers run only once `poll_timeout` has come, as
    // an event-driven owner runs them.
    void pump(bool only_when_due = false) {
        const Instant now = std::chrono::steady_clock::now();
        for (const auto& s : sockets) {
            while (auto d = s.receive()) {
                auto m = parse_stun(d->second);
                if (m) {
                    agent.handle_packet(now, StunPacket{Protocol::Udp, d->first, s.local, *m});
                } else {
                    app_data.emplace_back(d->second.begin(), d->second.end());
                }
            }
        }
        const auto due = agent.poll_timeout();
        if (!only_when_due || (due && *due <= now)) agent.handle_timeout(now);
        while (auto e = agent.poll_event()) {
            if (auto* st = std::get_if<event::StateChanged>(&*e)) states.push_back(st->state);
            if (auto* n = std::get_if<event::PairNominated>(&*e)) nominated = *n;
        }
        while (auto t = agent.poll_transmit(now, buffer)) {
            if (const UdpSocket* s = socket_for(t->source)) s->send(t->destination, t->contents);
        }
    }
    void send_app(const std::string& text) const {
        if (!nominated) return;
        if (const UdpSocket* s = socket_for(nominated->local)) {
            s->send(nominated->remote, std::vector<std::uint8_t>(text.begin(), text.end()));
        }
    }
};

// libnice's agent with one stream of one component, on the given loopback
// addresses only and with UPnP off, so that it never gathers or sends
// anywhere else.
struct NicePeer {
    GMainContext* ctx = nullptr;
    bool own_ctx = false;
    NiceAgent* agent = nullptr;
    guint stream = 0;
    bool gathered = false;
    bool ready = false;
    std::vector<std::string> app_data;

    // With `shared` the peer runs on that context (the caller iterates it).
    NicePeer(bool controlling, const std::vector<std::string>& ips, GMainContext* shared = nullptr) {
        own_ctx = shared == nullptr;
        ctx = own_ctx ? g_main_context_new() : shared;
        agent = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245,
                                    static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION |
                                                                 NICE_AGENT_OPTION_CONSENT_FRESHNESS));
        g_object_set(G_OBJECT(agent), "upnp", FALSE, "ice-tcp", FALSE, "controlling-mode", controlling ? TRUE : FALSE,
                     nullptr);
        for (const auto& ip : ips) {
            NiceAddress a;
            nice_address_init(&a);
            nice_address_set_from_string(&a, ip.c_str());
            nice_agent_add_local_address(agent, &a);
        }
        stream = nice_agent_add_stream(agent, 1);
        g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(+[](NiceAgent*, guint, gpointer self) {
                             static_cast<NicePeer*>(self)->gathered = true;
                         }),
                         this);
        g_signal_connect(agent, "component-state-changed",
                         G_CALLBACK(+[](NiceAgent*, guint, guint, guint state, gpointer self) {
                             if (state == NICE_COMPONENT_STATE_READY) static_cast<NicePeer*>(self)->ready = true;
                         }),
                         this);
        nice_agent_attach_recv(
            agent, stream, 1, ctx,
            +[](NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
                static_cast<NicePeer*>(self)->app_data.emplace_back(buf, len);
            },
            this);
        nice_agent_gather_candidates(agent, stream);
        while (!gathered) g_main_context_iteration(ctx, TRUE);
    }
    ~NicePeer() {
        nice_agent_remove_stream(agent, stream);
        g_object_unref(agent);
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        if (own_ctx) g_main_context_unref(ctx);
    }
    NicePeer(const NicePeer&) = delete;
    NicePeer& operator=(const NicePeer&) = delete;

    IceCreds credentials() const {
        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);
        IceCreds c{ufrag, pwd};
        g_free(ufrag);
        g_free(pwd);
        return c;
    }
    // Its candidates as SDP lines ("a=candidate:...").
    std::vector<std::string> candidate_lines() const {
        std::vector<std::string> out;
        GSList* list = nice_agent_get_local_candidates(agent, stream, 1);
        for (GSList* i = list; i; i = i->next) {
            gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, static_cast<NiceCandidate*>(i->data));
            out.emplace_back(sdp);
            g_free(sdp);
        }
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        return out;
    }
    void set_remote(const IceCreds& creds, const std::vector<Candidate>& candidates) {
        nice_agent_set_remote_credentials(agent, stream, creds.ufrag.c_str(), creds.pass.c_str());
        GSList* list = nullptr;
        for (const auto& c : candidates) {
            const std::string line = "a=" + c.to_sdp();
            if (NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent, stream, line.c_str())) {
                list = g_slist_append(list, nc);
            }
        }
        nice_agent_set_remote_candidates(agent, stream, 1, list);
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    }
    void pump() {
        while (g_main_context_iteration(ctx, FALSE)) {
        }
    }
    void send(const std::string& text) {
        nice_agent_send(agent, stream, 1, static_cast<guint>(text.size()), text.data());
    }
};

// Gives each peer the other's credentials and every candidate up front; `a`
// controls.
inline void introduce(PelagoPeer& a, PelagoPeer& b) {
    const Instant now = std::chrono::steady_clock::now();
    a.agent.set_controlling(true);
    b.agent.set_controlling(false);
    a.agent.set_remote_credentials(now, b.agent.local_credentials());
    b.agent.set_remote_credentials(now, a.agent.local_credentials());
    for (const auto& c : b.agent.local_candidates()) a.agent.add_remote_candidate(now, c);
    for (const auto& c : a.agent.local_candidates()) b.agent.add_remote_candidate(now, c);
    a.agent.end_of_remote_candidates();
    b.agent.end_of_remote_candidates();
}

// Runs two introduced peers as the peer driver will: every datagram waiting
// on the sockets, then the timers of an agent whose deadline has come, then
// sleep until a socket is readable or the earliest deadline, with no cap on
// the sleep. Gives the wall time until both are up (with `completed`: both
// Completed), or none within `limit`.
inline std::optional<std::chrono::nanoseconds> connect_deadline_driven(PelagoPeer& a, PelagoPeer& b, bool completed,
                                                                        std::chrono::nanoseconds limit) {
    std::vector<pollfd> fds;
    for (auto* p : {&a, &b}) {
        for (const auto& s : p->sockets) fds.push_back(pollfd{s.fd, POLLIN, 0});
    }
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    for (;;) {
        a.pump(true);
        b.pump(true);
        const auto now = std::chrono::steady_clock::now();
        if (completed ? a.completed() && b.completed() : a.up() && b.up()) return now - start;
        if (now >= end) return std::nullopt;
        Instant wake = end;
        for (auto* p : {&a, &b}) {
            if (auto t = p->agent.poll_timeout(); t && *t < wake) wake = *t;
        }
        const auto wait = std::max<std::chrono::nanoseconds>(wake - now, std::chrono::nanoseconds{0});
        const timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
        for (auto& f : fds) f.revents = 0;
        ppoll(fds.data(), fds.size(), &ts, nullptr);
    }
}

using halvern::platform::testing::in_isolated_child;

// Waits a little for the sockets, without busy looping.
inline void short_wait(const std::vector<int>& fds, int ms = 2) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
    poll(p.data(), p.size(), ms);
}

}  // namespace pelago::ice::test
