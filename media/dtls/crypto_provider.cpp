#include "media/dtls/crypto_provider.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <mutex>

#include "base/log/log.hpp"
#include "media/dtls/detail/datagram_bio.hpp"
#include "media/dtls/detail/openssl_time.hpp"
#include "media/dtls/detail/provider_state.hpp"

namespace pelago::dtls {

CryptoProvider::CryptoProvider(halvern::base::RandomSource& random, const halvern::base::Clock& clock)
    : random_(random), clock_(clock) {
    auto state = std::make_shared<State>();
    state->bio_method = detail::make_datagram_bio_method();
    state_ = std::move(state);
    if (!detail::openssl_time_follows_caller()) {
        HLOG_WARN("pelago::dtls", "OpenSSL reads the system clock: DTLS retransmissions follow it");
    }
}

CryptoProvider::~CryptoProvider() = default;

std::expected<DtlsCert, CryptoError> CryptoProvider::generate_certificate() const {
    return DtlsCert::generate(random_, clock_.wall_unix_ms());
}

Fingerprint CryptoProvider::sha256_fingerprint(std::span<const std::uint8_t> der) const {
    return dtls::sha256_fingerprint(der);
}

void prepare_process_crypto() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The store keeps what a fetch built; the handles go at once.
        for (const char* name : {"SHA1", "MD5", "SHA256"}) EVP_MD_free(EVP_MD_fetch(nullptr, name, nullptr));
        for (const char* name : {"AES-128-CTR", "AES-128-GCM", "AES-256-GCM", "AES-128-ECB", "AES-256-ECB"}) {
            EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, name, nullptr));
        }
        EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        // A DTLS context fetches every suite's cipher, digest and key
        // exchange, and the signature and key kinds of the certificates.
        SSL_CTX_free(SSL_CTX_new(DTLS_method()));
    });
}

}  // namespace pelago::dtls
