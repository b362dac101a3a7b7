#include <gtest/gtest.h>

#include "app/src/updater/version/semver.hpp"

namespace halvern::app::updater::version {
namespace {

SemVer v(std::string_view text) {
    auto parsed = parse_semver(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    return parsed.value_or(SemVer{});
}

TEST(SemVer, ReadsEveryPartAndWritesTheCanonicalText) {
    struct Row {
        std::string_view text;
        std::uint64_t major, minor, patch;
        std::vector<std::string> pre, build;
    };
    const Row rows[] = {
        {"0.0.0", 0, 0, 0, {}, {}},
        {"1.4.0", 1, 4, 0, {}, {}},
        {"1.4.0-beta.2", 1, 4, 0, {"beta", "2"}, {}},
        {"1.4.0+build.7", 1, 4, 0, {}, {"build", "7"}},
        {"1.4.0-rc.1+001.sha-5114f85", 1, 4, 0, {"rc", "1"}, {"001", "sha-5114f85"}},
        {"18446744073709551615.0.1--x-", 18446744073709551615ULL, 0, 1, {"-x-"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        SemVer parsed = v(row.text);
        EXPECT_EQ(parsed.major, row.major);
        EXPECT_EQ(parsed.minor, row.minor);
        EXPECT_EQ(parsed.patch, row.patch);
        EXPECT_EQ(parsed.pre, row.pre);
        EXPECT_EQ(parsed.build, row.build);
        EXPECT_EQ(version_text(parsed), row.text);
    }
}

TEST(SemVer, RefusesWhatIsNotSemVerWithAReason) {
    struct Row {
        std::string_view text, reason;
    };
    const Row rows[] = {
        {"", "empty string, expected a semver version"},
        {"v1.2.3", "unexpected character 'v' while parsing major version number"},
        {"V1.2.3", "unexpected character 'V' while parsing major version number"},
        {" 1.2.3", "unexpected character ' ' while parsing major version number"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"1.2", "unexpected end of input while parsing minor version number"},
        {"1.2.", "unexpected end of input while parsing patch version number"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3+a_b", "unexpected character '_' while parsing build metadata"},
        {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
        {"1.2.3\n", "unexpected character byte 0x0a after patch version number"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto parsed = parse_semver(row.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), row.reason);
    }
}

TEST(SemVer, PrecedenceWithBuildMetadataAsTheLastTieBreak) {
    // Each row is strictly older than the next.
    const std::string_view ladder[] = {
        "1.0.0-alpha",      "1.0.0-alpha.1",    "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
        "1.0.0-beta.11",    "1.0.0-rc.1",       "1.0.0",            "1.0.0+1",     "1.0.0+01",
        "1.0.0+2",          "1.0.0+10",         "1.0.0+a",          "1.0.0+a.1",   "1.0.1",
        "1.4.0-beta.2",     "1.4.0",            "1.4.0+build.7",    "1.4.0+build.8", "1.10.0",
        "2.0.0",
    };
    for (std::size_t i = 0; i + 1 < std::size(ladder); ++i) {
        SCOPED_TRACE(std::string(ladder[i]) + " < " + std::string(ladder[i + 1]));
        EXPECT_LT(v(ladder[i]), v(ladder[i + 1]));
        EXPECT_GT(v(ladder[i + 1]), v(ladder[i]));
        EXPECT_NE(v(ladder[i]), v(ladder[i + 1]));
    }
    EXPECT_EQ(v("1.4.0+build.7") <=> v("1.4.0+build.7"), std::strong_ordering::equal);
}

}  // namespace
}  // namespace halvern::app::updater::version
