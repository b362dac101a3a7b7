#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "base/base64.hpp"
#include "base/log/capture_sink.hpp"
#include "core/orchestrator/agent/handshake/challenge.hpp"

namespace halvern::core::handshake {
namespace {

bool openssl_verifies(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

TEST(Challenge, MessageLayout) {
    ChallengeNonce nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
    const auto message = challenge_message(nonce);
    ASSERT_EQ(message.size(), 62u);
    EXPECT_EQ(std::string(message.begin(), message.begin() + 14), kAgentTag);
    EXPECT_EQ(std::string(message.begin() + 14, message.begin() + 29), kChallengeTag);
    EXPECT_EQ(message[29], 0);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(message[30 + i], nonce[i]);
}

TEST(Challenge, NonceReading) {
    std::vector<std::uint8_t> bytes32(32, 7), bytes31(31, 7), bytes33(33, 7);
    const auto good = base::base64_encode(bytes32);
    auto read = read_challenge_nonce(good);
    ASSERT_TRUE(std::holds_alternative<ChallengeNonce>(read));
    EXPECT_EQ(std::get<ChallengeNonce>(read)[0], 7);

    for (const auto& wrong : {bytes31, bytes33, std::vector<std::uint8_t>{}}) {
        log::ScopedCapture capture;
        auto r = read_challenge_nonce(base::base64_encode(wrong));
        ASSERT_TRUE(std::holds_alternative<NonceWrongLength>(r));
        EXPECT_EQ(std::get<NonceWrongLength>(r).bytes, wrong.size());
        EXPECT_EQ(std::get<NonceWrongLength>(r).error.display(),
                  "the backend's challenge nonce is " + std::to_string(wrong.size()) +
                      " bytes, not 32: refused unsigned");
        EXPECT_EQ(capture->count("signaling: the challenge nonce is not 32 bytes; nothing signed, the connection is closed"),
                  1u);
    }
    // Not canonical: missing padding, trailing bits, white space, the URL alphabet.
    std::string trailing = good;
    trailing[trailing.size() - 2] = 'B';
    std::string url = base::base64_encode(std::vector<std::uint8_t>(32, 0xfb));
    std::replace(url.begin(), url.end(), '+', '-');
    for (const std::string& bad : {good.substr(0, good.size() - 1), trailing, " " + good, url}) {
        SCOPED_TRACE(bad);
        auto r = read_challenge_nonce(bad);
        ASSERT_TRUE(std::holds_alternative<NonceUndecodable>(r));
        EXPECT_EQ(std::get<NonceUndecodable>(r).error.chain().front(), "decode challenge nonce");
    }
}

TEST(Challenge, SignatureVerifiesOverTheMessage) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 1;
    auto identity = identity::DeviceIdentity::from_seed(seed);
    ASSERT_TRUE(identity);
    ChallengeNonce nonce{};
    nonce[31] = 9;
    auto signature = sign_challenge(*identity, nonce);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 88u);
    auto raw = base::base64_decode(*signature);
    ASSERT_TRUE(raw);
    const auto message = challenge_message(nonce);
    EXPECT_TRUE(openssl_verifies(identity->public_key(), message, *raw));
    // The nonce alone, without the prefix, does not verify.
    EXPECT_FALSE(openssl_verifies(identity->public_key(), nonce, *raw));
}

}  // namespace
}  // namespace halvern::core::handshake
