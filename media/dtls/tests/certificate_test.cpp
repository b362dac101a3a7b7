// The per-session certificate and its fingerprint, checked with OpenSSL
// itself.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <regex>

#include "base/time.hpp"
#include "media/dtls/crypto_provider.hpp"
#include "media/dtls/detail/openssl_ptr.hpp"
#include "media/dtls/tests/pem_cert.hpp"

namespace pelago::dtls {
namespace {

using detail::X509Ptr;

// d2i_X509 advances the pointer it is given, hence the local copy. It returns null for bytes it
// cannot parse, so the result can be an empty pointer.
X509Ptr parse(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// timegm reads the broken-down time as UTC, so the result doesn't depend on the machine's time
// zone. EXPECT is used because ASSERT returns without a value and can't stand in a function that
// returns one.
std::int64_t unix_seconds(const ASN1_TIME* t) {
    struct tm tm {};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    return static_cast<std::int64_t>(timegm(&tm));
}

TEST(DtlsCert, SelfSignedP256WithASkewTolerantValidityWindow) {
    // The clock is set in milliseconds; `now` below is the same instant in seconds, so the
    // validity bounds can be checked exactly.
    halvern::base::ManualClock clock(1'700'000'000'000);
    halvern::base::SeededRandom random(1);
    CryptoProvider provider(random, clock);
    auto cert = provider.generate_certificate();
    ASSERT_TRUE(cert.has_value()) << cert.error().debug();

    X509Ptr x = parse(cert->der());
    ASSERT_TRUE(x);
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    char group[64] = {};
    ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    // Verifying with the certificate's own public key shows that the matching private key signed
    // it. The equal subject and issuer names below are the other half of being self-signed.
    EXPECT_EQ(X509_verify(x.get(), key), 1);  // self-signed
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);

    const std::int64_t now = 1'700'000'000;
    EXPECT_EQ(unix_seconds(X509_get0_notBefore(x.get())), now - DtlsCert::kValidBeforeSeconds);
    EXPECT_EQ(unix_seconds(X509_get0_notAfter(x.get())), now + DtlsCert::kValidAfterSeconds);
}

TEST(DtlsCert, EachCertificateHasItsOwnKeyAndRandomSerial) {
    CryptoProvider provider(halvern::base::system_random(), halvern::base::system_clock());
    auto a = provider.generate_certificate();
    auto b = provider.generate_certificate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->fingerprint(), b->fingerprint());
    X509Ptr xa = parse(a->der());
    X509Ptr xb = parse(b->der());
    // sa points into xa and stays valid only while xa lives.
    const ASN1_INTEGER* sa = X509_get0_serialNumber(xa.get());
    EXPECT_NE(ASN1_INTEGER_cmp(sa, X509_get0_serialNumber(xb.get())), 0);
    EXPECT_GE(ASN1_STRING_length(sa), 8);
    // OpenSSL keeps the sign in the type: a negative serial would be V_ASN1_NEG_INTEGER.
    EXPECT_EQ(ASN1_STRING_type(sa), V_ASN1_INTEGER);  // positive

    // A broken random source fails the making, with its reason.
    halvern::base::FailingRandom broken("no entropy");
    CryptoProvider failing(broken, halvern::base::system_clock());
    auto c = failing.generate_certificate();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), CryptoError::Kind::Io);
    EXPECT_EQ(c.error().text(), "no entropy");
}

TEST(DtlsCert, FingerprintIsSha256OfTheDerInSdpForm) {
    CryptoProvider provider(halvern::base::system_random(), halvern::base::system_clock());
    auto cert = provider.generate_certificate().value();
    // The digest is computed here directly with OpenSSL, so the fingerprint is checked against an
    // independent result and not against the code under test.
    unsigned char digest[32];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(cert.der().data(), cert.der().size(), digest, &len, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(cert.fingerprint().hash_func, "sha-256");
    EXPECT_EQ(cert.fingerprint().bytes, std::vector<std::uint8_t>(digest, digest + 32));
    EXPECT_EQ(provider.sha256_fingerprint(cert.der()), cert.fingerprint());
    const std::string sdp = cert.fingerprint().to_sdp();
    // 31 pairs with a colon and a last one without make the 32 bytes of the digest.
    EXPECT_TRUE(std::regex_match(sdp, std::regex("sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << sdp;
    // 0x0a checks that the leading zero is kept, 0xff that both digits are upper case.
    EXPECT_EQ((Fingerprint{"sha-256", {0x0a, 0xff, 0x10}}.to_sdp()), "sha-256 0A:FF:10");
}

TEST(DtlsCert, GivenInPem) {
    // A certificate made elsewhere (here: by hand with OpenSSL).
    testing::PemCert made = testing::make_pem_cert();
    // A valid key on the same kind of curve that doesn't belong to the certificate, so the first
    // bad row below can fail only on the mismatch.
    detail::EvpPkeyPtr other_key(EVP_EC_gen("P-256"));
    const std::string& cert_pem = made.cert_pem;
    X509* x = made.cert.get();

    auto cert = DtlsCert::from_pem(cert_pem, made.key_pem);
    ASSERT_TRUE(cert.has_value()) << cert.error().debug();
    X509Ptr back = parse(cert->der());
    // Compares the parsed result with the original certificate, which shows that the trip through
    // PEM and DER kept it intact.
    EXPECT_EQ(X509_cmp(back.get(), x), 0);

    struct Row {
        const char* name;
        std::string cert, key;
    };
    // Each row spoils one input and leaves the other good, so a failure can be put down to that
    // input.
    const Row bad[] = {
        {"key of another certificate", cert_pem, testing::pem_of_key(other_key.get())},
        {"not PEM", "hello", made.key_pem},
        {"no key", cert_pem, ""},
    };
    for (const Row& row : bad) {
        SCOPED_TRACE(row.name);
        auto r = DtlsCert::from_pem(row.cert, row.key);
        ASSERT_FALSE(r.has_value());
        // The pointer is null unless the error wraps a DtlsImplError, so this must stop the test
        // before the next line dereferences it.
        ASSERT_NE(r.error().dtls_impl_error(), nullptr);
        EXPECT_EQ(r.error().dtls_impl_error()->kind, DtlsImplError::Kind::Certificate);
    }
}

}  // namespace
}  // namespace pelago::dtls
