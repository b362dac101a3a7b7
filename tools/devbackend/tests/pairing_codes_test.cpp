// The stand-in's pairing codes: drawn over the whole million, open only in
// their window, and a page's wrong tries held back by a wait.

#include "tools/devbackend/pairing_codes.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace halvern::devbackend {
namespace {

// Hands out the given 32-bit words, big-endian, then fails.
class Words final : public base::RandomSource {
public:
    explicit Words(std::deque<std::uint32_t> words) : words_(std::move(words)) {}
    base::Result<void> fill(std::span<std::uint8_t> out) override {
        if (words_.empty() || out.size() != 4) return base::fail("no more words");
        const std::uint32_t w = words_.front();
        words_.pop_front();
        for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
        return {};
    }

private:
    std::deque<std::uint32_t> words_;
};

TEST(PairingCodes, CodesCoverTheWholeMillionFromTheSystemsSource) {
    // The words map onto six digits with no value likelier than another:
    // the top words, which the million does not divide, are drawn again.
    EXPECT_EQ(PairingCodes::code_of(0), "000000");
    EXPECT_EQ(PairingCodes::code_of(999'999), "999999");
    EXPECT_EQ(PairingCodes::code_of(1'000'042), "000042");
    EXPECT_EQ(PairingCodes::code_of(4'293'999'999u), "999999");
    EXPECT_EQ(PairingCodes::code_of(4'294'000'000u), std::nullopt);
    EXPECT_EQ(PairingCodes::code_of(0xFFFF'FFFFu), std::nullopt);

    Words words({0xFFFF'FFFFu, 4'294'000'000u, 123'456, 123'456, 7});
    PairingCodes scripted({}, words);
    EXPECT_EQ(scripted.issue("pc-1", 0)->code, "123456");
    // A code already open is not handed out twice.
    EXPECT_EQ(scripted.issue("pc-2", 0)->code, "000007");
    EXPECT_EQ(scripted.issue("pc-3", 0), std::nullopt) << "a failed source gives no code";

    // From the system's source, each code closed before the next is drawn:
    // 3,000 draws over a million values repeat a handful at most (one
    // random byte gave 256 codes in all).
    PairingCodes codes;
    std::set<std::string> seen;
    std::set<char> first_digits;
    for (int i = 0; i < 3000; ++i) {
        auto issued = codes.issue("pc-1", 0);
        ASSERT_TRUE(issued);
        ASSERT_EQ(issued->code.size(), 6u);
        seen.insert(issued->code);
        first_digits.insert(issued->code[0]);
        codes.close("pc-1");
    }
    EXPECT_GE(seen.size(), 2950u);
    EXPECT_EQ(first_digits.size(), 10u);
}

TEST(PairingCodes, ACodePairsOnceAndOnlyWhileItsWindowIsOpen) {
    PairingCodes codes(PairingCodeRules{.window_ms = 600'000, .free_tries = 100, .wait_ms = 30'000});
    const auto taken = [&](const std::string& code, std::int64_t at) -> std::string {
        auto got = codes.take(code, 1, at);
        if (auto* t = std::get_if<PairingCodes::Taken>(&got)) return t->device;
        return std::get<PairingCodes::Refused>(got).reason;
    };
    auto first = codes.issue("pc-1", 1'000);
    EXPECT_EQ(first->expires_at_ms, 601'000);
    EXPECT_EQ(taken(first->code, 600'999), "pc-1");
    EXPECT_EQ(taken(first->code, 601'000), "unknown_code") << "spent";

    auto lapsed = codes.issue("pc-1", 0);
    EXPECT_EQ(taken(lapsed->code, 600'000), "unknown_code") << "its window lapsed";

    // The owner closes the pairing: that PC's code is void, another PC's
    // is not.
    auto closed = codes.issue("pc-1", 0);
    auto other = codes.issue("pc-2", 0);
    codes.close("pc-1");
    EXPECT_EQ(taken(closed->code, 1), "unknown_code");
    EXPECT_EQ(taken(other->code, 1), "pc-2");
}

TEST(PairingCodes, APageThatKeepsGuessingWaitsWhateverItEnters) {
    PairingCodes codes(PairingCodeRules{.window_ms = 600'000, .free_tries = 5, .wait_ms = 30'000});
    auto open = codes.issue("pc-1", 0);
    const std::string wrong = open->code == "000000" ? "000001" : "000000";
    const auto refused = [&](const std::string& code, std::uint64_t page, std::int64_t at) {
        auto got = codes.take(code, page, at);
        return std::holds_alternative<PairingCodes::Refused>(got) ? std::get<PairingCodes::Refused>(got)
                                                                  : PairingCodes::Refused{"taken", std::nullopt};
    };
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(refused(wrong, 1, i).reason, "unknown_code") << i;
    auto fifth = refused(wrong, 1, 5);
    EXPECT_EQ(fifth.reason, "too_many_tries");
    EXPECT_EQ(fifth.retry_after_ms, 30'000);
    // During the wait even the right code is refused, with what is left.
    auto waiting = refused(open->code, 1, 20'005);
    EXPECT_EQ(waiting.reason, "too_many_tries");
    EXPECT_EQ(waiting.retry_after_ms, 10'000);
    // Another page has tries of its own; the waiting page's count starts
    // afresh once its wait is over.
    EXPECT_EQ(refused(wrong, 2, 20'006).reason, "unknown_code");
    EXPECT_EQ(refused(open->code, 1, 30'005).reason, "taken");

    // A right code clears the count; a page that went away is forgotten.
    auto again = codes.issue("pc-1", 40'000);
    for (int i = 0; i < 4; ++i) (void)refused(wrong, 3, 40'000);
    EXPECT_EQ(refused(again->code, 3, 40'000).reason, "taken");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(refused(wrong, 3, 40'001).reason, "unknown_code");
    codes.forget_page(3);
    EXPECT_EQ(refused(wrong, 3, 40'002).reason, "unknown_code");
}

}  // namespace
}  // namespace halvern::devbackend
