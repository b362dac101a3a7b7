#pragma once
// A whole peer on a manual runtime, its socket a host's socket that hands
// every datagram to a browser-like viewer built of the stack's own machines
// (a controlling ICE agent, the DTLS client, the SCTP client that opens
// "input" and "cursor"). Nothing sleeps and nothing touches a network: the
// test moves the one manual clock, from deadline to deadline of the peer's
// runtime and of the viewer.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "media/rtc/tests/two_ends.hpp"
#include "platform/timer_resolution.hpp"
#include "transport/webrtc/peer_task.hpp"

namespace halvern::transport::webrtc::test {

using namespace std::chrono_literals;
using pelago::test::BrowserPeer;
using pelago::test::PeerMachine;

inline SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// What the peer sent, and the queue the test fills with what it receives.
struct HostWire {
    std::deque<std::pair<SocketAddr, std::vector<std::uint8_t>>> sent;
    std::optional<SocketAddr> relayed;
    bool closed = false;
    bool dropped = false;  // the peer let go of its socket
    bool refuse_sends = false;
    std::size_t sends = 0;
};

class WireSocket final : public socket::HostSocket {
public:
    WireSocket(std::shared_ptr<HostWire> wire, base::rt::Receiver<socket::HostIncoming> rx)
        : wire_(std::move(wire)), rx_(std::move(rx)) {}
    ~WireSocket() override { wire_->dropped = true; }
    base::rt::Awaitable<base::Result<std::size_t>> send_to(std::span<const std::uint8_t> p, SocketAddr to) override {
        ++wire_->sends;
        if (wire_->refuse_sends) co_return base::fail("refused by the wire");
        wire_->sent.emplace_back(to, std::vector<std::uint8_t>(p.begin(), p.end()));
        co_return p.size();
    }
    base::rt::Receiver<socket::HostIncoming>& incoming() override { return rx_; }
    std::optional<SocketAddr> relayed_addr() const override { return wire_->relayed; }
    base::rt::Awaitable<void> close() override {
        wire_->closed = true;
        co_return;
    }

private:
    std::shared_ptr<HostWire> wire_;
    base::rt::Receiver<socket::HostIncoming> rx_;
};

// The viewer's offer as a browser writes it: BUNDLE of a receive-only H.264
// video line (with VP8 too, which the answer must leave out) and the data
// channel.
inline std::string viewer_offer(const BrowserPeer& viewer) {
    const auto& creds = viewer.ice.local_credentials();
    std::string fp;
    for (auto b : pelago::test::shared_cert(1).fingerprint().bytes) {
        fp += fmt::format("{}{:02X}", fp.empty() ? "" : ":", b);
    }
    return fmt::format(
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=msid-semantic: WMS\r\n"
        "m=video 5000 UDP/TLS/RTP/SAVPF 96 102 103\r\nc=IN IP4 10.0.0.1\r\n"
        "a=ice-ufrag:{0}\r\na=ice-pwd:{1}\r\na=fingerprint:sha-256 {2}\r\na=setup:actpass\r\n"
        "a=mid:0\r\na=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
        "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack pli\r\n"
        "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 transport-cc\r\n"
        "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\na={3}\r\n"
        "m=application 5000 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 10.0.0.1\r\n"
        "a=ice-ufrag:{0}\r\na=ice-pwd:{1}\r\na=fingerprint:sha-256 {2}\r\na=setup:actpass\r\n"
        "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n",
        creds.ufrag, creds.pass, fp, viewer.ice.local_candidates().at(0).to_sdp());
}

// The offer of a viewer that reaches the PC only through its relay: the
// viewer's host address given as its one relay candidate.
inline std::string relay_only_offer(BrowserPeer& viewer, const SocketAddr& host) {
    viewer.ice.add_local_candidate(*pelago::ice::host_candidate(host, "udp"));
    std::string offer = viewer_offer(viewer);
    const auto at = offer.find("typ host");
    if (at != std::string::npos) offer.replace(at, 8, "typ relay raddr 192.0.2.1 rport 3478");
    return offer;
}

// The viewer takes the answer's ICE credentials and the candidates it
// carries; false when it has no credentials. More candidates may trickle in
// afterwards: the remote side's end is the caller's to tell.
inline bool take_answer(BrowserPeer& viewer, base::Instant now, const std::string& answer) {
    auto parsed = pelago::sdp::parse_sdp(answer);
    if (!parsed) return false;
    std::optional<pelago::ice::IceCreds> theirs;
    for (const auto& line : parsed->description.media_lines) {
        std::string ufrag, pwd;
        for (const auto& a : line.attrs) {
            if (const auto* u = std::get_if<pelago::sdp::IceUfrag>(&a)) ufrag = u->value;
            if (const auto* p = std::get_if<pelago::sdp::IcePwd>(&a)) pwd = p->value;
            if (const auto* c = pelago::sdp::attr_if<pelago::sdp::Candidate>(a)) viewer.ice.add_remote_candidate(now, *c);
        }
        if (!theirs && !ufrag.empty()) theirs = pelago::ice::IceCreds{ufrag, pwd};
    }
    if (!theirs) return false;
    viewer.ice.set_remote_credentials(now, *theirs);
    return true;
}

struct PeerHarnessOptions {
    std::uint64_t seed = 7;
    bool hooks = false;
    std::unique_ptr<HostHooks> host_hooks;
    base::Duration grace_visible = 20s;
    std::vector<std::string> stun_servers;
};

class PeerHarness {
public:
    static inline const SocketAddr kViewer = addr("10.0.0.1:5000");
    static constexpr std::uint16_t kPort = 6000;
    static inline const SocketAddr kLocal = addr("10.0.0.2:6000");

