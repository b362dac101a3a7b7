// Random datagrams for one of our DTLS connections, in each state of its
// life, at non-decreasing instants.
//
// Input: the first byte picks the state (see `kStates`); the rest is a list
// of operations, each an operation byte and, for those that carry bytes, a
// big-endian two-byte length and that many bytes (cut at the end of the
// input):
//   0  a datagram from the peer
//   1  time passes (the next byte times 10 ms) and the timer runs
//   2  application data to write
//   3  close
// After every operation the connection is drained into a 2000-byte buffer.
//
// Properties, over the whole life of the connection under test (its setup
// included): its state only moves forward (started stays started, closed
// stays closed, and a connection that stopped being connected never is
// again); it never reports the handshake complete, nor counts as connected,
// before it handed out the peer's certificate, which must be the peer's and
// match the peer's fingerprint; and the certificate, the keying material and
// the completion come once each, in that order.
//
// Two kinds of state. Those before the handshake's end are made afresh for
// every input: what the handshake's own messages do is their point, and a
// connection in the middle of a handshake keeps what it was sent. Those after
// it (connected, closed locally, closed by the peer) cost a whole handshake
// to reach, so each is made once per process and handed to the next input
// for as long as inputs leave it as it was: datagrams that change nothing
// outside (no datagram out, no event, no failure, the same state and timer).
// An input that writes, closes, lets time pass or gets anything out of it
// leaves it to be made again. What such a datagram can leave inside is a
// record of a later epoch, buffered for a key change that never comes.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/quiet_log.hpp"
#include "media/dtls/crypto_provider.hpp"
#include "media/dtls/fingerprint.hpp"

namespace {

using namespace pelago;
using namespace pelago::dtls;
using Bytes = std::vector<std::uint8_t>;

enum class State : std::uint8_t {
    NotStarted,
    ServerWaiting,       // started as server, nothing received
    ClientHelloSent,     // client after its first flight
    ServerHelloSent,     // server after the ClientHello
    ClientFinishedSent,  // client after the server's hello flight
    ConnectedClient,
    ConnectedServer,
    ClosedClient,  // connected, then closed locally
    PeerClosedServer,
};
constexpr std::size_t kStates = 9;

struct Env {
    CryptoProvider provider{halvern::base::system_random(), halvern::base::system_clock()};
    DtlsCert client_cert = provider.generate_certificate().value();
    DtlsCert server_cert = provider.generate_certificate().value();
};

Env& env() {
    static Env e;
    return e;
}

// What the connection under test has shown so far.
struct Watch {
    const DtlsCert* peer = nullptr;  // the certificate the peer holds
    bool started = false, connected = false, was_connected = false, closed = false;
    int certificates = 0, keyings = 0, completions = 0;
    int events = 0;  // of every kind

    friend bool operator==(const Watch&, const Watch&) = default;

    void event(const DtlsEvent& e) {
        ++events;
        if (const auto* cert = std::get_if<event::PeerCertificate>(&e)) {
            if (++certificates > 1 || keyings > 0 || completions > 0) std::abort();
            const std::span<const std::uint8_t> der = peer->der();
            if (!std::equal(cert->der.begin(), cert->der.end(), der.begin(), der.end()) ||
                !fingerprint_matches(peer->fingerprint(), cert->der)) {
                std::abort();
            }
        } else if (std::holds_alternative<event::SrtpKeying>(e)) {
            if (++keyings > 1 || certificates != 1 || completions > 0) std::abort();
        } else if (std::holds_alternative<event::HandshakeComplete>(e)) {
            if (++completions > 1 || certificates != 1 || keyings != 1) std::abort();
        }
    }

