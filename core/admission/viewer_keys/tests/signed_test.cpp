/*
 * Checks the bytes that viewers sign and the verdict on their signatures. Messages are built from
 * a tag and further pieces by signed_message, signed by a test Signer and judged by
 * verify_signature, which tells a wrong length from a signature that does not verify. Most cases
 * sign once, then change one thing on either side and expect the verdict to turn. The rest covers
 * the exported tag table, the parsing of public keys with its log lines, and the text form of ids.
 */
#include "core/admission/viewer_keys/key/signed.hpp"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json/reader.hpp"
#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/tests/signer.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::viewer_keys {
namespace {

using testing::Signer;

TEST(SignedMessage, PiecesAreLengthPrefixed) {
    Bytes m = signed_message({"T", "", "ab"});
    // Each piece is preceded by its length as four big-endian bytes: "T" gives 0 0 0 1 0x54, the
    // empty piece gives four zeros and stays visible in the message, and "ab" gives 0 0 0 2 0x61
    // 0x62.
    EXPECT_EQ(m, (Bytes{0, 0, 0, 1, 0x54, 0, 0, 0, 0, 0, 0, 0, 2, 0x61, 0x62}));
    EXPECT_EQ(be64(0x0102030405060708ull), (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Unlike signed_message, sha256_of_pieces puts no lengths between the pieces: the expected
    // digest is that of the tag and "session" simply joined.
    std::string joined = "halvern-offer-v1session";
    std::array<std::uint8_t, 32> want{};
    unsigned len = 0;
    ASSERT_EQ(EVP_Digest(joined.data(), joined.size(), want.data(), &len, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(sha256_of_pieces({kOfferTag, "session"}), want);
}

TEST(SignedMessage, TagsAreTheExportedTable) {
    const char* data = std::getenv("HALVERN_TEST_DATA");
    ASSERT_NE(data, nullptr);
    std::ifstream in(std::string(data) + "/../../key/domain_tags.json");
    ASSERT_TRUE(in) << "domain_tags.json";
    std::stringstream text;
    text << in.rdbuf();
    auto doc = base::json::parse(text.str());
    ASSERT_TRUE(doc) << doc.error().display();
    // The loop below looks up the code's tags in the file; the equal sizes also catch an entry
    // that is in the file alone.
    ASSERT_EQ(doc->as_object().size(), kDomainTags.size());
    for (const auto& tag : kDomainTags) {
        const auto* v = doc->find(tag.name);
        ASSERT_NE(v, nullptr) << tag.name;
        EXPECT_EQ(v->as_string(), tag.text) << tag.name;
    }
}

TEST(VerifySignature, OnlyTheSignedBytesUnderTheSignersKeyVerify) {
    Signer viewer;
    Signer other;
    Bytes message = signed_message({kOfferTag, "session-1", "pc-1"});
    auto sig = viewer.sign(message);
    EXPECT_EQ(verify_signature(viewer.key(), message, sig), SignatureCheck::Verified);

    // The verifier is prepared once and shared by every copy of the key.
    ViewerKey copy = viewer.key();
    // Compares the pointers, not the keys: a copy must not prepare a verifier of its own.
    EXPECT_EQ(copy.verifier.get(), viewer.key().verifier.get());
    EXPECT_EQ(verify_signature(copy, message, sig), SignatureCheck::Verified);

    Bytes changed = message;
    changed.back() ^= 1;
    auto flipped = sig;
    // Byte 40 lies in the second half of the signature, which is s; r stays as signed.
    flipped[40] ^= 1;
    std::array<std::uint8_t, 64> zero{};
    EXPECT_EQ(verify_signature(viewer.key(), changed, sig), SignatureCheck::DoesNotVerify);
    EXPECT_EQ(verify_signature(other.key(), message, sig), SignatureCheck::DoesNotVerify);
    EXPECT_EQ(verify_signature(viewer.key(), message, flipped), SignatureCheck::DoesNotVerify);
    EXPECT_EQ(verify_signature(viewer.key(), message, zero), SignatureCheck::DoesNotVerify);
}

// An ECDSA signature has two forms, s and n - s. Browsers' WebCrypto signs
// with either (about half of Chromium's signatures are the high form), so a
// proof check that took the low form only would refuse half of all real
// viewers: both verify, and an s outside [1, n - 1] does not.
TEST(VerifySignature, BothFormsOfSVerifyAndSOutsideTheGroupDoesNot) {
    Signer viewer;
    Bytes message = signed_message({kOfferTag, "session-1"});
    const auto sig = viewer.sign(message);
    BIGNUM* n = nullptr;
    // n is the order of the P-256 group. BN_hex2bn allocates the number because n is null, and
    // returns the count of digits read.
    ASSERT_GT(BN_hex2bn(&n, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"), 0);
    BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
    BIGNUM* other = BN_new();
    ASSERT_EQ(BN_sub(other, n, s), 1);
    // Keeps r and writes another s into bytes 32 to 63, padded on the left to the full width.
    auto with_s = [&](const BIGNUM* value) {
        auto out = sig;
        EXPECT_EQ(BN_bn2binpad(value, out.data() + 32, 32), 32);
        return out;
    };
    const auto mirrored = with_s(other);
    const auto at_n = with_s(n);
    // The number is reused for s = 0, so the mirrored signature has to be taken before this line.
    BN_zero(other);
    const auto zero_s = with_s(other);
    BN_free(n);
    BN_free(s);
    BN_free(other);
    EXPECT_NE(mirrored, sig);
    EXPECT_EQ(verify_signature(viewer.key(), message, sig), SignatureCheck::Verified);
    // Negating s mirrors the point computed in verification, which keeps its x coordinate, and r
    // is compared with x alone.
    EXPECT_EQ(verify_signature(viewer.key(), message, mirrored), SignatureCheck::Verified);
    EXPECT_EQ(verify_signature(viewer.key(), message, at_n), SignatureCheck::DoesNotVerify);
    EXPECT_EQ(verify_signature(viewer.key(), message, zero_s), SignatureCheck::DoesNotVerify);
}

TEST(VerifySignature, OnlySixtyFourBytesAreChecked) {
    Signer viewer;
    Bytes message = signed_message({kOfferTag});
    auto sig = viewer.sign(message);
    log::ScopedCapture capture;
    // 70 to 72 bytes: the DER form a crypto library would give.
    for (std::size_t len : {0u, 63u, 65u, 70u, 71u, 72u}) {
        SCOPED_TRACE(len);
        Bytes s(sig.begin(), sig.end());
        // Shorter lengths cut the good signature, longer ones pad it with 0x30. From 65 bytes on
        // the first 64 are still a valid signature, so a check that read just those would wrongly
        // accept it.
        s.resize(len, 0x30);
        EXPECT_EQ(verify_signature(viewer.key(), message, s), SignatureCheck::WrongLength);
    }
    auto lines = capture->find("halvern_core::viewer_keys::key", "viewer key: signature refused (wrong length)");
    // One line for each of the six lengths, in order, so index 1 is the one of 63 bytes.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1].field_text("len"), "63");
    EXPECT_EQ(lines[1].field_text("kid"), viewer.id().substr(0, 8));
}

TEST(VerifySignature, AnOfferSignatureCoversEachOfItsFields) {
    Signer viewer;
    std::array<std::uint8_t, 16> nonce{};
    nonce.fill(7);
    std::array<std::uint8_t, 32> fingerprint{};
    fingerprint.fill(9);
    // Builds the offer message in the fixed order tag, session, device, key id, nonce,
    // fingerprint. The rows compare one signature with messages that differ in a single field. In
    // the last row "s1" + "pc-1" and "s1p" + "c-1" join to the same "s1pc-1", and only the
    // lengths, 2 and 4 against 3 and 3, tell them apart.
    auto offer = [&](std::string_view session, std::string_view device, const std::array<std::uint8_t, 16>& n,
                     const std::array<std::uint8_t, 32>& fp) {
        return signed_message({kOfferTag, session, device, viewer.key().key_id.bytes, n, fp});
    };
    auto sig = viewer.sign(offer("s1", "pc-1", nonce, fingerprint));
    auto other_nonce = nonce;
    other_nonce[0] ^= 1;
    auto other_fp = fingerprint;
    other_fp[31] ^= 1;
    struct Row {
        const char* name;
        Bytes message;
        SignatureCheck want;
    } rows[] = {
        {"as signed", offer("s1", "pc-1", nonce, fingerprint), SignatureCheck::Verified},
        {"another session", offer("s2", "pc-1", nonce, fingerprint), SignatureCheck::DoesNotVerify},
        {"another PC", offer("s1", "pc-2", nonce, fingerprint), SignatureCheck::DoesNotVerify},
        {"another nonce", offer("s1", "pc-1", other_nonce, fingerprint), SignatureCheck::DoesNotVerify},
        {"another certificate", offer("s1", "pc-1", nonce, other_fp), SignatureCheck::DoesNotVerify},
        // The lengths keep pieces apart: moving a byte between two fields changes the message.
        {"a byte moved", offer("s1p", "c-1", nonce, fingerprint), SignatureCheck::DoesNotVerify},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(verify_signature(viewer.key(), row.message, sig), row.want);
    }
}

TEST(ParseViewerKey, LogsTheOutcomeWithoutTheKey) {
    log::ScopedCapture capture;
    auto spki = testing::fresh_spki();
    auto key = parse_viewer_key(spki);
    ASSERT_TRUE(key);
    auto accepted = capture->find("halvern_core::viewer_keys::key", "viewer key: accepted");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].field_text("kid"), key->key_id.text.substr(0, 8));
    // A P-256 public key in this encoding is 91 bytes: 26 of header, then the point, whose first
    // byte gives its form. 0x04 marks the uncompressed form and 0x03 a compressed one, so the
    // length stays right and just the form is wrong.
    spki[26] = 0x03;
    EXPECT_FALSE(parse_viewer_key(spki));
    auto refused = capture->find("halvern_core::viewer_keys::key",
                                 "viewer key: refused (the point is not in the uncompressed form)");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field_text("len"), "91");
}

TEST(IdText, SixteenBytesGiveTheirCanonicalText) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
    std::string text = id16_text(bytes);
    // 16 bytes are 128 bits; at 6 bits a character that is 21 full characters and one more for the
    // last 2 bits.
    EXPECT_EQ(text.size(), 22u);
    EXPECT_EQ(is_canonical_id(text), text);
    // Ids are cut to eight characters for log lines, and a shorter text is returned whole.
    EXPECT_EQ(short_kid("abc"), "abc");
    EXPECT_EQ(short_kid("abcdefghijk"), "abcdefgh");
}

}  // namespace
}  // namespace halvern::core::viewer_keys
