// The session object: an idle input and drain (which must not allocate),
// and one 100-byte data-channel message each way through `Rtc`, next to the
// same exchange between two bare ends (an SCTP association over a DTLS
// connection each, wired in memory) in the same run. Both exchanges have
// the same browser-like client on the other end; the ratio rtc / bare is
// what to watch, on a shared machine as the "min" of interleaved runs:
//   halvern_bench_rtc --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "media/rtc/tests/two_ends.hpp"

namespace {
// Counts calls to the replaced operator new below. Relaxed order is enough, since only the total
// is read and no other data is published through it.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Replaces the program's global allocator, so allocations made inside the session code count as
// well as the benchmark's own; array new reaches it through the default operator new[]. A zero
// size asks malloc for one byte, because malloc(0) may return null and would then be taken as a
// failure.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc above, so it must go back through free. Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace pelago;
using namespace pelago::test;
using namespace std::chrono_literals;

const Bytes kMessage(100, 'm');

void BM_RtcIdleInputAndDrain(benchmark::State& state) {
    TwoEnds t;
    if (!t.bring_up()) {
        state.SkipWithError("no session");
        return;
    }
    // Lets what follows the bring-up run its course, so that the loop below meets a session at
    // rest.
    t.run_for(2s);
    auto& rtc = t.rtc();
    // Taken once and never moved on, so every iteration hands in the same instant and no later
    // timer falls due while timing.
    const Instant now = t.now();
    std::size_t outputs = 0;
    // Read after the bring-up, to leave the allocations of the setup out of the figure.
    const auto before = g_allocations.load();
    for (auto _ : state) {
        if (!rtc.handle_input(Timeout{now})) state.SkipWithError("input failed");
        // A drain ends with the Timeout output or an error, and that last output is counted too: a
        // session with nothing to say gives 1 output per iteration.
        for (;;) {
            auto out = rtc.poll_output();
            ++outputs;
            if (!out || std::holds_alternative<Timeout>(*out)) break;
        }
    }
    // A mean and not a total: one stray allocation in 1,000 iterations shows as 0.001, so only an
    // exact 0 means there were none.
    state.counters["allocations_per_iteration"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    state.counters["outputs_per_iteration"] = static_cast<double>(outputs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RtcIdleInputAndDrain);

void BM_MessageEachWay_Rtc(benchmark::State& state) {
    TwoEnds t;
    if (!t.bring_up()) {
        state.SkipWithError("no session");
        return;
    }
    auto& rtc = t.rtc();
    auto& peer = t.peer;
    const auto stream = rtc.get_channel(*t.side.channel("input"))->stream_id();
    const auto input = *t.side.channel("input");
    auto* at_peer = peer.channel("input");
    // Datagrams go straight between the two, without the network's
    // addresses, as the bare exchange does.
    std::array<std::uint8_t, 2000> buffer{};
    // Passes datagrams between the two ends at one instant until neither has more to hand over. It
    // sets `got` when the peer's message comes out of `rtc` and never clears it, so the caller
    // starts each message with false.
    auto exchange = [&](Instant now, bool& got) {
        // Due timers run before the datagrams move, so that whatever they queue leaves in this
        // same call.
        if (auto due = peer.poll_timeout(); due && *due <= now) {
            peer.ice.handle_timeout(now);
            (void)peer.dtls.handle_timeout(now);
            if (peer.association) peer.association->handle_timeout(now);
        }
        if (auto due = t.side.timeout; due && *due <= now) (void)rtc.handle_input(Timeout{now});
        // A datagram taken in by one end can make the other answer, so the passes go on until one
        // moves nothing.
        for (bool moved = true; moved;) {
            moved = false;
            peer.progress(now);
            // Consent checks keep the path: STUN goes both ways too.
            while (auto st = peer.ice.poll_transmit(now, buffer)) {
                // Contents that cannot be read as a receive are dropped, but still count as
                // movement.
                auto r = new_receive(st->proto, st->source, st->destination, st->contents);
                if (r) (void)rtc.handle_input(Received{now, std::move(*r)});
                moved = true;
            }
            while (auto d = peer.dtls.poll_transmit(now, buffer)) {
                if (!*d) break;
                (void)rtc.handle_input(Received{now, Receive{Protocol::Udp, TwoEnds::kPeerAddr, TwoEnds::kRtcAddr,
                                                             datagram::Dtls{**d}}});
                moved = true;
            }
            for (;;) {
                auto out = rtc.poll_output();
                if (!out) break;
                if (auto* tx = std::get_if<Transmit>(&*out)) {
                    // Both protocols leave `rtc` as Transmit, so the contents decide the way: what
                    // parses as STUN goes to the peer's ICE agent, the rest to its DTLS
                    // connection.
                    if (auto m = ice::parse_stun(tx->contents)) {
                        peer.ice.handle_packet(now, ice::StunPacket{tx->proto, tx->source, tx->destination, *m});
                    } else {
                        (void)peer.dtls.handle_receive(now, tx->contents);
                    }
                    moved = true;
                } else if (auto* e = std::get_if<Event>(&*out)) {
                    if (const auto* d = std::get_if<event::ChannelData>(e); d && d->id == input) got = true;
                } else {
                    // Kept for the timer check at the top of the next call; the Timeout also ends
                    // this drain.
                    t.side.timeout = std::get<Timeout>(*out).at;
                    break;
                }
            }
        }
    };
    std::size_t undelivered = 0;
    for (auto _ : state) {
        t.net.advance(1ms);
        const Instant now = t.now();
        // Emptied so that a non-empty list below can only mean this iteration's message has
        // arrived.
        at_peer->received.clear();
        (void)peer.send(now, "input", std::string_view(reinterpret_cast<const char*>(kMessage.data()), kMessage.size()));
        (void)rtc.write_channel(stream, kMessage);
        bool got = false;
        // Stops as soon as both messages are in. The limit of 20 keeps a lost message from hanging
        // the run, as time stands still during the rounds.
        for (int round = 0; round < 20 && (!got || at_peer->received.empty()); ++round) exchange(now, got);
        if (!got || at_peer->received.empty()) ++undelivered;
    }
    state.counters["undelivered"] = static_cast<double>(undelivered);
}
BENCHMARK(BM_MessageEachWay_Rtc);

// One bare end: a DTLS connection with an association over it.
struct BareEnd {
    BareEnd(std::uint64_t seed, const halvern::base::Clock& clock, int cert)
        : random(seed),
          provider(random, clock),
          dtls(provider.new_dtls(shared_cert(cert), clock.now()).value()),
          endpoint(sctp::Endpoint::make(BrowserPeer::sctp_config(), random).value()) {}

    // Takes one datagram from the other end: DTLS decrypts it, and each piece of application data
    // is routed by the SCTP endpoint. The accepting end gets its association here, from the first
    // packet that starts one; later packets go to that association.
    void take(Instant now, std::span<const std::uint8_t> datagram) {
        (void)dtls.handle_receive(now, datagram);
        while (auto e = dtls.poll_event()) {
            auto* data = std::get_if<dtls::event::ApplicationData>(&*e);
            if (!data) continue;
            auto routed = endpoint.handle_datagram(now, kOther, data->bytes);
            if (!routed) continue;
            if (auto* n = std::get_if<sctp::Endpoint::NewAssociation>(&*routed)) {
                association = std::move(n->association);
                handle = n->handle;
            } else if (auto* p = std::get_if<sctp::Endpoint::ForAssociation>(&*routed); p && association) {
                association->handle_packet(now, std::move(p->packet));
            }
        }
    }
    // What the association and endpoint have to send, into DTLS.
    void flush(Instant now) {
        // Reused for every datagram, and so written into DTLS before the next poll overwrites it.
        std::array<std::uint8_t, 1500> buffer{};
        while (auto t = endpoint.poll_transmit(now, buffer)) (void)dtls.write(std::span(buffer).first(t->size));
        // Until there is an association, only the endpoint itself can have something to send.
        if (!association) return;
        while (auto e = association->poll_event()) {
            if (std::holds_alternative<sctp::event::StreamReadable>(*e)) {
                // One readable event may stand for several messages, so stream 0 is read until it
                // is empty.
                while (auto m = association->read(0)) {
                    if (!*m) break;
                    ++received;
                }
            }
        }
        while (auto e = association->poll_endpoint_event()) endpoint.handle_event(handle, *e);
        while (auto n = association->poll_transmit(now, buffer)) (void)dtls.write(std::span(buffer).first(*n));
    }
    void timers(Instant now) {
        (void)dtls.handle_timeout(now);
        if (association) {
            if (auto t = association->poll_timeout(); t && *t <= now) association->handle_timeout(now);
        }
    }

    static constexpr sctp::RemoteAddress kOther{3};
    // The order of these members matters: the provider is built from `random`, the DTLS connection
    // from the provider, and the endpoint from `random` again.
    halvern::base::SeededRandom random;
    dtls::CryptoProvider provider;
    dtls::DtlsConnection dtls;
    sctp::Endpoint endpoint;
    std::unique_ptr<sctp::Association> association;
    sctp::AssociationHandle handle = 0;
    // Grows for the life of the end and is never reset; callers compare it with an earlier value.
    std::size_t received = 0;
};

void exchange(BareEnd& a, BareEnd& b, Instant now) {
    a.timers(now);
    b.timers(now);
    std::array<std::uint8_t, 2000> buffer{};
    // Each pass first flushes both ends into DTLS, then carries the encrypted datagrams across.
    // Answers queued by `take` leave with the next pass's flush, hence the repeat until nothing
    // moves.
    for (bool moved = true; moved;) {
        moved = false;
        a.flush(now);
        b.flush(now);
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            while (auto d = from->dtls.poll_transmit(now, buffer)) {
                if (!*d) break;
                to->take(now, **d);
                moved = true;
            }
        }
    }
}

void BM_MessageEachWay_Bare(benchmark::State& state) {
    halvern::base::ManualClock clock;
    BareEnd client(5, clock, 1);
    BareEnd server(6, clock, 0);
    (void)client.dtls.start(dtls::DtlsRole::Client, clock.now());
    (void)server.dtls.start(dtls::DtlsRole::Server, clock.now());
    (void)client.dtls.handle_receive(clock.now(), {});
    // The DTLS handshake must finish before SCTP connects over it; the bound ends the wait if it
    // does not.
    for (int i = 0; i < 50 && !(client.dtls.is_connected() && server.dtls.is_connected()); ++i) {
        exchange(client, server, clock.now());
    }
    auto made = client.endpoint.connect(BrowserPeer::sctp_config(), BareEnd::kOther, clock.now());
    if (!made) {
        state.SkipWithError("no association");
        return;
    }
    client.association = std::move(made->association);
    client.handle = made->handle;
    // The server's association does not exist until the client's first packet arrives, so it is
    // tested before use. The clock moves 1 ms a round to let timers fall due.
    for (int i = 0; i < 50 && !(server.association && server.association->is_established() &&
                                client.association->is_established());
         ++i) {
        clock.advance(1ms);
        exchange(client, server, clock.now());
    }
    (void)client.association->open_stream(0);
    (void)client.association->write(clock.now(), 0, sctp::kPpidString, kMessage);
    // Carries a first message on stream 0 before timing starts; the server later writes on that
    // stream without opening it itself.
    exchange(client, server, clock.now());
    if (!server.association) {
        state.SkipWithError("no association");
        return;
    }
    std::size_t undelivered = 0;
    for (auto _ : state) {
        clock.advance(1ms);
        const Instant now = clock.now();
        // With the one setup message delivered, the first iteration starts from 0 at the client
        // and 1 at the server, and is done when they read 1 and 2.
        const auto c0 = client.received, s0 = server.received;
        (void)client.association->write(now, 0, sctp::kPpidString, kMessage);
        (void)server.association->write(now, 0, sctp::kPpidString, kMessage);
        for (int round = 0; round < 20 && (client.received == c0 || server.received == s0); ++round) {
            exchange(client, server, now);
        }
        if (client.received == c0 || server.received == s0) ++undelivered;
    }
    state.counters["undelivered"] = static_cast<double>(undelivered);
}
BENCHMARK(BM_MessageEachWay_Bare);

}  // namespace

BENCHMARK_MAIN();