    void state(const DtlsConnection& c) {
        if (started && !c.is_started()) std::abort();
        if (closed && !c.is_closed()) std::abort();
        if (c.is_connected() && (certificates != 1 || (was_connected && !connected))) std::abort();
        started = c.is_started();
        closed = c.is_closed();
        connected = c.is_connected();
        was_connected = was_connected || connected;
    }
};

std::vector<Bytes> drain(DtlsConnection& c, Instant now, Watch* watch = nullptr) {
    std::array<std::uint8_t, kDtlsOutputBufferSize> buf{};
    std::vector<Bytes> sent;
    while (auto e = c.poll_event()) {
        if (watch) watch->event(*e);
    }
    for (int i = 0; i < 1000; ++i) {
        auto d = c.poll_transmit(now, buf);
        if (d && !*d) break;
        if (d) sent.emplace_back((*d)->begin(), (*d)->end());
    }
    static_cast<void>(c.poll_timeout());
    if (watch) watch->state(c);
    return sent;
}

void feed(DtlsConnection& to, Instant now, const std::vector<Bytes>& datagrams) {
    for (const auto& d : datagrams) static_cast<void>(to.handle_receive(now, d));
}

// The connection under test, brought to `state` against a peer of ours; its
// events on the way go to `watch`.
DtlsConnection make_fresh(State state, Instant now, Watch& watch) {
    Env& e = env();
    const bool under_test_is_client = state == State::NotStarted || state == State::ClientHelloSent ||
                                      state == State::ClientFinishedSent || state == State::ConnectedClient ||
                                      state == State::ClosedClient;
    watch.peer = under_test_is_client ? &e.server_cert : &e.client_cert;
    Watch* client_watch = under_test_is_client ? &watch : nullptr;
    Watch* server_watch = under_test_is_client ? nullptr : &watch;
    // Each side is made only once the state needs it: a connection costs
    // OpenSSL's buffers, which is most of what the earliest states cost.
    auto new_server = [&] {
        DtlsConnection server = e.provider.new_dtls(e.server_cert, now).value();
        static_cast<void>(server.start(DtlsRole::Server, now));
        return server;
    };
    DtlsConnection first = state == State::ServerWaiting ? new_server() : e.provider.new_dtls(e.client_cert, now).value();
    if (state == State::NotStarted || state == State::ServerWaiting) return first;
    DtlsConnection client = std::move(first);
    static_cast<void>(client.start(DtlsRole::Client, now));
    static_cast<void>(client.handle_receive(now, {}));
    auto flight1 = drain(client, now, client_watch);
    if (state == State::ClientHelloSent) return client;
    DtlsConnection server = new_server();
    feed(server, now, flight1);
    auto flight2 = drain(server, now, server_watch);
    if (state == State::ServerHelloSent) return server;
    feed(client, now, flight2);
    auto flight3 = drain(client, now, client_watch);
    if (state == State::ClientFinishedSent) return client;
    feed(server, now, flight3);
    auto flight4 = drain(server, now, server_watch);
    feed(client, now, flight4);
    drain(client, now, client_watch);
    if (state == State::ConnectedClient) return client;
    if (state == State::ConnectedServer) return server;
    if (state == State::ClosedClient) {
        static_cast<void>(client.close());
        drain(client, now, client_watch);
        return client;
    }
    static_cast<void>(client.close());
    feed(server, now, drain(client, now));
    drain(server, now, server_watch);
    return server;
}

bool after_handshake(State state) {
    return state == State::ConnectedClient || state == State::ConnectedServer || state == State::ClosedClient ||
           state == State::PeerClosedServer;
}

// What a connection shows from outside, to tell whether an input changed it.
struct Outside {
    bool started, connected, closed;
    std::optional<Instant> timeout;
    friend bool operator==(const Outside&, const Outside&) = default;
};

Outside outside(const DtlsConnection& c) {
    return {c.is_started(), c.is_connected(), c.is_closed(), c.poll_timeout()};
}

// A state after the handshake, as it was made, and what its watch had seen.
struct Kept {
    std::optional<DtlsConnection> conn;
    Watch watch;
    Outside shown{};
};

std::array<Kept, kStates>& kept() {
    static std::array<Kept, kStates> k;
    return k;
}

// The connection under test for this input: a kept one when the state comes
// after the handshake and one is kept, else a fresh one.
DtlsConnection connection_for(State state, Instant now, Watch& watch) {
    Kept& k = kept()[static_cast<std::size_t>(state)];
    if (after_handshake(state) && k.conn) {
        DtlsConnection conn = std::move(*k.conn);
        k.conn.reset();
        watch = k.watch;
        return conn;
    }
    DtlsConnection conn = make_fresh(state, now, watch);
    drain(conn, now, &watch);
    if (after_handshake(state)) {
        k.watch = watch;
        k.shown = outside(conn);
    }
    return conn;
}

// Keeps the connection for the next input, when this one left it as it was.
void give_back(State state, DtlsConnection&& conn, bool untouched) {
    Kept& k = kept()[static_cast<std::size_t>(state)];
    if (!after_handshake(state) || !untouched || !(outside(conn) == k.shown)) return;
    k.conn.emplace(std::move(conn));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    if (size == 0) return 0;
    const Instant start = Instant{} + std::chrono::hours(24 * 365);
    Instant now = start;
    const auto state = static_cast<State>(data[0] % kStates);
    Watch watch;
    DtlsConnection conn = connection_for(state, now, watch);
    bool untouched = true;

    std::span<const std::uint8_t> in(data + 1, size - 1);
    auto take = [&](std::size_t n) {
        n = std::min(n, in.size());
        auto out = in.first(n);
        in = in.subspan(n);
        return out;
    };
    auto take_sized = [&] {
        auto len = take(2);
        std::size_t n = len.size() == 2 ? (std::size_t{len[0]} << 8 | len[1]) : 0;
        return take(n);
    };
    while (!in.empty()) {
        const std::uint8_t op = take(1)[0] % 4;
        const Watch before = watch;
        switch (op) {
            case 0:
                untouched = conn.handle_receive(now, take_sized()).has_value() && untouched;
                break;
            case 1: {
                untouched = false;
                auto step = take(1);
                now += std::chrono::milliseconds(10 * (step.empty() ? 0 : step[0]));
                static_cast<void>(conn.handle_timeout(now));
                break;
            }
            case 2:
                untouched = false;
                static_cast<void>(conn.write(take_sized()));
                break;
            default:
                untouched = false;
                static_cast<void>(conn.close());
                break;
        }
        if (!drain(conn, now, &watch).empty() || !(watch == before)) untouched = false;
    }
    give_back(state, std::move(conn), untouched && now == start);
    return 0;
}
