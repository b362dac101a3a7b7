#include "media/dtls/crypto_provider.hpp"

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

}  // namespace pelago::dtls
