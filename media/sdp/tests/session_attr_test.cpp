/*
 * Feeds single attribute lines to `session_attr` and compares the optional SessionAttribute that
 * comes back. A line ends in one of three ways: as a typed attribute, as `Other` keeping the text
 * after "a=", or as no value when it is not an attribute line at all. A known name with a
 * malformed value falls into the second group, so nothing of the line is lost.
 */
#include <gtest/gtest.h>

#include "media/sdp/tests/attr_helpers.hpp"

namespace pelago::sdp {
namespace {

using testing::session_attr;

// Gives the fallback rows the variant type the table needs; the text passed in leaves out "a=".
SessionAttribute other(std::string_view t) { return Other{std::string(t)}; }

TEST(SessionAttributes, Forms) {
    struct Row {
        const char* line;
        std::optional<SessionAttribute> expected;
    };
    // Near misses stand next to the forms they resemble: a trailing or doubled space turns a group
    // into `Other`, and names and setup values match by case. The 22-character mid equals one made
    // from its first 16 characters with hyphens as underscores.
    const Row rows[] = {
        {"a=group:BUNDLE 0 1", Group{"BUNDLE", {Mid::from_str("0"), Mid::from_str("1")}}},
        {"a=group:BUNDLE a-very-long-mid-of-22c", Group{"BUNDLE", {Mid::from_str("a_very_long_mid_")}}},
        {"a=group:BUNDLE", other("group:BUNDLE")},
        {"a=group:BUNDLE 0 ", other("group:BUNDLE 0 ")},
        {"a=group:BUNDLE 0  1", other("group:BUNDLE 0  1")},
        {"a=msid-semantic:WMS *", MsidSemantic{"WMS", {"*"}}},
        {"a=msid-semantic: WMS *", MsidSemantic{"WMS", {"*"}}},
        {"a=msid-semantic: WMS", other("msid-semantic: WMS")},
        {"a=ice-lite", IceLite{}},
        {"a=ice-lite ", other("ice-lite ")},
        {"a=ICE-LITE", other("ICE-LITE")},
        {"a=ice-pwd: p w ", IcePwd{" p w "}},
        {"a=ice-options:trickle renomination", IceOptions{"trickle renomination"}},
        {"a=ice-ufrag:", other("ice-ufrag:")},
        {"a=fingerprint:SHA-256 AB:cd:0F", Fingerprint{"SHA-256", {0xAB, 0xCD, 0x0F}}},
        {"a=fingerprint:sha-256 ABC", other("fingerprint:sha-256 ABC")},
        {"a=fingerprint:sha-256 A", other("fingerprint:sha-256 A")},
        {"a=fingerprint:sha-256 AB:", other("fingerprint:sha-256 AB:")},
        {"a=fingerprint:sha-256", other("fingerprint:sha-256")},
        {"a=setup:active", Setup::Active},
        {"a=setup:ACTIVE", other("setup:ACTIVE")},
        {"a=end-of-candidates", EndOfCandidates{}},
        {"a=extmap-allow-mixed", other("extmap-allow-mixed")},
        {"a=candidate:1 1 udp 1 host.local 9 typ host", other("candidate:1 1 udp 1 host.local 9 typ host")},
        {"a=x-foo: a b", other("x-foo: a b")},
        {"a=", std::nullopt},
        {"ab=x", std::nullopt},
        {"a=x\rx", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        auto got = session_attr(row.line);
        // An ASSERT, since the comparison below dereferences both optionals; a mismatch here ends
        // the test, and later rows are not run.
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            EXPECT_TRUE(*got == *row.expected);
        }
    }
}

// No line end, a bare "\n" and "\r\n" must all give the same attribute.
TEST(SessionAttributes, LastLineWithoutLineEnd) {
    EXPECT_TRUE(session_attr("a=ice-lite") == SessionAttribute(IceLite{}));
    EXPECT_TRUE(session_attr("a=ice-lite\n") == SessionAttribute(IceLite{}));
    EXPECT_TRUE(session_attr("a=ice-lite\r\n") == SessionAttribute(IceLite{}));
}

}  // namespace
}  // namespace pelago::sdp
