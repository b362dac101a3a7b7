// DTLS: a full handshake between two of our connections in memory, next to
// a bare OpenSSL memory-BIO handshake with the same certificates and the
// same settings; and the encryption of 1,200-byte application data records,
// ours next to bare OpenSSL. The ratios ours / bare are what to watch; on a
// shared machine compare the "min" of interleaved repetitions:
//   halvern_bench_dtls --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <vector>

#include "media/dtls/crypto_provider.hpp"
#include "media/dtls/detail/ssl_context.hpp"
#include "media/dtls/tests/bare_peer.hpp"
#include "media/dtls/tests/pem_cert.hpp"

namespace {

using namespace pelago;

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
using namespace pelago::dtls;
using Bytes = std::vector<std::uint8_t>;

struct Certs {
    testing::PemCert a = testing::make_pem_cert("a");
    testing::PemCert b = testing::make_pem_cert("b");
    DtlsCert ours_a = DtlsCert::from_pem(a.cert_pem, a.key_pem).value();
    DtlsCert ours_b = DtlsCert::from_pem(b.cert_pem, b.key_pem).value();
};

Certs& certs() {
    static Certs c;
    return c;
}

// ---- ours ----

struct OurSide {
    explicit OurSide(DtlsConnection c) : conn(std::move(c)) {}
    DtlsConnection conn;
    std::vector<Bytes> outbox;
    bool done = false;
    std::array<std::uint8_t, kDtlsOutputBufferSize> buf{};

    void drain(Instant now) {
        while (auto e = conn.poll_event()) {
            if (std::holds_alternative<event::HandshakeComplete>(*e)) done = true;
            benchmark::DoNotOptimize(*e);
        }
        while (auto d = conn.poll_transmit(now, buf)) {
            if (!*d) break;
            outbox.emplace_back((*d)->begin(), (*d)->end());
        }
    }
};

void deliver(OurSide& from, OurSide& to, Instant now) {
    for (auto& d : from.outbox) static_cast<void>(to.conn.handle_receive(now, d));
    from.outbox.clear();
    to.drain(now);
}

struct OurPair {
    OurSide client;
    OurSide server;
};

OurPair connect_ours(const CryptoProvider& provider, Instant now) {
    OurPair p{OurSide(provider.new_dtls(certs().ours_a, now).value()),
              OurSide(provider.new_dtls(certs().ours_b, now).value())};
    static_cast<void>(p.server.conn.start(DtlsRole::Server, now));
    static_cast<void>(p.client.conn.start(DtlsRole::Client, now));
    static_cast<void>(p.client.conn.handle_receive(now, {}));
    p.client.drain(now);
    while (!(p.client.done && p.server.done)) {
        deliver(p.client, p.server, now);
        deliver(p.server, p.client, now);
    }
    return p;
}

void BM_HandshakeOurs(benchmark::State& state) {
    CryptoProvider provider(halvern::base::system_random(), halvern::base::system_clock());
    const Instant now = Instant{} + std::chrono::hours(24 * 365);
    for (auto _ : state) {
        OurPair p = connect_ours(provider, now);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_HandshakeOurs)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_Encrypt1200Ours(benchmark::State& state) {
    CryptoProvider provider(halvern::base::system_random(), halvern::base::system_clock());
    const Instant now = Instant{} + std::chrono::hours(24 * 365);
    OurPair p = connect_ours(provider, now);
    const Bytes data(1200, 0x5a);
    for (auto _ : state) {
        static_cast<void>(p.client.conn.write(data));
        auto out = p.client.conn.poll_transmit(now, p.client.buf);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1200);
}
BENCHMARK(BM_Encrypt1200Ours)->ComputeStatistics("min", fastest);

// ---- bare OpenSSL: the same context settings, stream memory BIOs ----

struct BareCtx {
    detail::SslCtxPtr a;
    detail::SslCtxPtr b;
};

BareCtx& bare_ctx() {
    static BareCtx c{detail::make_ssl_ctx(certs().a.cert.get(), certs().a.key.get()).value(),
                     detail::make_ssl_ctx(certs().b.cert.get(), certs().b.key.get()).value()};
    return c;
}

using BareSide = testing::BarePeer;

void pass(BareSide& from, BareSide& to) { to.give(from.take_output()); }

// What the handshake yields to the session, as ours reports it.
void take_results(BareSide& s) {
    detail::X509Ptr peer(SSL_get1_peer_certificate(s.ssl.get()));
    unsigned char* der = nullptr;
    int len = i2d_X509(peer.get(), &der);
    OPENSSL_free(der);
    std::array<std::uint8_t, 56> keys{};
    SSL_export_keying_material(s.ssl.get(), keys.data(), keys.size(), "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0);
    benchmark::DoNotOptimize(len);
    benchmark::DoNotOptimize(keys);
}

struct BarePair {
    BareSide client;
    BareSide server;
};

BarePair connect_bare() {
    BarePair p{BareSide(bare_ctx().a.get()), BareSide(bare_ctx().b.get())};
    SSL_set_connect_state(p.client.ssl.get());
    SSL_set_accept_state(p.server.ssl.get());
    bool client_done = false;
    bool server_done = false;
    while (!(client_done && server_done)) {
        if (!client_done && SSL_do_handshake(p.client.ssl.get()) == 1) {
            client_done = true;
            take_results(p.client);
        }
        pass(p.client, p.server);
        if (!server_done && SSL_do_handshake(p.server.ssl.get()) == 1) {
            server_done = true;
            take_results(p.server);
        }
        pass(p.server, p.client);
    }
    return p;
}

void BM_HandshakeBareOpenSsl(benchmark::State& state) {
    bare_ctx();
    for (auto _ : state) {
        BarePair p = connect_bare();
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_HandshakeBareOpenSsl)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_Encrypt1200BareOpenSsl(benchmark::State& state) {
    BarePair p = connect_bare();
    const Bytes data(1200, 0x5a);
    std::array<std::uint8_t, kDtlsOutputBufferSize> buf{};
    for (auto _ : state) {
        SSL_write(p.client.ssl.get(), data.data(), static_cast<int>(data.size()));
        int n = BIO_read(p.client.out, buf.data(), static_cast<int>(buf.size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1200);
}
BENCHMARK(BM_Encrypt1200BareOpenSsl)->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
