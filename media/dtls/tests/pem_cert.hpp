/*
 * Builds a new key and a self-signed certificate in memory and gives them out as OpenSSL objects,
 * PEM text and DER bytes, so that a test can take the form its peer needs. The order matters:
 * names, validity and public key go in before the signature, which covers them, and the encodings
 * are taken from the signed result.
 */
#pragma once
// A P-256 certificate made with OpenSSL directly, outside our code: for
// peers we test against (the openssl command line, a bare OpenSSL
// connection) and for certificates given in PEM.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "media/dtls/detail/openssl_ptr.hpp"

namespace pelago::dtls::testing {

struct PemCert {
    detail::EvpPkeyPtr key;
    detail::X509Ptr cert;
    std::string cert_pem;
    std::string key_pem;
    std::vector<std::uint8_t> der;
};

inline std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The bytes belong to the BIO, hence the copy into a string.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

inline std::string pem_of_key(EVP_PKEY* key) {
    detail::BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and openssl reads it without asking
    // for a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio.get());
}

inline PemCert make_pem_cert(const char* common_name = "peer") {
    PemCert out;
    out.key.reset(EVP_EC_gen("P-256"));
    out.cert.reset(X509_new());
    X509* x = out.cert.get();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 42);
    // Starting an hour back tolerates clocks that differ a little.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, out.key.get());
    X509_sign(x, out.key.get(), EVP_sha256());
    detail::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x);
    out.cert_pem = bio_text(bio.get());
    out.key_pem = pem_of_key(out.key.get());
    // The first call only measures; the second writes and advances p, which is why it gets a
    // pointer of its own.
    out.der.resize(static_cast<std::size_t>(i2d_X509(x, nullptr)));
    unsigned char* p = out.der.data();
    i2d_X509(x, &p);
    return out;
}

}  // namespace pelago::dtls::testing