    explicit PeerHarness(PeerHarnessOptions o = {})
        : random(o.seed),
          book(transport::timer::read_timer_policy(std::nullopt), timer_system),
          viewer(o.seed * 5 + 1, sim.clock()),
          wire(std::make_shared<HostWire>()) {
        viewer.ice.add_local_candidate(*pelago::ice::host_candidate(kViewer, "udp"));
        viewer.ice.set_controlling(true);
        offer = viewer_offer(viewer);
        options.host_ips = std::vector<IpAddr>{kLocal.ip};
        options.grace_visible = o.grace_visible;
        options.host_hooks = std::move(o.host_hooks);
        stun_servers = std::move(o.stun_servers);
    }
    PeerHarness(const PeerHarness&) = delete;
    PeerHarness& operator=(const PeerHarness&) = delete;
    ~PeerHarness() {
        // The peer goes before the viewer and the clock it reads. Its close
        // waits a while for the viewer's answer, which nothing drives now.
        handles.reset();
        sim.run_until_idle();
        sim.advance(1s);
    }

    [[nodiscard]] PeerEnvironment env() { return {sim.executor(), sim.timers(), sim.blocking(), random, book}; }
    [[nodiscard]] base::Instant now() const { return const_cast<base::rt::ManualRuntime&>(sim).clock().now(); }

    // The set-up, run to its end.
    base::Result<PeerHandles> start(std::string_view offer_text) {
        auto [tx, rx] = base::rt::channel<socket::HostIncoming>(4096);
        incoming.emplace(std::move(tx));
        socket::PeerSocket s(std::make_unique<WireSocket>(wire, std::move(rx)));
        return sim.run(start_webrtc_peer(env(), offer_text, std::move(s), kPort, stun_servers, std::move(options)));
    }
    // The set-up of the harness's own offer; the viewer takes the answer.
    bool start() {
        auto made = start(offer);
        if (!made) {
            setup_error = made.error().display();
            return false;
        }
        handles.emplace(std::move(*made));
        return take_answer(handles->answer);
    }

    bool take_answer(const std::string& answer) {
        if (!webrtc::test::take_answer(viewer, now(), answer)) return false;
        viewer.ice.end_of_remote_candidates();
        return true;
    }

    // Datagrams each way until nothing moves at this instant.
    void pump() {
        for (int round = 0; round < 10'000; ++round) {
            sim.run_until_idle();
            bool moved = false;
            while (!wire->sent.empty()) {
                auto [to, bytes] = std::move(wire->sent.front());
                wire->sent.pop_front();
                moved = true;
                if (to != kViewer || viewer_down) continue;
                machine.handle_datagram(now(), pelago::simnet::Datagram{pelago::test::to_net(kLocal),
                                                                        pelago::test::to_net(to), std::move(bytes)});
            }
            machine.poll_events(now());
            while (auto t = machine.poll_transmit(now())) {
                moved = true;
                if (viewer_down) continue;
                deliver(pelago::test::from_net(t->source), std::move(t->bytes));
            }
            if (!moved) return;
        }
    }

    // Hands the peer one datagram as if it came from `from`.
    void deliver(const SocketAddr& from, std::vector<std::uint8_t> bytes) {
        (void)incoming->try_send(socket::HostDatagram{std::move(bytes), from});
    }
    void deliver_error(std::string text) { (void)incoming->try_send(std::unexpected(base::Error(std::move(text)))); }

    // Moves the clock by `d`, stopping at every deadline on the way.
    void run_for(base::Duration d) {
        const base::Instant end = now() + d;
        for (int guard = 0; guard < 1'000'000; ++guard) {
            pump();
            if (now() >= end) return;
            base::Instant next = end;
            if (auto t = machine.poll_timeout(); t && *t < next) next = std::max(*t, now());
            if (auto t = sim.timers().next_deadline(); t && *t < next) next = std::max(*t, now());
            if (next > now()) {
                sim.advance(next - now());
            } else {
                sim.run_until_idle();
            }
            if (auto t = machine.poll_timeout(); t && *t <= now()) machine.handle_timeout(now());
        }
    }
    // Runs until `done` holds or `limit` passes; whether it held.
    bool run_until(const std::function<bool()>& done, base::Duration limit) {
        const base::Instant end = now() + limit;
        while (now() < end) {
            if (done()) return true;
            run_for(std::min<base::Duration>(10ms, end - now()));
        }
        return done();
    }

    // Every event the peer sent so far, taken from its channel.
    std::vector<PeerEvent>& events() {
        while (handles) {
            auto e = handles->events.try_recv();
            if (!e) break;
            taken.push_back(std::move(*e));
        }
        return taken;
    }
    template <class T>
    std::size_t count() {
        std::size_t n = 0;
        for (const auto& e : events()) n += std::holds_alternative<T>(e) ? 1 : 0;
        return n;
    }
    std::optional<PeerEnd> ended() {
        for (const auto& e : events()) {
            if (const auto* p = std::get_if<event::PeerEnded>(&e)) return p->end;
        }
        return std::nullopt;
    }
    bool connected_with_input() {
        return count<event::Connected>() == 1 && count<event::InputOpen>() == 1 && viewer.all_acked();
    }

    base::rt::ManualRuntime sim;
    base::SeededRandom random;
    platform::SimTimerResolution timer_system;
    transport::timer::TimerBook book;
    BrowserPeer viewer;
    PeerMachine machine{viewer};
    std::shared_ptr<HostWire> wire;
    std::optional<base::rt::Sender<socket::HostIncoming>> incoming;
    std::string offer;
    PeerOptions options;
    std::vector<std::string> stun_servers;
    std::optional<PeerHandles> handles;
    std::vector<PeerEvent> taken;
    std::string setup_error;
    bool viewer_down = false;
};

}  // namespace halvern::transport::webrtc::test
