// The stand-in's pairing codes: drawn over the whole million, open only in
// their window, and wrong tries held back by a page's wait, its address's
// wait and a code's own count.

#include "tools/devbackend/pairing_codes.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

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
        auto got = codes.take(code, 1, "127.0.0.1", at);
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
        auto got = codes.take(code, page, "10.0.0." + std::to_string(page), at);
        return std::holds_alternative<PairingCodes::Refused>(got) ? std::get<PairingCodes::Refused>(got)
                                                                  : PairingCodes::Refused{"taken", std::nullopt, {}};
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

// A guesser that opens a new connection every few tries is still its
// address: after `address_tries` wrong codes over all its pages each of
// them waits, the right code included, while another address keeps its
// tries. And every wrong code entered while a code is open counts against
// that code, from whatever page or address: after `code_tries` the code is
// void, and the PC is named to be given a new one. Before, 16 guessers
// reconnecting every 5 tries checked over 1,000 codes a second.
TEST(PairingCodes, ReconnectingBuysNoTriesAndACodeIsVoidAfterAFewWrongOnesInAll) {
    const PairingCodeRules rules{.window_ms = 600'000,
                                 .free_tries = 5,
                                 .wait_ms = 30'000,
                                 .address_tries = 10,
                                 .address_wait_ms = 60'000,
                                 .code_tries = 10};
    // The codes drawn are 5000xx; the guesses 0000xx.
    Words words({500'001, 500'002, 500'003, 500'004, 500'005});
    PairingCodes codes(rules, words);
    std::string right = codes.issue("pc-1", 0)->code;
    const auto wrong = [](int i) { return fmt::format("{:06}", i); };
    const auto enter = [&](const std::string& code, std::uint64_t page, std::string_view address, std::int64_t at) {
        auto got = codes.take(code, page, address, at);
        if (auto* t = std::get_if<PairingCodes::Taken>(&got)) return PairingCodes::Refused{"taken " + t->device, {}, {}};
        return std::get<PairingCodes::Refused>(got);
    };
    // One address, a new page every 4 tries (never reaching a page's wait).
    std::uint64_t page = 100;
    for (int i = 0; i < 9; ++i) {
        if (i % 4 == 0) ++page;
        EXPECT_EQ(enter(wrong(i), page, "10.0.0.1", i).reason, "unknown_code") << i;
    }
    auto tenth = enter(wrong(9), ++page, "10.0.0.1", 9);
    EXPECT_EQ(tenth.reason, "too_many_tries");
    EXPECT_EQ(tenth.retry_after_ms, 60'000);
    EXPECT_EQ(tenth.voided, std::vector<std::string>{"pc-1"}) << "ten wrong codes in all while it was open";
    auto fresh_page = enter(right, ++page, "10.0.0.1", 1'000);
    EXPECT_EQ(fresh_page.reason, "too_many_tries") << "a new connection of the address waits too";
    EXPECT_EQ(fresh_page.retry_after_ms, 59'009);
    EXPECT_EQ(enter(right, 1, "10.0.0.2", 1'000).reason, "unknown_code") << "the void code pairs no more";

    // Ten addresses, one wrong code each, void the next code; a code
    // issued later counts only what came after it, and a lapsed one
    // nothing.
    right = codes.issue("pc-1", 2'000)->code;
    (void)codes.issue("pc-2", 2'000);
    std::vector<std::string> voided;
    for (int i = 0; i < 9; ++i) {
        auto refused = enter(wrong(i), 200 + i, fmt::format("10.1.0.{}", i), 2'000);
        EXPECT_EQ(refused.reason, "unknown_code") << i;
        EXPECT_TRUE(refused.voided.empty()) << i;
    }
    codes.close("pc-2");
    auto third = codes.issue("pc-2", 2'001);
    auto ninth = enter(wrong(9), 209, "10.1.0.9", 2'001);
    EXPECT_EQ(ninth.voided, std::vector<std::string>{"pc-1"});
    EXPECT_EQ(enter(right, 210, "10.1.0.10", 2'002).reason, "unknown_code");
    EXPECT_EQ(enter(third->code, 211, "10.1.0.11", 2'002).reason, "taken pc-2") << "it counted two wrong codes";

    // Past the address's wait its pages have their tries again.
    right = codes.issue("pc-1", 70'000)->code;
    EXPECT_EQ(enter(right, 300, "10.0.0.1", 70'000).reason, "taken pc-1");
}

}  // namespace
}  // namespace halvern::devbackend
