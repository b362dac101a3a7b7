/*
 * Makes a throwaway CA and a server certificate under it, and returns both with the server's
 * private key as PEM text. make_cert fills in an unsigned certificate, add_extension adds to it,
 * and signing comes last because the signature covers everything before it. The key pairs are new
 * on each call, while the CA's name and the serial numbers repeat.
 */
#include "tools/devbackend/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace halvern::devbackend {

namespace {

// One deleter for the four OpenSSL types: overload resolution picks the matching free function, so
// every exit, a throw from check included, releases them.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies what some values are computed from: "hash" uses the subject's public
    // key, and "keyid" copies the issuer's key identifier. The key must therefore be set before
    // such an extension is added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext still owns the original and frees it.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
    Cert cert(X509_new());
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until a day from now, which leaves room for a peer whose clock runs
    // up to an hour behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
    // With no issuer the certificate names itself as issuer, which makes it a root. Only the name
    // is set here; the caller must sign with the matching key.
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    return cert;
}

std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The memory belongs to the BIO, so the text is copied out before the BIO is freed on return.
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the private key is written unencrypted.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& names, const std::string& common_name) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key leaf_key(EVP_EC_gen("P-256"));
    check(ca_key && leaf_key, "keys");

    Cert ca = make_cert(ca_key.get(), "Halvern Test CA", nullptr, 1);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaf's authority key identifier is copied from this one, so the CA needs it before the
    // leaf is extended.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's length, not 1, hence the comparison with zero.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

    Cert leaf = make_cert(leaf_key.get(), common_name, ca.get(), 2);
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
    if (!san.empty()) add_extension(leaf.get(), ca.get(), NID_subject_alt_name, san);
    add_extension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
    // Signed with the CA's key, while the certificate carries the leaf's public key.
    check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "sign leaf");

    return TestPki{pem_of(ca.get()), pem_of(leaf.get()), pem_of(leaf_key.get())};
}

}  // namespace halvern::devbackend
