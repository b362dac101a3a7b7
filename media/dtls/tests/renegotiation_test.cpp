// A peer may not renegotiate: a second handshake could bring in another
// certificate after the session held the first to the SDP fingerprint.
#include <gtest/gtest.h>

#include "media/dtls/tests/bare_peer.hpp"
#include "media/dtls/tests/dtls_pair.hpp"
#include "media/dtls/tests/pem_cert.hpp"

namespace pelago::dtls {
namespace {

TEST(DtlsRenegotiation, APeersRenegotiationIsRefused) {
    // A bare OpenSSL server that asks for a new handshake once connected.
    // (Servers refuse a client's renegotiation by default; it is ours as a
    // client that must refuse.)
    testing::PemCert peer_cert = testing::make_pem_cert();
    detail::SslCtxPtr ctx(SSL_CTX_new(DTLS_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx.get(), peer_cert.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), peer_cert.key.get());
    testing::BarePeer server(ctx.get());
    SSL_set_accept_state(server.ssl.get());

    testing::DtlsPair pair;
    testing::Side& ours = pair.client;
    ASSERT_TRUE(ours.conn.start(DtlsRole::Client, pair.now()).has_value());
    ASSERT_TRUE(ours.conn.handle_receive(pair.now(), {}).has_value());
    auto exchange = [&] {
        for (int i = 0; i < 10; ++i) {
            ours.drain();
            for (auto& d : ours.outbox) server.give(d);
            ours.outbox.clear();
            if (SSL_is_init_finished(server.ssl.get())) {
                char buf[256];
                SSL_read(server.ssl.get(), buf, sizeof buf);  // where it reads the new ClientHello
            }
            SSL_do_handshake(server.ssl.get());
            auto out = server.take_output();
            if (!out.empty()) static_cast<void>(ours.conn.handle_receive(pair.now(), out));
        }
    };
    exchange();
    ASSERT_EQ(SSL_is_init_finished(server.ssl.get()), 1);
    ASSERT_EQ(ours.completions, 1);

    ASSERT_EQ(SSL_renegotiate(server.ssl.get()), 1);
    exchange();
    // No second handshake: the server's renegotiation never completes (it
    // gets our no_renegotiation alert and gives up the connection).
    EXPECT_NE(SSL_renegotiate_pending(server.ssl.get()), 0);
    EXPECT_FALSE(ours.conn.is_connected());
    EXPECT_EQ(ours.count("PeerCertificate"), 1u);
    EXPECT_EQ(ours.completions, 1);
}

}  // namespace
}  // namespace pelago::dtls
