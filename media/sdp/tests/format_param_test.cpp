/*
 * Pins how one key and value of a format line become a typed parameter, how a list of pairs is
 * gathered, and how parameters are written back. Tables of rows feed `read_format_param` and
 * `parse_format_params` and compare whole results, so an extra, missing or reordered parameter
 * fails. Input that can't be read is expected as `Unknown` when a single pair is read. Three keys
 * that belong together are merged into one profile, tier and level parameter.
 */
#include "media/sdp/format_param.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace pelago::sdp {
namespace {

using namespace fmtp;
using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Numbers may carry a plus sign but must fit: 256 is too large for `minptime`. A flag is true for
// "1", while "true" and an empty value read as false, not as `Unknown`. Keys compare with case, so
// "Apt" isn't "apt". `42E01F` is read as hex, yet `999999999` is expected as that decimal number.
TEST(FormatParams, ReadOneKey) {
    struct Row {
        const char* key;
        const char* value;
        FormatParam expected;
    };
    const Row rows[] = {
        {"minptime", "+10", MinPTime{10}},
        {"minptime", "-1", Unknown{}},
        {"minptime", "256", Unknown{}},
        {"minptime", "", Unknown{}},
        {"usedtx", "true", UseDtx{false}},
        {"usedtx", "", UseDtx{false}},
        {"stereo", "1", Stereo{true}},
        {"profile-level-id", "42E01F", ProfileLevelId{0x42e01f}},
        {"profile-level-id", "999999999", ProfileLevelId{999999999}},
        {"profile-level-id", "xyz", Unknown{}},
        {"profile-id", "2", ProfileId{2}},
        {"sprop-max-don-diff", "65535", SpropMaxDonDiff{65535}},
        {"apt", "96", Apt{96}},
        {"Apt", "96", Unknown{}},
        {"x-google-start-bitrate", "1000", Unknown{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + "=" + row.value);
        EXPECT_EQ(read_format_param(row.key, row.value), row.expected);
    }
}

TEST(FormatParams, UnknownKeysLogAtTrace) {
    // The capture must be in place before the read, since the search below looks in what it
    // collected.
    halvern::log::ScopedCapture cap;
    (void)read_format_param("x-google-start-bitrate", "1000");
    auto lines = cap->find("pelago::sdp::data", "Failed to parse FormatParam: x-google-start-bitrate=1000");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, halvern::log::Level::Trace);
}

TEST(FormatParams, LineOrderWithoutTriple) {
    auto got = parse_format_params(
        Pairs{{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}});
    EXPECT_EQ(got, (std::vector<FormatParam>{PacketizationMode{1}, ProfileLevelId{0x42e01f},
                                             LevelAsymmetryAllowed{true}}));
}

// With profile 1 and tier 0, level 93 selects H.265 and level 51 selects H.266. A triple that fits
// neither is dropped whole, leaving no parameter.
TEST(FormatParams, ProfileTierLevel) {
    struct Row {
        const char* name;
        Pairs pairs;
        std::vector<FormatParam> expected;
    };
    const Row rows[] = {
        {"h265", {{"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "93"}}, {H265ProfileTierLevel{1, 0, 93}}},
        {"h266", {{"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "51"}}, {H266ProfileTierLevel{0, 0, 51}}},
        {"h266 index 1", {{"profile-id", "17"}, {"tier-flag", "0"}, {"level-id", "51"}}, {H266ProfileTierLevel{1, 0, 51}}},
        {"neither", {{"profile-id", "2"}, {"tier-flag", "0"}, {"level-id", "51"}}, {}},
        {"bad tier", {{"profile-id", "1"}, {"tier-flag", "2"}, {"level-id", "93"}}, {}},
        {"unreadable level", {{"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "300"}}, {}},
        {"later wins, others follow",
         {{"level-id", "30"}, {"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "93"}, {"apt", "5"}},
         {H265ProfileTierLevel{1, 0, 93}, Apt{5}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_format_params(row.pairs), row.expected);
    }
}

// A text is looked at for blanks a word or a block at a time, the last one
// overlapping the one before it: a space inside a value, at any offset of
// texts about those sizes, makes it no list of pairs.
TEST(FormatParams, ABlankAtAnyOffsetIsSeen) {
    for (std::size_t n = 4; n <= 40; ++n) {
        const std::string plain = "a=" + std::string(n - 2, 'b');
        EXPECT_TRUE(reads_as_format_params(plain)) << plain;
        // Starts after the first value byte at offset 2 and stops before the last byte, so the
        // space is always inside the value.
        for (std::size_t at = 3; at + 1 < n; ++at) {
            std::string text = plain;
            text[at] = ' ';
            EXPECT_FALSE(reads_as_format_params(text)) << n << " bytes, a space at " << at;
        }
    }
}

TEST(FormatParams, WrittenForms) {
    EXPECT_EQ(write_format_param(ProfileLevelId{0x1f}), "profile-level-id=00001f");
    EXPECT_EQ(write_format_param(ProfileLevelId{0x42e01f}), "profile-level-id=42e01f");
    EXPECT_EQ(write_format_param(H265ProfileTierLevel{1, 0, 93}), "profile-id=1;tier-flag=0;level-id=93");
    // The profile is an index here: 0 stands for `profile-id` 1 and 1 for 17, matching the rows
    // read above.
    EXPECT_EQ(write_format_param(H266ProfileTierLevel{1, 0, 51}), "profile-id=17;tier-flag=0;level-id=51");
    EXPECT_EQ(write_format_param(RedPt{111}), "111/111");
    EXPECT_EQ(write_format_param(EventRange{15}), "0-15");
    EXPECT_EQ(write_format_param(Stereo{false}), "stereo=0");
    EXPECT_EQ(write_format_param(Unknown{}), "");
}

}  // namespace
}  // namespace pelago::sdp
