#include "media/dtls/detail/ssl_context.hpp"

#include "media/dtls/detail/openssl_error.hpp"

namespace pelago::dtls::detail {

namespace {

// Forward-secret suites only, AEAD first; the CBC ones for older peers.
// Both key types: our certificate is ECDSA, a peer's may be RSA.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

constexpr const char* kGroups = "X25519:P-256:P-384";

// Peers authenticate by the fingerprint in their SDP, which the session
// checks against the certificate we hand out; a chain to a trusted root
// means nothing here (every peer certificate is self-signed).
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

std::expected<SslCtxPtr, std::string> make_ssl_ctx(X509* cert, EVP_PKEY* key) {
    SslCtxPtr ctx(SSL_CTX_new(DTLS_method()));
    if (!ctx) return std::unexpected(take_openssl_errors("SSL_CTX_new"));
    SSL_CTX* c = ctx.get();
    if (SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION) != 1) {
        return std::unexpected(take_openssl_errors("DTLS 1.2 only"));
    }
    if (SSL_CTX_use_certificate(c, cert) != 1) return std::unexpected(take_openssl_errors("use certificate"));
    if (SSL_CTX_use_PrivateKey(c, key) != 1) return std::unexpected(take_openssl_errors("use private key"));
    if (SSL_CTX_check_private_key(c) != 1) return std::unexpected(take_openssl_errors("check private key"));
    if (SSL_CTX_set_cipher_list(c, kCipherList) != 1) return std::unexpected(take_openssl_errors("cipher list"));
    if (SSL_CTX_set1_groups_list(c, kGroups) != 1) return std::unexpected(take_openssl_errors("groups"));
    // Without the peer's certificate there is nothing to hold the SDP
    // fingerprint to: a client that sends none is refused.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
    // A renegotiation could bring in another certificate after the check.
    SSL_CTX_set_options(c, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return ctx;
}

}  // namespace pelago::dtls::detail
