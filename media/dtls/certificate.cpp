/*
 * Builds the DTLS certificate handle, either from a new P-256 key or from PEM text. Both paths
 * clear OpenSSL's error queue, obtain a certificate with its key, and end in the same completion
 * step, which encodes the DER, hashes it and prepares the SSL context. The results sit in one
 * shared, constant Impl, so copies of the handle use the same objects. OpenSSL failures come back
 * as CryptoError values with text taken from its error queue.
 */
#include "media/dtls/certificate.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
#include <ctime>

#include "media/dtls/detail/certificate_impl.hpp"
#include "media/dtls/detail/openssl_error.hpp"
#include "media/dtls/detail/ssl_context.hpp"

namespace pelago::dtls {

namespace {

using detail::take_openssl_errors;

std::unexpected<CryptoError> cert_error(std::string message) {
    return std::unexpected(
        CryptoError::dtls_impl(DtlsImplError{DtlsImplError::Kind::Certificate, std::move(message)}));
}

// Completes a certificate and key into the shared form: DER, fingerprint
// and the DTLS context.
std::expected<std::shared_ptr<const DtlsCert::Impl>, CryptoError> finish(detail::X509Ptr cert,
                                                                         detail::EvpPkeyPtr key) {
    auto impl = std::make_shared<DtlsCert::Impl>();
    // With a null output i2d_X509 only measures, which gives the size to allocate before the real
    // encoding.
    int len = i2d_X509(cert.get(), nullptr);
    if (len <= 0) return cert_error(take_openssl_errors("encode certificate"));
    impl->der.resize(static_cast<std::size_t>(len));
    // i2d_X509 moves the pointer it is given past the bytes it writes, so it gets a separate
    // variable.
    unsigned char* out = impl->der.data();
    if (i2d_X509(cert.get(), &out) != len) return cert_error(take_openssl_errors("encode certificate"));
    impl->fingerprint = sha256_fingerprint(impl->der);
    // The context is made from borrowed pointers, so this has to come before cert and key are
    // moved into impl.
    auto ctx = detail::make_ssl_ctx(cert.get(), key.get());
    if (!ctx) {
        return std::unexpected(
            CryptoError::dtls_impl(DtlsImplError{DtlsImplError::Kind::Setup, std::move(ctx.error())}));
    }
    impl->ctx = std::move(*ctx);
    impl->cert = std::move(cert);
    impl->key = std::move(key);
    return impl;
}

// The subject name belongs to the certificate and is edited in place. The issuer is set from it
// afterwards, which makes the two equal, as a self-signed certificate needs.
bool set_name(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    static constexpr unsigned char kCommonName[] = "pelago";
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, kCommonName, -1, -1, 0) == 1 &&
           X509_set_issuer_name(cert, name) == 1;
}

}  // namespace

std::expected<DtlsCert, CryptoError> DtlsCert::generate(halvern::base::RandomSource& random,
                                                        std::int64_t wall_unix_ms) {
    ERR_clear_error();
    std::array<std::uint8_t, 16> serial_bytes{};
    if (auto r = random.fill(serial_bytes); !r) return std::unexpected(CryptoError::io(r.error()));
    serial_bytes[0] &= 0x7f;  // a positive number (RFC 5280 section 4.1.2.2)

    detail::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return cert_error(take_openssl_errors("generate P-256 key"));

    detail::X509Ptr cert(X509_new());
    if (!cert) return cert_error(take_openssl_errors("X509_new"));
    // BN_bin2bn reads the first byte as the most significant, which is why the sign bit was
    // cleared in serial_bytes[0]: 0x9c there becomes 0x1c.
    detail::BignumPtr serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
    detail::Asn1IntegerPtr serial_asn1(serial ? BN_to_ASN1_INTEGER(serial.get(), nullptr) : nullptr);
    const std::time_t now = static_cast<std::time_t>(wall_unix_ms / 1000);
    // X509_time_adj_ex wants a pointer to a mutable time as its base. Both ends of the window
    // count from this one: 86,400 seconds back and 2,592,000 ahead.
    std::time_t at = now;
    if (!serial_asn1 || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        X509_set_serialNumber(cert.get(), serial_asn1.get()) != 1 ||
        X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kValidBeforeSeconds, &at) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kValidAfterSeconds, &at) == nullptr ||
        X509_set_pubkey(cert.get(), key.get()) != 1 || !set_name(cert.get())) {
        return cert_error(take_openssl_errors("build certificate"));
    }
    // Signing comes last because the signature covers the serial, names, dates and public key set
    // above. X509_sign answers the signature's size, so zero means failure too.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return cert_error(take_openssl_errors("sign certificate"));
    }
    auto impl = finish(std::move(cert), std::move(key));
    if (!impl) return std::unexpected(std::move(impl.error()));
    return DtlsCert(std::move(*impl));
}

std::expected<DtlsCert, CryptoError> DtlsCert::from_pem(std::string_view cert_pem, std::string_view key_pem) {
    ERR_clear_error();
    // A memory BIO reads the caller's text in place without copying it; both views must stay valid
    // until the two PEM reads are done.
    detail::BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    detail::BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    if (!cert_bio || !key_bio) return cert_error(take_openssl_errors("read PEM"));
    detail::X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return cert_error(take_openssl_errors("read certificate PEM"));
    // No pass phrase: an encrypted key is refused rather than prompted for.
    static constexpr auto no_pass_phrase = [](char*, int, int, void*) { return 0; };
    detail::EvpPkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!key) return cert_error(take_openssl_errors("read private key PEM"));
    // Each half can parse and still belong to a different pair, so the public keys are compared
    // before a context is built from them.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        return cert_error(take_openssl_errors("private key does not belong to the certificate"));
    }
    auto impl = finish(std::move(cert), std::move(key));
    if (!impl) return std::unexpected(std::move(impl.error()));
    return DtlsCert(std::move(*impl));
}

// The span points into the shared Impl and stays valid while some copy of this handle lives; the
// same holds for the fingerprint reference below.
std::span<const std::uint8_t> DtlsCert::der() const { return impl_->der; }

const Fingerprint& DtlsCert::fingerprint() const { return impl_->fingerprint; }

}  // namespace pelago::dtls
