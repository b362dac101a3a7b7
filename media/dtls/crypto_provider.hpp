#pragma once
// The crypto provider of the media stack: DTLS certificates, DTLS
// connections and SHA-256 fingerprints, over OpenSSL. One provider is
// shared (reference-counted) by every session built from one configuration;
// it holds no per-session state and may be used from several threads.

#include <expected>
#include <memory>
#include <span>

#include "base/random.hpp"
#include "base/time.hpp"
#include "media/common/time.hpp"
#include "media/dtls/certificate.hpp"
#include "media/dtls/config.hpp"
#include "media/dtls/connection.hpp"
#include "media/dtls/error.hpp"
#include "media/dtls/fingerprint.hpp"

namespace pelago::dtls {

class CryptoProvider {
public:
    // `random` gives certificate serials, `clock` the wall time of their
    // validity window; both must outlive the provider.
    CryptoProvider(halvern::base::RandomSource& random, const halvern::base::Clock& clock);
    ~CryptoProvider();
    CryptoProvider(const CryptoProvider&) = delete;
    CryptoProvider& operator=(const CryptoProvider&) = delete;

    // A self-signed ECDSA P-256 certificate for one session (see `DtlsCert`).
    [[nodiscard]] std::expected<DtlsCert, CryptoError> generate_certificate() const;

    // A connection for `cert`, not started; `now` is the instant it is made.
    [[nodiscard]] std::expected<DtlsConnection, CryptoError> new_dtls(const DtlsCert& cert, Instant now,
                                                                      const DtlsConfig& config = {}) const;

    // "sha-256" over a certificate's DER bytes.
    [[nodiscard]] Fingerprint sha256_fingerprint(std::span<const std::uint8_t> der) const;

    struct State;

private:
    halvern::base::RandomSource& random_;
    const halvern::base::Clock& clock_;
    std::shared_ptr<const State> state_;
};

// Builds OpenSSL's tables of the algorithms the media stack uses, once for
// the process: STUN's HMAC-SHA1 and MD5, SRTP's AES counter mode, GCM and
// the key derivation's ECB, the DTLS suites and SCTP's HMAC-SHA256. OpenSSL
// builds the table of a whole kind of algorithm at the first fetch of that
// kind, about a millisecond of work; called at start-up, it keeps that off
// the first session's checks and handshake. Safe from any thread, and again.
void prepare_process_crypto();

}  // namespace pelago::dtls
