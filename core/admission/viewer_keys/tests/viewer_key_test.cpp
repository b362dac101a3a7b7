/*
 * The tests check how a device key's id is derived from its SPKI bytes, and which key bytes, id
 * texts and names are accepted. The id is computed a second time with OpenSSL's one-shot digest
 * and compared. The refusal tests take a valid value and spoil it in one place, so that the check
 * meant for that place is the one that answers.
 */
#include "core/admission/viewer_keys/viewer_key.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "base/base64.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::viewer_keys {
namespace {

using testing::fresh_spki;

TEST(ViewerKey, IdIsTheHashOfTheTagAndTheSpki) {
    auto spki = fresh_spki();
    ASSERT_EQ(spki.size(), 91u);
    auto key = key_id_of_spki(spki);
    ASSERT_TRUE(key) << key.error().text;

    std::vector<std::uint8_t> input(kKeyIdTag.begin(), kKeyIdTag.end());
    // The zero byte separates the tag from the SPKI; without it the digest would differ from the
    // key id.
    input.push_back(0);
    input.insert(input.end(), spki.begin(), spki.end());
    std::uint8_t digest[32];
    unsigned len = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr), 1);
    EXPECT_TRUE(std::equal(digest, digest + 32, key->key_id.bytes.begin()));
    EXPECT_EQ(key->key_id.text, base::base64url_encode(key->key_id.bytes));
    // 32 bytes are 256 bits, and at 6 bits a character they need 43 characters without padding.
    EXPECT_EQ(key->key_id.text.size(), 43u);
    // key_id_of_spki continues from a hash state that is made once and copied, so a second call
    // must give the same id.
    EXPECT_EQ(key_id_of_spki(spki)->key_id, key->key_id);
}

TEST(ViewerKey, RefusalsInCheckOrder) {
    auto good = fresh_spki();
    auto compressed = good;
    // Byte 26 is the first after the DER header and gives the point's form. The length stays 91,
    // so the length and header checks still pass.
    compressed[26] = 0x02;
    auto off_curve = good;
    // Changes the lowest bit of Y and leaves X alone, so the form is right but the curve equation
    // no longer holds.
    off_curve[90] ^= 0x01;
    auto other_header = good;
    other_header[12] ^= 0x01;
    // The length is checked first, so neither this row nor the longer P-384 key reaches the header
    // comparison.
    auto short_one = std::vector<std::uint8_t>(good.begin(), good.begin() + 88);
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* text;
    } rows[] = {
        {"88 bytes", short_one, "an SPKI of 88 bytes, not 91"},
        {"P-384", fresh_spki("P-384"), "an SPKI of 120 bytes, not 91"},
        {"header changed", other_header,
         "not the canonical SPKI of a P-256 public key (another algorithm, curve or encoding)"},
        {"compressed", compressed, "the point is not in the uncompressed form"},
        {"off the curve", off_curve, "the point is not on the P-256 curve"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = key_id_of_spki(row.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, row.text);
    }
}

TEST(ViewerKey, CanonicalIdForms) {
    std::string key_id = base::base64url_encode(std::vector<std::uint8_t>(32, 0xAB));
    ASSERT_EQ(key_id.size(), 43u);
    auto parsed = parse_key_b64(key_id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->bytes[0], 0xAB);
    std::string stray = key_id;
    stray.back() = 'B';  // carries a low bit that encodes nothing
    std::string plus = key_id;
    plus[3] = '+';
    for (const auto& bad : {stray, plus, key_id + "=", key_id.substr(0, 42), std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_key_b64(bad));
    }

    std::string ground = base::base64url_encode(std::vector<std::uint8_t>(16, 0x10));
    ASSERT_EQ(ground.size(), 22u);
    EXPECT_EQ(is_canonical_id(ground), ground);
    std::string ground_stray = ground;
    // 22 characters carry 132 bits for 128 bits of id, so the last four must be zero. 'B' sets the
    // lowest one, and encoding the decoded bytes again gives a different text.
    ground_stray.back() = 'B';
    for (const auto& bad : {ground_stray, ground + "==", ground.substr(0, 21), std::string("/") + ground.substr(1)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(is_canonical_id(bad));
    }
}

TEST(ViewerKey, NameText) {
    // The row of 63 letters, a space and "y" needs the second trim: the cut to 64 characters
    // leaves the space at the end, and 63 remain. In the last row the two-byte letter is character
    // 65 and is dropped whole.
    struct Row {
        std::string in;
        std::optional<std::string> out;
    } rows[] = {
        {"Ann", "Ann"},
        {"  Ann  ", "Ann"},
        {"A\u200Bnn", "Ann"},
        {"A\nnn", "A nn"},
        {"\u200B \t", std::nullopt},
        {"", std::nullopt},
        {std::string(70, 'x'), std::string(64, 'x')},
        {std::string(63, 'x') + " y", std::string(63, 'x')},
        {std::string(64, 'x') + "\u00e9", std::string(64, 'x')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(name_text(row.in), row.out);
    }
}

}  // namespace
}  // namespace halvern::core::viewer_keys
