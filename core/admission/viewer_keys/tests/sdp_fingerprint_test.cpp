/*
 * Checks how the one SHA-256 certificate fingerprint is taken out of an SDP offer. Small offers
 * are put together from a fixed head and the lines under test, then given to sdp_fingerprint,
 * which returns 32 bytes or a reason for refusing. The refusal table also ties each reason to one
 * log line. The last test runs over recorded offers and compares the result with what the full SDP
 * parser reads from the same text.
 */
#include "core/admission/viewer_keys/sdp/sdp_fingerprint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log/capture_sink.hpp"
#include "media/sdp/parse.hpp"

namespace halvern::core::viewer_keys {
namespace {

using Why = SdpFingerprintRefusal;

const std::string kValue =
    "7E:8A:C3:9F:3D:E5:2A:53:DF:B6:24:82:00:1A:3D:1F:30:01:C4:B8:E6:70:F2:2B:3F:68:88:FF:9D:F8:EB:3F";
// Differs from kValue in the last digit alone, 3E against 3F, so a comparison that stopped short
// of the last byte would miss it.
const std::string kOther =
    "7E:8A:C3:9F:3D:E5:2A:53:DF:B6:24:82:00:1A:3D:1F:30:01:C4:B8:E6:70:F2:2B:3F:68:88:FF:9D:F8:EB:3E";

// Builds an offer whose head and added lines share one line end. The added lines are separated by
// '|': "a|b" becomes two lines, each ended by eol, and an empty string adds nothing.
std::string offer(const std::string& lines, const char* eol = "\r\n") {
    std::string s = std::string("v=0") + eol + "o=- 1 2 IN IP4 127.0.0.1" + eol + "s=-" + eol + "t=0 0" + eol +
                    "m=video 9 UDP/TLS/RTP/SAVPF 96" + eol;
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('|', start);
        // The last piece has no '|' after it and runs to the end of the text; start then moves
        // past the end and the loop stops.
        if (end == std::string::npos) end = lines.size();
        s += lines.substr(start, end - start) + eol;
        start = end + 1;
    }
    return s;
}

TEST(SdpFingerprint, TheOneValueOfTheOffer) {
    auto fp = sdp_fingerprint(offer("a=fingerprint:sha-256 " + kValue));
    ASSERT_TRUE(fp);
    EXPECT_EQ((*fp)[0], 0x7E);
    EXPECT_EQ((*fp)[31], 0x3F);
    // Lower-case digits, LF line ends, a repeat per media section, leading blanks.
    std::string lower = kValue;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(sdp_fingerprint(offer("a=fingerprint:sha-256 " + lower, "\n")), fp);
    // The same value in two spellings is no mismatch, so the lines are compared as bytes and not
    // as text.
    EXPECT_EQ(sdp_fingerprint(offer("a=fingerprint:sha-256 " + kValue + "|m=audio 9 UDP/TLS/RTP/SAVPF 111|"
                                    "a=fingerprint:sha-256 " + lower)),
              fp);
}

TEST(SdpFingerprint, Refusals) {
    // Cutting three characters drops the last group with its colon (":3F") and leaves 31
    // well-formed groups.
    std::string v31 = kValue.substr(0, kValue.size() - 3);
    // The rows around the good value fix how strict the reading is. Hexadecimal digits may have
    // either case, but "SHA-256" is refused as an algorithm and "FINGERPRINT" as a name. A good
    // first line does not excuse a bad one after it, and a stray CR refuses the offer even when
    // its fingerprint is well formed.
    struct Row {
        const char* name;
        std::string sdp;
        Why why;
    } rows[] = {
        {"a lone CR", offer("a=fingerprint:sha-256 " + kValue + "|a=x:\ry"), Why::LineEnd},
        {"a CR at the end", offer("a=fingerprint:sha-256 " + kValue, "\n") + "\r", Why::LineEnd},
        {"no fingerprint", offer("a=setup:actpass"), Why::None},
        {"upper-case attribute", offer("a=FINGERPRINT:sha-256 " + kValue), Why::Name},
        {"leading blank", offer(" a=fingerprint:sha-256 " + kValue), Why::Name},
        {"no space", offer("a=fingerprint:sha-256"), Why::Form},
        {"empty hash function", offer("a=fingerprint: " + kValue), Why::Form},
        {"sha-1", offer("a=fingerprint:sha-1 " + kValue), Why::Alg},
        {"SHA-256", offer("a=fingerprint:SHA-256 " + kValue), Why::Alg},
        {"31 groups", offer("a=fingerprint:sha-256 " + v31), Why::Form},
        {"33 groups", offer("a=fingerprint:sha-256 " + kValue + ":00"), Why::Form},
        {"trailing colon", offer("a=fingerprint:sha-256 " + kValue + ":"), Why::Form},
        {"extra space", offer("a=fingerprint:sha-256  " + kValue), Why::Form},
        {"trailing space", offer("a=fingerprint:sha-256 " + kValue + " "), Why::Form},
        {"one digit group", offer("a=fingerprint:sha-256 7:" + kValue.substr(3)), Why::Form},
        {"not hexadecimal", offer("a=fingerprint:sha-256 7G" + kValue.substr(2)), Why::Form},
        {"two values", offer("a=fingerprint:sha-256 " + kValue + "|a=fingerprint:sha-256 " + kOther),
         Why::Mismatch},
        {"second line bad", offer("a=fingerprint:sha-256 " + kValue + "|a=fingerprint:sha-1 " + kValue), Why::Alg},
    };
    log::ScopedCapture capture;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Emptied for each row, so that the count of one below belongs to this refusal alone.
        capture->clear();
        auto fp = sdp_fingerprint(row.sdp);
        ASSERT_FALSE(fp);
        EXPECT_EQ(fp.error(), row.why);
        auto line = capture->find("halvern_core::viewer_keys::sdp", "sdp fingerprint: refused");
        ASSERT_EQ(line.size(), 1u);
        // The log carries the name of the same reason the caller receives.
        EXPECT_EQ(line[0].field_text("why"), refusal_name(row.why));
    }
}

TEST(SdpFingerprint, AgreesWithTheSdpReaderOnBrowserOffers) {
    const char* data = std::getenv("HALVERN_TEST_DATA");
    // Without the variable there is no directory to read, and a null pointer must not reach the
    // path below.
    ASSERT_NE(data, nullptr);
    std::filesystem::path dir = std::filesystem::path(data) / "../../../../../media/sdp/tests/data";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".sdp") continue;
        SCOPED_TRACE(entry.path().filename().string());
        // Binary mode keeps the line ends as recorded, and they are part of what is checked.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = pelago::sdp::parse_sdp(text.str());
        ASSERT_TRUE(parsed);
        auto fp = sdp_fingerprint(text.str());
        ASSERT_TRUE(fp);
        for (const auto& m : parsed->description.media_lines) {
            // An offer may repeat the fingerprint under several media sections; each one must
            // equal the single value returned for the whole offer.
            for (const auto& a : m.attrs) {
                if (const auto* f = std::get_if<pelago::sdp::Fingerprint>(&a)) {
                    EXPECT_EQ(f->hash_func, "sha-256");
                    EXPECT_EQ(std::vector<std::uint8_t>(fp->begin(), fp->end()), f->bytes);
                    ++seen;
                }
            }
        }
    }
    // Guards against passing on nothing: with no .sdp file, or none with a fingerprint under a
    // media section, the loops above would compare nothing.
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace halvern::core::viewer_keys
