#include "media/common/ids.hpp"
#include "media/common/media_time.hpp"
#include "media/common/time.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace pelago {
namespace {

TEST(AsciiId, TextRule) {
    EXPECT_EQ(Mid::from_str("a b").text(), "a_b");
    EXPECT_EQ(Mid::from_str("abcdefghijklmnopqrst").text(), "abcdefghijklmnop");
    EXPECT_EQ(Mid::from_str("\xc3\xa9").text(), "_");  // one non-ASCII letter
    EXPECT_EQ(Rid::from_str("a1").text(), "a1");
    EXPECT_TRUE(Mid::from_str("").empty());
    EXPECT_EQ(Mid::from_str("0").debug(), "Mid(0)");
    EXPECT_EQ(Rid::from_str("hi").debug(), "Rid(hi)");
}

// The text read a word at a time against a byte-by-byte trim of the same
// bytes, over ids mixing the four blanks with their neighbours and with
// bytes a word-wide compare could mistake for them (NUL, 0x80, 0xA0, the
// same values plus or minus one), in every position and at both sizes.
template <std::size_t N>
void text_matches_byte_trim() {
    const char alphabet[] = {' ', '\t', '\r', '\n', 'a', '\0', '!', '\x1f', '\x0b', '\x0c', '\x08',
                             '\x0e', '\x80', '\xa0', '\x89', '\x8a', '\x8d', '\xff'};
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::uint32_t state = 12345;
    for (int round = 0; round < 20000; ++round) {
        std::array<char, N> bytes{};
        for (auto& b : bytes) {
            state = state * 1103515245 + 12345;
            // Mostly blanks, so that long runs of them meet at every offset.
            const std::uint32_t r = (state >> 16) % 32;
            b = r < 14 ? ' ' : alphabet[r % sizeof alphabet];
        }
        std::size_t first = 0;
        while (first < N && blank(bytes[first])) ++first;
        std::size_t last = N;
        while (last > first && blank(bytes[last - 1])) --last;
        const std::string_view want(bytes.data() + first, last - first);
        const auto id = AsciiId<N>::from_bytes(bytes);
        ASSERT_EQ(id.text(), want) << "round " << round;
        ASSERT_EQ(id.empty(), want.empty());
    }
}

TEST(AsciiId, TextTrimsOnlyTheBlanksAround) {
    text_matches_byte_trim<16>();
    text_matches_byte_trim<8>();
    std::array<char, 16> edges{};
    edges.fill(' ');
    EXPECT_TRUE(Mid::from_bytes(edges).text().empty());
    edges[7] = 'x';
    edges[8] = 'y';
    EXPECT_EQ(Mid::from_bytes(edges).text(), "xy") << "across the words' border";
    edges[0] = '\0';
    edges[15] = '\t';
    EXPECT_EQ(Mid::from_bytes(edges).text(), std::string_view("\0      xy", 9)) << "NUL is not white space";
}

// Equal exactly when every byte is: flipping the lowest or the top bit of
// any one byte, in either word of a mid, makes another id.
template <std::size_t N>
void equal_only_when_every_byte_is() {
    std::array<char, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<char>('a' + i);
    const auto id = AsciiId<N>::from_bytes(bytes);
    EXPECT_EQ(id, AsciiId<N>::from_bytes(bytes));
    for (std::size_t i = 0; i < N; ++i) {
        for (const int flip : {0x01, 0x80}) {
            auto other = bytes;
            other[i] = static_cast<char>(other[i] ^ flip);
            EXPECT_NE(id, AsciiId<N>::from_bytes(other)) << "byte " << i << " flip " << flip;
        }
    }
}

TEST(AsciiId, EqualOnlyWhenEveryByteIs) {
    equal_only_when_every_byte_is<16>();
    equal_only_when_every_byte_is<8>();
    static_assert(Mid() == Mid());
    static_assert(!(Rid::from_bytes({'x', ' ', ' ', ' ', ' ', ' ', ' ', ' '}) == Rid()));
}

TEST(ExtendCounter, WrapRules) {
    struct Row {
        std::optional<std::uint64_t> reference;
        std::uint16_t value;
        std::uint64_t expected;
    };
    const Row sixteen[] = {
        {0xFFF0, 0x0002, 0x10002},
        {0x10005, 0xFFFA, 0xFFFA},
        {0, 0x8000, 0x8000},
        {std::nullopt, 0x1234, 0x1234},
    };
    for (const auto& r : sixteen) EXPECT_EQ(extend_u16(r.reference, r.value), r.expected);
    EXPECT_EQ(extend_seq_no(0x7FFE, 1), 0x8001u);
    EXPECT_EQ(extend_seq_no(0x8001, 0x7FFF), 0x7FFFu);
    EXPECT_EQ(extend_seq_no(0x4000, 0), 0u);
}

TEST(MediaTime, ComparesAtTheLargerRate) {
    EXPECT_EQ(MediaTime(90000, 90000), MediaTime(1000, 1000));
    EXPECT_LT(MediaTime(89999, 90000), MediaTime(1000, 1000));
    EXPECT_EQ(MediaTime(3, 2).rebase(1).ticks(), 1u);
}

TEST(Sentinels, StayPut) {
    Instant t = already_happened();
    EXPECT_EQ(add(t, std::chrono::seconds(5)), t);
    EXPECT_EQ(add(not_happening(), std::chrono::seconds(5)), not_happening());
    EXPECT_LT(already_happened(), std::chrono::steady_clock::now());
    EXPECT_GT(not_happening(), std::chrono::steady_clock::now() + std::chrono::hours(24 * 365 * 99));
}

}  // namespace
}  // namespace pelago
