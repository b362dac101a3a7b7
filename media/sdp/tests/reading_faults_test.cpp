// Real browser offers with small edits, as a peer or a proxy could send
// them: what the grammar refuses fails the parse at the line at fault, and
// what it should keep is kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "media/sdp/parse.hpp"
#include "media/sdp/payload.hpp"
#include "media/sdp/tests/fixture.hpp"

namespace pelago::sdp {
namespace {

using testing::fixture;

// The offer with the first `from` replaced by `to`.
std::string edited(std::string text, std::string_view from, std::string_view to) {
    // EXPECT is used because ASSERT works only in functions that return void. If `from` is absent
    // the failure is recorded and the text comes back unedited, since replace would throw when
    // given npos.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Builds the position as the parser's errors spell it: the byte offset of the first match, in hex
// without leading zeros, so offset 26 gives PointerOffset(0x1a). The line must occur in the text,
// or npos would be printed as the offset.
std::string offset_of(const std::string& text, std::string_view line) {
    std::ostringstream s;
    s << "PointerOffset(0x" << std::hex << text.find(line) << ")";
    return s.str();
}

TEST(ReadingFaults, RefusedAtTheLineAtFault) {
    const std::string offer = fixture("chromium_h264_only.sdp");
    const std::string cand =
        "a=candidate:3932979351 1 udp 2122260223 127.0.0.1 46165 typ host generation 0 network-id 1 network-cost 50";
    struct Row {
        const char* name;
        std::string from, to;
        std::string at;       // the line the error points at
        std::string message;  // a line of the error text
    };
    // The lengths 17 and 14 in the NUL row count the whole literal, the NUL included; without them
    // each string would end at the NUL and the row would test a shortened ufrag.
    const Row rows[] = {
        {"bandwidth that is not all digits", "c=IN IP4 127.0.0.1\r\n", "c=IN IP4 127.0.0.1\r\nb=AS:12k4\r\n",
         "b=AS:12k4", "Unexpected `k`"},
        {"candidate without its type", cand, "a=candidate:3932979351 1 udp 2122260223 127.0.0.1 46165 typ",
         "a=candidate:3932979351", "Expected  typ "},
        {"candidate without its port", cand, "a=candidate:3932979351 1 udp 2122260223 127.0.0.1",
         "a=candidate:3932979351", "Expected ` `"},
        {"two ICE credentials in one section", "a=ice-ufrag:TXMF\r\n", "a=ice-ufrag:TXMF\r\na=ice-ufrag:OTHER\r\n",
         "m=video", "More than one a=ice-ufrag or a=ice-pwd for mid: 0"},
        {"NUL inside a ufrag", "a=ice-ufrag:TXMF", std::string("a=ice-ufrag:TX\0MF", 17), "a=ice-ufrag:TX",
         std::string("Unexpected `\0`", 14)},
        {"extmap id 0", "a=extmap:1 urn", "a=extmap:0 urn", "a=extmap:0", "extmap id must be 1 to 255"},
        {"extmap id 256", "a=extmap:1 urn", "a=extmap:256 urn", "a=extmap:256", "number too large to fit in target type"},
        {"c= after a=", "a=ice-ufrag:TXMF\r\n", "a=ice-ufrag:TXMF\r\nc=IN IP4 0.0.0.0\r\n", "c=IN IP4 0.0.0.0",
         "c= line out of order in media section"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = edited(offer, row.from, row.to);
        auto r = parse_sdp(text);
        ASSERT_FALSE(r);
        const std::string& error = r.error().text();
        EXPECT_NE(error.find(row.message), std::string::npos) << error;
        // The first line of the error names where the line at fault begins
        // or, within it, where it breaks.
        std::string at = offset_of(text, row.at);
        // Searched in the edited text, so `at` must be the line as it stands after the edit, and
        // its first match must be the line at fault.
        const std::size_t line_start = text.find(row.at);
        const std::size_t line_end = text.find('\n', line_start);
        // Takes the first hex number in the error; stoul stops by itself at the closing
        // parenthesis.
        auto offset = std::stoul(error.substr(error.find("0x") + 2), nullptr, 16);
        // Doubled credentials are a fault of the section as a whole, so this error must point
        // exactly at the m= line. The row is picked by its name: under another name it would fall
        // to the looser range check below.
        if (std::string(row.name).find("two ICE") != std::string::npos) {
            EXPECT_EQ(error.substr(0, error.find('\n')), "Parse error at " + at);
        } else {
            EXPECT_GE(offset, line_start) << error;
            // The line's end is within bounds because a line cut short, such as the candidate
            // without its port, can break where its text runs out.
            EXPECT_LE(offset, line_end) << error;
        }
        // The grammar read on its own must refuse the text with an equal error, so it does not
        // matter to a caller which reader met the fault.
        auto full = detail::parse_sdp_tracked(text);
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error(), r.error());
    }
}

TEST(ReadingFaults, KeptWhatTheOfferMeans) {
    const std::string offer = fixture("chromium_h264_only.sdp");
    auto plain = parse_sdp(offer);
    // Each row below reads plain, so the test cannot go on without it.
    ASSERT_TRUE(plain);
    struct Row {
        const char* name;
        std::string from, to;
    };
    // The repeated ufrag is accepted because both lines agree; the test above has a second,
    // different one refused.
    const Row rows[] = {
        {"space before a fmtp separator", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
         "level-asymmetry-allowed=1 ;packetization-mode=1 ;profile-level-id=42e01f"},
        {"trailing space after fmtp", "packetization-mode=1;profile-level-id=42e01f\r\n",
         "packetization-mode=1;profile-level-id=42e01f  \r\n"},
        {"the same ufrag twice", "a=ice-ufrag:TXMF\r\n", "a=ice-ufrag:TXMF\r\na=ice-ufrag:TXMF\r\n"},
        {"extmap id 15", "a=extmap:1 urn", "a=extmap:15 urn"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = parse_sdp(edited(offer, row.from, row.to));
        ASSERT_TRUE(r) << r.error().text();
        const auto& m = r->description.media_lines.at(0);
        // Payload records are compared rather than whole descriptions, because an edit such as the
        // new extmap id changes the description itself. The fmtp rows show that blanks around
        // parameters leave the values alone.
        EXPECT_EQ(line_payload_params(m), line_payload_params(plain->description.media_lines.at(0)));
    }
}

}  // namespace
}  // namespace pelago::sdp
