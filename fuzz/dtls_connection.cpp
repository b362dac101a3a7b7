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
//
// Making a state costs only the connection under test: its peer is a
// recording. OpenSSL's randomness is made repeatable for this process (the
// side being driven draws from a stream of its own, and both streams start
// afresh for every state made), so a connection sends byte for byte what it
// sent when the process recorded one whole handshake of a live pair at its
// start, and the peer's recorded flights answer it as the live peer did.
// Each flight of the connection that the recording answers is checked
// against the recorded one first. The peer's certificate still comes in its
// flight, so the properties are checked as against a live peer. No program
// of ours touches OpenSSL's randomness; here it also makes an input replay
// the very handshake it was found on.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "base/random.hpp"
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

// OpenSSL's random bytes, from one of two seeded streams: the side the
// target drives at the moment draws from its own, so that what one side
// draws does not depend on whether the other one runs.
class RepeatableRandom {
public:
    enum Side : std::uint8_t { Client, Server };

    // Both streams from their start.
    void restart() { streams_ = fresh(); }
    void use(Side side) { side_ = side; }

    void fill(unsigned char* out, int n) {
        if (n <= 0) return;
        if (!streams_[side_].fill({out, static_cast<std::size_t>(n)})) std::abort();
    }

private:
    static std::array<halvern::base::SeededRandom, 2> fresh() {
        return {halvern::base::SeededRandom(1), halvern::base::SeededRandom(2)};
    }

    std::array<halvern::base::SeededRandom, 2> streams_ = fresh();
    Side side_ = Client;
};

RepeatableRandom& repeatable_random() {
    static RepeatableRandom r;
    return r;
}

// Puts the streams in OpenSSL's place for the whole process. OpenSSL 3
// marks its method interface deprecated; it stays the one way to give
// the library another source without a provider of our own.
void install_repeatable_random() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    static const RAND_METHOD method = {
        [](const void*, int) { return 1; },
        [](unsigned char* out, int n) {
            repeatable_random().fill(out, n);
            return 1;
        },
        [] {},
        [](const void*, int, double) { return 1; },
        [](unsigned char* out, int n) {
            repeatable_random().fill(out, n);
            return 1;
        },
        [] { return 1; },
    };
    if (RAND_set_rand_method(&method) != 1) {
        std::fprintf(stderr, "dtls_connection: OpenSSL refused the repeatable random method\n");
        std::abort();
    }
#pragma GCC diagnostic pop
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

// Every state is made at this instant; inputs start there too.
constexpr Instant kStart = Instant{} + std::chrono::hours(24 * 365);

// What each side of a whole handshake sent, flight by flight, and the
// client's close_notify after it.
struct Recording {
    std::vector<Bytes> client_hello, server_hello, client_finished, server_finished, client_close;
};

struct Env {
    CryptoProvider provider{halvern::base::system_random(), halvern::base::system_clock()};
    DtlsCert client_cert = provider.generate_certificate().value();
    DtlsCert server_cert = provider.generate_certificate().value();
    Recording recorded = record();

    // Each side, made as the target makes the one under test.
    DtlsConnection new_side(RepeatableRandom::Side side) const {
        repeatable_random().use(side);
        const bool client = side == RepeatableRandom::Client;
        DtlsConnection conn = provider.new_dtls(client ? client_cert : server_cert, kStart).value();
        static_cast<void>(conn.start(client ? DtlsRole::Client : DtlsRole::Server, kStart));
        return conn;
    }

    Recording record() const {
        auto& random = repeatable_random();
        random.restart();
        Recording r;
        DtlsConnection client = new_side(RepeatableRandom::Client);
        static_cast<void>(client.handle_receive(kStart, {}));
        r.client_hello = drain(client, kStart);
        DtlsConnection server = new_side(RepeatableRandom::Server);
        feed(server, kStart, r.client_hello);
        r.server_hello = drain(server, kStart);
        random.use(RepeatableRandom::Client);
        feed(client, kStart, r.server_hello);
        r.client_finished = drain(client, kStart);
        random.use(RepeatableRandom::Server);
        feed(server, kStart, r.client_finished);
        r.server_finished = drain(server, kStart);
        random.use(RepeatableRandom::Client);
        feed(client, kStart, r.server_finished);
        drain(client, kStart);
        if (!client.is_connected() || !server.is_connected()) {
            std::fprintf(stderr, "dtls_connection: the recorded handshake did not complete\n");
            std::abort();
        }
        static_cast<void>(client.close());
        r.client_close = drain(client, kStart);
        return r;
    }
};

Env& env() {
    static Env e;
    return e;
}

// A flight of the connection under test, which must be the recorded one for
// the peer's recorded answer to fit.
void expect_recorded(const std::vector<Bytes>& sent, const std::vector<Bytes>& recorded) {
    if (sent != recorded) {
        std::fprintf(stderr, "dtls_connection: a flight differs from the recorded handshake\n");
        std::abort();
    }
}

// The connection under test, brought to `state` against the recorded peer;
// its events on the way go to `watch`.
DtlsConnection make_fresh(State state, Watch& watch) {
    Env& e = env();
    const Recording& r = e.recorded;
    const bool under_test_is_client = state == State::NotStarted || state == State::ClientHelloSent ||
                                      state == State::ClientFinishedSent || state == State::ConnectedClient ||
                                      state == State::ClosedClient;
    watch.peer = under_test_is_client ? &e.server_cert : &e.client_cert;
    repeatable_random().restart();
    if (state == State::NotStarted) {
        repeatable_random().use(RepeatableRandom::Client);
        return e.provider.new_dtls(e.client_cert, kStart).value();
    }
    if (!under_test_is_client) {
        DtlsConnection server = e.new_side(RepeatableRandom::Server);
        if (state == State::ServerWaiting) return server;
        feed(server, kStart, r.client_hello);
        expect_recorded(drain(server, kStart, &watch), r.server_hello);
        if (state == State::ServerHelloSent) return server;
        feed(server, kStart, r.client_finished);
        expect_recorded(drain(server, kStart, &watch), r.server_finished);
        if (state == State::ConnectedServer) return server;
        feed(server, kStart, r.client_close);
        drain(server, kStart, &watch);
        return server;
    }
    DtlsConnection client = e.new_side(RepeatableRandom::Client);
    static_cast<void>(client.handle_receive(kStart, {}));
    expect_recorded(drain(client, kStart, &watch), r.client_hello);
    if (state == State::ClientHelloSent) return client;
    feed(client, kStart, r.server_hello);
    expect_recorded(drain(client, kStart, &watch), r.client_finished);
    if (state == State::ClientFinishedSent) return client;
    feed(client, kStart, r.server_finished);
    drain(client, kStart, &watch);
    if (state == State::ConnectedClient) return client;
    static_cast<void>(client.close());
    expect_recorded(drain(client, kStart, &watch), r.client_close);
    return client;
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
DtlsConnection connection_for(State state, Watch& watch) {
    Kept& k = kept()[static_cast<std::size_t>(state)];
    if (after_handshake(state) && k.conn) {
        DtlsConnection conn = std::move(*k.conn);
        k.conn.reset();
        watch = k.watch;
        return conn;
    }
    DtlsConnection conn = make_fresh(state, watch);
    drain(conn, kStart, &watch);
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
    static const bool repeatable = (install_repeatable_random(), true);
    static_cast<void>(repeatable);
    if (size == 0) return 0;
    Instant now = kStart;
    const auto state = static_cast<State>(data[0] % kStates);
    Watch watch;
    DtlsConnection conn = connection_for(state, watch);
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
    give_back(state, std::move(conn), untouched && now == kStart);
    return 0;
}
