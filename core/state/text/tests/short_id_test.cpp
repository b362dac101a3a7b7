/*
 * Checks the folding to short ids with one table of accepted and refused texts.
 */
#include "core/state/text/short_id.hpp"

#include <gtest/gtest.h>

namespace halvern::core::text {
namespace {

TEST(ShortId, FoldsWhatItMayAndRefusesTheRest) {
    // The two long rows are 32 and 33 bytes, on either side of the limit. The accented letter is
    // refused because its bytes lie outside ASCII.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"no-feedback", "no_feedback"}, {"Drain.Mode", "drain_mode"}, {"a b:c", "a_b_c"}, {"rtt", "rtt"},
        {"", std::nullopt},            {"a/b", std::nullopt},         {"é", std::nullopt},
        {std::string_view("abcdefghijklmnopqrstuvwxyzabcdef"), "abcdefghijklmnopqrstuvwxyzabcdef"},
        {"abcdefghijklmnopqrstuvwxyzabcdefg", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(to_short_id(in), want) << in;
}

}  // namespace
}  // namespace halvern::core::text
