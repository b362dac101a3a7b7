#include "media/common/ids.hpp"
#include "media/common/media_time.hpp"
#include "media/common/time.hpp"

#include <gtest/gtest.h>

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
