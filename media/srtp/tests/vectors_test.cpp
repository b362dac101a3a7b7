// Published vectors: RFC 3711 appendix B (key derivation, AES-CM key stream)
// and the IV and GCM example of RFC 7714 section 16; and the AES-CM key
// stream beside OpenSSL's counter mode.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "media/srtp/detail/evp.hpp"
#include "media/srtp/iv.hpp"
#include "media/srtp/key_derivation.hpp"
#include "media/srtp/srtp_key.hpp"
#include "media/srtp/tests/test_support.hpp"

namespace pelago::srtp {
namespace {

using testing::from_hex;

// The size of out decides how much is derived. The rows ask for 16, 14 and 94 bytes, so the last
// one needs several cipher blocks and also checks that the block counter advances.
TEST(KeyDerivation, Rfc3711AppendixB3) {
    const auto master_key = from_hex("E1D1A04BBDFB00F95C07463AF37BB78B");
    const auto master_salt = from_hex("0EC675AD498AFEEBB6960B3AABE6");
    struct Row {
        KeyLabel label;
        std::string expected;
    };
    const Row rows[] = {
        {KeyLabel::RtpEncryption, "C61E7A93744F39EE10734AFE3FF7A087"},
        {KeyLabel::RtpSalt, "30CBBC08863D8C85D49DB34A9AE1"},
        {KeyLabel::RtpAuthentication,
         "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA48F0A0ACF3C34E2359E6CDBCE"
         "E049646C43D9327AD175578EF72270986371C10C9A369AC2F94A8C5FBCDDDC25"
         "6D6E919A48B610EF17C2041E474035766B68642C59BBFC2F34DB60DBDFB2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.label));
        const auto expected = from_hex(row.expected);
        std::vector<std::uint8_t> out(expected.size());
        derive_session_key(master_key, master_salt, row.label, out);
        EXPECT_EQ(out, expected);
    }
}

TEST(KeyStream, Rfc3711AppendixB2) {
    // 65282 blocks of key stream from IV = salt << 16 (SSRC 0, index 0).
    const auto key = from_hex("2B7E151628AED2A6ABF7158809CF4F3C");
    const auto salt = from_hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
    // The salt fills the first 14 bytes and the last two stay zero, which is where the block
    // counter runs.
    const auto iv = srtp_iv(std::span<const std::uint8_t, 14>(salt.data(), 14), 0, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(iv.begin(), iv.end()), from_hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000"));

    const std::vector<std::uint8_t> unused_auth(20, 0);
    detail::AesCtrHmacSha1 cm(key, unused_auth);
    // Encrypting zeros yields the key stream itself. 65282 is 0xFF02, so the last block is 0xFF01,
    // the highest one compared below.
    std::vector<std::uint8_t> stream(65282 * 16, 0);
    ASSERT_TRUE(cm.apply(iv, stream));
    // Block n covers bytes 16n to 16n + 15, so block 1 is bytes 16 to 31.
    auto block = [&](std::size_t n) {
        return std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(16 * n),
                                         stream.begin() + static_cast<std::ptrdiff_t>(16 * n + 16));
    };
    EXPECT_EQ(block(0), from_hex("E03EAD0935C95E80E166B16DD92B4EB4"));
    EXPECT_EQ(block(1), from_hex("D23513162B02D0F72A43A2FE4A5F97AB"));
    EXPECT_EQ(block(2), from_hex("41E95B3BB0A2E8DD477901E4FCA894C0"));
    // From block 0xFEFF to 0xFF00 the low counter byte overflows into the next one, so these
    // blocks catch a lost carry.
    EXPECT_EQ(block(0xFEFF), from_hex("EC8CDF7398607CB0F2D21675EA9EA1E4"));
    EXPECT_EQ(block(0xFF00), from_hex("362B7C3C6773516318A077D7FC5073AE"));
    EXPECT_EQ(block(0xFF01), from_hex("6A2CC3787889374FBEB4C81B17BA6C44"));
}

// The key stream against OpenSSL's own counter mode, where the count
// carries from the low 64 bits into the high ones and wraps at 2^128, and
// for lengths around a block and around the cipher's chunk of 2048 bytes.
TEST(KeyStream, MatchesCounterModeAcrossCarriesAndLengths) {
    const auto key = from_hex("2B7E151628AED2A6ABF7158809CF4F3C");
    const std::vector<std::uint8_t> unused_auth(20, 0);
    // The second IV carries into the high half at block 16, which is byte 256, and the third wraps
    // to zero at block 2, byte 32. Only the lengths from 1100 up reach either point.
    const char* ivs[] = {"F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000", "0000000000000000FFFFFFFFFFFFFFF0",
                         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"};
    // Length 0 is included: apply must succeed and leave the empty buffer alone.
    const std::size_t lengths[] = {0, 1, 15, 16, 17, 1100, 2047, 2048, 2049, 5000};
    for (const char* iv_hex : ivs) {
        const auto iv_bytes = from_hex(iv_hex);
        std::array<std::uint8_t, 16> iv{};
        std::copy(iv_bytes.begin(), iv_bytes.end(), iv.begin());
        for (std::size_t n : lengths) {
            SCOPED_TRACE(std::string(iv_hex) + " " + std::to_string(n));
            std::vector<std::uint8_t> data(n);
            // Data other than zeros also checks that the key stream is combined with the input and
            // does not just replace it.
            for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
            std::vector<std::uint8_t> expected(n);
            EVP_CIPHER_CTX* ctr = EVP_CIPHER_CTX_new();
            int out = 0;
            ASSERT_EQ(EVP_EncryptInit_ex(ctr, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()), 1);
            // Counter mode needs no padding, so this one call yields all n bytes and no final call
            // follows. It has to run before apply, which overwrites data in place.
            ASSERT_EQ(EVP_EncryptUpdate(ctr, expected.data(), &out, data.data(), static_cast<int>(n)), 1);
            EVP_CIPHER_CTX_free(ctr);
            // A new cipher for each length, so no state from an earlier run can affect the result.
            detail::AesCtrHmacSha1 cm(key, unused_auth);
            ASSERT_TRUE(cm.apply(iv, data));
            EXPECT_EQ(data, expected);
        }
    }
}

// A zero salt leaves the fields bare under the XOR: the SSRC in bytes 4 to 7, the 48-bit packet
// index in bytes 8 to 13, and two zero bytes for the block counter.
TEST(Iv, CounterModeLayout) {
    const std::vector<std::uint8_t> salt(14, 0);
    const auto iv = srtp_iv(std::span<const std::uint8_t, 14>(salt.data(), 14), 0xAABBCCDD, 0x0000'1234'5678'9ABC);
    EXPECT_EQ(std::vector<std::uint8_t>(iv.begin(), iv.end()), from_hex("00000000AABBCCDD123456789ABC0000"));
}

// The IV is the salt XORed with two zero bytes, the SSRC, the rollover counter and the sequence
// number. Byte 2 is 0x69 ^ 0x55 = 0x3c, and the last byte is 0x6f ^ 0x7b = 0x14. The rollover
// counter is 0 here, so bytes 6 to 9 equal the salt.
TEST(Iv, Rfc7714Example) {
    const auto salt = from_hex("517569642070726f2071756f");  // "Quid pro quo"
    const auto iv = srtp_iv_aead(std::span<const std::uint8_t, 12>(salt.data(), 12), 0x5501a0b2, 0, 0xf17b);
    EXPECT_EQ(std::vector<std::uint8_t>(iv.begin(), iv.end()), from_hex("51753c6580c2726f20718414"));

    // The SRTCP layout: 00 00 | SSRC | 00 00 | index.
    const std::vector<std::uint8_t> zero(12, 0);
    const std::uint32_t index = 0x1234'5678;
    // SRTCP uses the same function by splitting its index: the high part, 0x1234, takes the place
    // of the rollover counter and the low 16 bits, 0x5678, that of the sequence number.
    const auto rtcp_iv = srtp_iv_aead(std::span<const std::uint8_t, 12>(zero.data(), 12), 0xAABBCCDD, index >> 16,
                                      static_cast<std::uint16_t>(index));
    EXPECT_EQ(std::vector<std::uint8_t>(rtcp_iv.begin(), rtcp_iv.end()), from_hex("0000AABBCCDD000012345678"));
}

TEST(Gcm, Rfc7714Section16_1_1) {
    const auto key = from_hex("000102030405060708090a0b0c0d0e0f");
    const auto iv_bytes = from_hex("51753c6580c2726f20718414");
    std::array<std::uint8_t, 12> iv{};
    std::copy(iv_bytes.begin(), iv_bytes.end(), iv.begin());
    auto packet = from_hex(
        "8040f17b 8041f8d3 5501a0b2 47616c6c 69612065 7374206f 6d6e6973 20646976 69736120 696e2070 61727465 "
        "73207472 6573");
    detail::AesGcm gcm(key);
    std::array<std::uint8_t, 16> tag{};
    // The 12-byte header is authenticated but stays readable, and the 38 bytes after it are
    // encrypted in place. The tag is appended only afterwards, because growing the packet may move
    // the memory that the spans point to.
    ASSERT_TRUE(gcm.seal(iv, std::span(packet.data(), 12), {}, std::span(packet.data() + 12, packet.size() - 12), tag));
    packet.insert(packet.end(), tag.begin(), tag.end());
    EXPECT_EQ(packet, from_hex("8040f17b 8041f8d3 5501a0b2 f24de3a3 fb34de6c acba861c 9d7e4bca be633bd5 0d294e6f "
                               "42a5f47a 51c7d19b 36de3adf 8833899d 7f27beb1 6a9152cf 765ee439 0cce"));
}

// The material is laid out as client key, server key, client salt, server salt. With AeadAes256Gcm
// the server salt therefore starts at 32 + 32 + 12 = 76 and ends at 88. The test material has no
// repeated bytes, so a wrong offset cannot match by chance.
TEST(SrtpKey, SplitsKeyingMaterial) {
    struct Row {
        SrtpProfile profile;
        KeyingHalf half;
        std::size_t key_at, key_len, salt_at, salt_len;
    };
    const Row rows[] = {
        {SrtpProfile::Aes128CmSha1_80, KeyingHalf::Client, 0, 16, 32, 14},
        {SrtpProfile::Aes128CmSha1_80, KeyingHalf::Server, 16, 16, 46, 14},
        {SrtpProfile::AeadAes128Gcm, KeyingHalf::Client, 0, 16, 32, 12},
        {SrtpProfile::AeadAes128Gcm, KeyingHalf::Server, 16, 16, 44, 12},
        {SrtpProfile::AeadAes256Gcm, KeyingHalf::Client, 0, 32, 64, 12},
        {SrtpProfile::AeadAes256Gcm, KeyingHalf::Server, 32, 32, 76, 12},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(srtp_profile_name(row.profile)) + (row.half == KeyingHalf::Client ? " client" : " server"));
        const auto material = testing::material_for(row.profile);
        const SrtpKey key = srtp_key_from_material(row.profile, material, row.half);
        EXPECT_EQ(std::vector<std::uint8_t>(key.key().begin(), key.key().end()),
                  std::vector<std::uint8_t>(material.begin() + static_cast<std::ptrdiff_t>(row.key_at),
                                            material.begin() + static_cast<std::ptrdiff_t>(row.key_at + row.key_len)));
        EXPECT_EQ(std::vector<std::uint8_t>(key.salt().begin(), key.salt().end()),
                  std::vector<std::uint8_t>(material.begin() + static_cast<std::ptrdiff_t>(row.salt_at),
                                            material.begin() + static_cast<std::ptrdiff_t>(row.salt_at + row.salt_len)));
    }
}

// Each length is twice key plus salt: 2 * (16 + 14) = 60, 2 * (16 + 12) = 56 and 2 * (32 + 12) =
// 88.
TEST(SrtpKey, MaterialLengths) {
    EXPECT_EQ(srtp_keying_material_len(SrtpProfile::Aes128CmSha1_80), 60u);
    EXPECT_EQ(srtp_keying_material_len(SrtpProfile::AeadAes128Gcm), 56u);
    EXPECT_EQ(srtp_keying_material_len(SrtpProfile::AeadAes256Gcm), 88u);
    for (auto p : testing::kAllProfiles) EXPECT_EQ(srtp_profile_from_name(srtp_profile_name(p)), p);
    // A name outside the supported profiles gives nullopt.
    EXPECT_EQ(srtp_profile_from_name("SRTP_NULL"), std::nullopt);
}

// One byte short of the 60 that the profile needs. The death test runs the call in a child process
// and matches its stderr against a regular expression, so rewording the message breaks this test.
TEST(SrtpKeyDeathTest, WrongMaterialLengthStops) {
    const std::vector<std::uint8_t> material(59, 1);
    EXPECT_DEATH((void)srtp_key_from_material(SrtpProfile::Aes128CmSha1_80, material, KeyingHalf::Client),
                 "The KeyingMaterial provided to SrtpKey::new must be ML \\* 2 \\+ SL \\* 2 in length");
}

}  // namespace
}  // namespace pelago::srtp
