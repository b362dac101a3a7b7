#pragma once
// The local DTLS certificate with its private key: a self-signed ECDSA
// P-256 X.509 certificate made for one session, or one the configuration
// gives in PEM. A cheap, shareable handle: copies share one certificate.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "base/random.hpp"
#include "media/dtls/error.hpp"
#include "media/dtls/fingerprint.hpp"

namespace pelago::dtls {

class DtlsCert {
public:
    // How far the validity window reaches around the moment of making: a
    // day back, so that a peer whose clock runs behind still takes it, and
    // thirty days ahead.
    static constexpr std::int64_t kValidBeforeSeconds = 24 * 3600;
    static constexpr std::int64_t kValidAfterSeconds = 30 * 24 * 3600;

    // A fresh key pair and a self-signed certificate: serial from `random`
    // (16 bytes, positive), subject and issuer "CN=pelago", SHA-256
    // signature, valid from `wall_unix_ms` less a day to thirty days after.
    [[nodiscard]] static std::expected<DtlsCert, CryptoError> generate(halvern::base::RandomSource& random,
                                                                       std::int64_t wall_unix_ms);

    // A certificate and its private key in PEM. Fails when either does not
    // parse or the key is not the certificate's.
    [[nodiscard]] static std::expected<DtlsCert, CryptoError> from_pem(std::string_view cert_pem,
                                                                       std::string_view key_pem);

    // The certificate's DER bytes.
    [[nodiscard]] std::span<const std::uint8_t> der() const;
    // "sha-256" over the DER bytes; what the answer's a=fingerprint carries.
    [[nodiscard]] const Fingerprint& fingerprint() const;

    struct Impl;  // the library's own view (OpenSSL objects)
    [[nodiscard]] const Impl& impl() const { return *impl_; }

private:
    explicit DtlsCert(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace pelago::dtls
