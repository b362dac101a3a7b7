/*
 * Holds the base64 encoder and decoder to fixed tables in two forms, the padded standard one and
 * the unpadded URL one. Accepted text is checked in both directions, refused text by its exact
 * error code, and a binary key by a round trip.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace halvern::base {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
    struct Row {
        std::string_view plain, standard, url;
    };
    // The last row's 24 bits split into 62, 63, 63, 62, the two values on which the alphabets
    // differ: + and / against - and _.
    const Row rows[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xfe", "+//+", "-__-"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.plain);
        EXPECT_EQ(base64_encode(row.plain), row.standard);
        EXPECT_EQ(base64url_encode(row.plain), row.url);
        EXPECT_EQ(base64_decode(row.standard), bytes(row.plain));
        EXPECT_EQ(base64url_decode(row.url), bytes(row.plain));
    }
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
    struct Row {
        std::string_view text;
        bool url;
        Base64Error error;
    };
    // Bits left over in the last character have to be zero: g is 100000, so Zg== gives f, while h
    // is 100001 and would be a second spelling of the same byte. Length is judged before
    // characters: the five of "Zm 9v" fail on length, the four with a line break on the character.
    const Row rows[] = {
        {"Zg=", false, Base64Error::InvalidLength},
        {"Zg", false, Base64Error::InvalidLength},       // padding required
        {"Zh==", false, Base64Error::TrailingBits},      // 'h' leaves a bit set
        {"Zm9=", false, Base64Error::TrailingBits},
        {"Zm 9v", false, Base64Error::InvalidLength},
        {"Zm\n9", false, Base64Error::InvalidCharacter},
        {"Z===", false, Base64Error::InvalidPadding},
        {"Zg==Zg==", false, Base64Error::InvalidPadding},  // padding inside
        {"Z=g=", false, Base64Error::InvalidPadding},
        {"-__-", false, Base64Error::InvalidCharacter},   // URL alphabet in standard
        {"+//+", true, Base64Error::InvalidCharacter},    // standard alphabet in URL
        {"Zg==", true, Base64Error::InvalidPadding},      // URL form has no padding
        {"Z", true, Base64Error::InvalidLength},
        {"Zh", true, Base64Error::TrailingBits},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto result = row.url ? base64url_decode(row.text) : base64_decode(row.text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), row.error);
    }
}

// 32 bytes are ten groups of three and two bytes over: 40 characters plus 3, and one = more in the
// padded form.
TEST(Base64, ThirtyTwoByteKeyRoundTrips) {
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto text = base64url_encode(key);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(base64url_decode(text), key);
    auto standard = base64_encode(key);
    EXPECT_EQ(standard.size(), 44u);
    EXPECT_EQ(base64_decode(standard), key);
}

}  // namespace
}  // namespace halvern::base
