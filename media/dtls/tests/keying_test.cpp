// The pieces around the handshake: the fingerprint check, the keying
// material split, the role from a=setup, profile names.
#include <gtest/gtest.h>

#include <numeric>

#include "media/dtls/fingerprint.hpp"
#include "media/dtls/keying_material.hpp"
#include "media/dtls/role.hpp"
#include "media/dtls/tests/dtls_pair.hpp"

namespace pelago::dtls {
namespace {

using testing::vec;

// Starts from the one fingerprint that must match, then varies it one way at a time; every row
// must be refused.
TEST(FingerprintCheck, OnlyAnExactSha256Matches) {
    const auto& cert = testing::shared_cert(0);
    const Fingerprint right = cert.fingerprint();
    EXPECT_TRUE(fingerprint_matches(right, cert.der()));

    struct Row {
        const char* name;
        Fingerprint expected;
    };
    // The hash name is compared with its case, and the length counts as well: 31 right bytes, or
    // all 32 and one more, are refused although the shared part agrees. The empty row covers a
    // fingerprint that was not filled in.
    std::vector<Row> rows = {
        {"capital hash name", {"SHA-256", right.bytes}},
        {"sha-1 with 20 bytes", {"sha-1", std::vector<std::uint8_t>(right.bytes.begin(), right.bytes.begin() + 20)}},
        {"31 bytes", {"sha-256", std::vector<std::uint8_t>(right.bytes.begin(), right.bytes.end() - 1)}},
        {"33 bytes", {"sha-256", [&] { auto b = right.bytes; b.push_back(0); return b; }()}},
        {"empty", {"", {}}},
        {"another certificate", testing::shared_cert(1).fingerprint()},
    };
    // One flipped bit anywhere is enough to refuse.
    for (std::size_t i = 0; i < right.bytes.size(); i += 7) {
        // With 32 bytes, i takes 0, 7, 14, 21 and 28. Each row flips the top bit of one byte in a
        // fresh copy, so the changes do not add up.
        Fingerprint f = right;
        f.bytes[i] ^= 0x80;
        rows.push_back({"flipped byte", f});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(fingerprint_matches(row.expected, cert.der()));
    }
}

// Each byte holds its own index, so a part taken from the wrong place shows at once. For
// AeadAes128Gcm (key 16, salt 12) the client key is 0 to 15, the server key 16 to 31, the client
// salt 32 to 43 and the server salt 44 to 55.
TEST(KeyingMaterial, SplitByRoleAsRfc5764Lays) {
    for (SrtpProfile p : kSrtpProfilesByPreference) {
        SCOPED_TRACE(srtp_profile_name(p));
        const std::size_t k = master_key_len(p);
        const std::size_t s = master_salt_len(p);
        std::vector<std::uint8_t> bytes(keying_material_len(p));
        std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
        auto m = KeyingMaterial::make(p, bytes);
        ASSERT_TRUE(m.has_value());
        const auto* b = bytes.data();
        // client key, server key, client salt, server salt.
        EXPECT_EQ(vec(m->client_write().key), std::vector<std::uint8_t>(b, b + k));
        EXPECT_EQ(vec(m->server_write().key), std::vector<std::uint8_t>(b + k, b + 2 * k));
        EXPECT_EQ(vec(m->client_write().salt), std::vector<std::uint8_t>(b + 2 * k, b + 2 * k + s));
        EXPECT_EQ(vec(m->server_write().salt), std::vector<std::uint8_t>(b + 2 * k + s, b + 2 * k + 2 * s));

        // A copy carries the same bytes.
        KeyingMaterial copy = *m;
        EXPECT_EQ(vec(copy.bytes()), bytes);

        // One byte too many must be refused, and the error carries the length that was given, 57
        // for AeadAes128Gcm.
        bytes.push_back(0);
        EXPECT_EQ(KeyingMaterial::make(p, bytes).error(), bytes.size());
    }
    // Twice key plus salt: 2 * (16 + 12), 2 * (32 + 12) and 2 * (16 + 14).
    EXPECT_EQ(keying_material_len(SrtpProfile::AeadAes128Gcm), 56u);
    EXPECT_EQ(keying_material_len(SrtpProfile::AeadAes256Gcm), 88u);
    EXPECT_EQ(keying_material_len(SrtpProfile::Aes128CmSha1_80), 60u);
}

TEST(SrtpProfile, NamesAndIanaIds) {
    struct Row {
        SrtpProfile profile;
        std::uint16_t id;
        std::string_view name;
    };
    const Row rows[] = {
        {SrtpProfile::Aes128CmSha1_80, 0x0001, "SRTP_AES128_CM_SHA1_80"},
        {SrtpProfile::AeadAes128Gcm, 0x0007, "SRTP_AEAD_AES_128_GCM"},
        {SrtpProfile::AeadAes256Gcm, 0x0008, "SRTP_AEAD_AES_256_GCM"},
    };
    // The id is checked in both directions, so the two mappings cannot drift apart.
    for (const Row& row : rows) {
        EXPECT_EQ(iana_id(row.profile), row.id);
        EXPECT_EQ(srtp_profile_name(row.profile), row.name);
        EXPECT_EQ(srtp_profile_from_id(row.id), row.profile);
    }
    EXPECT_EQ(srtp_profile_from_id(0x0002), std::nullopt);  // SHA1_32: not ours
}

// Only the exact lower-case "passive" makes us the client, since such a peer waits for us to
// begin. An absent or unrecognised value falls to the server role.
TEST(DtlsRole, ActiveOnlyAgainstARemotePassive) {
    EXPECT_EQ(local_role_for_remote_setup("passive"), DtlsRole::Client);
    EXPECT_EQ(local_role_for_remote_setup("actpass"), DtlsRole::Server);
    EXPECT_EQ(local_role_for_remote_setup("active"), DtlsRole::Server);
    EXPECT_EQ(local_role_for_remote_setup(std::nullopt), DtlsRole::Server);
    EXPECT_EQ(local_role_for_remote_setup("PASSIVE"), DtlsRole::Server);
    // No role yet means we still offer both and leave the choice to the other side.
    EXPECT_EQ(setup_attribute(std::nullopt), "actpass");
    EXPECT_EQ(setup_attribute(DtlsRole::Client), "active");
    EXPECT_EQ(setup_attribute(DtlsRole::Server), "passive");
}

}  // namespace
}  // namespace pelago::dtls
