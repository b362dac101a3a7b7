// Real offers and re-offers of Debian's Chromium and Firefox ESR, gathered on
// loopback, must parse with every line they carry read as what it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "media/sdp/parse.hpp"
#include "media/sdp/tests/fixture.hpp"

namespace pelago::sdp {
namespace {

// Searching backwards from position 0 can match only at the start of the line, so a prefix found
// further in is not counted. getline leaves the CR of a CRLF ending on the line, which does not
// affect the prefix.
std::size_t lines_starting(const std::string& text, std::string_view prefix) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) ++n;
    return n;
}

// Counts over the media lines only; session attributes are left out and must be added by the
// caller where they can occur.
template <class T>
std::size_t media_count(const SessionDescription& d) {
    std::size_t n = 0;
    for (const auto& m : d.media_lines)
        for (const auto& a : m.attrs) n += attr_if<T>(a) != nullptr;
    return n;
}

// The expected kinds stand in the order of the file's media lines, and their number is checked
// too.
struct Fixture {
    const char* file;
    std::vector<MediaType::Kind> media;
};

class Corpus : public ::testing::TestWithParam<Fixture> {};

// Counts the lines of each sort in the raw text and compares that with the typed attributes
// parsed. A line that fell back to Other would leave the typed count one short, so a silent
// fallback shows up as a mismatch.
TEST_P(Corpus, ParsesWithTypedLines) {
    const auto& fx = GetParam();
    std::string text = testing::fixture(fx.file);
    ASSERT_FALSE(text.empty());
    auto r = parse_sdp(text);
    ASSERT_TRUE(r) << r.error().text();
    const auto& d = r->description;
    // The sizes must agree before the loop indexes both vectors with one counter.
    ASSERT_EQ(d.media_lines.size(), fx.media.size());
    for (std::size_t i = 0; i < fx.media.size(); ++i) EXPECT_EQ(d.media_lines[i].typ.kind(), fx.media[i]);
    EXPECT_EQ(media_count<Candidate>(d), lines_starting(text, "a=candidate:"));
    // A fingerprint may stand at session level or under a media line, so both places are summed
    // before the comparison.
    EXPECT_EQ(media_count<Fingerprint>(d) + std::count_if(d.session.attrs.begin(), d.session.attrs.end(),
                                                          [](const auto& a) {
                                                              return std::holds_alternative<Fingerprint>(a);
                                                          }),
              lines_starting(text, "a=fingerprint:"));
    EXPECT_EQ(media_count<ExtMap>(d), lines_starting(text, "a=extmap:"));
    EXPECT_EQ(media_count<RtpMap>(d), lines_starting(text, "a=rtpmap:"));
    EXPECT_EQ(media_count<Fmtp>(d), lines_starting(text, "a=fmtp:"));
    EXPECT_EQ(media_count<RtcpFb>(d), lines_starting(text, "a=rtcp-fb:"));
    EXPECT_EQ(media_count<SsrcLine>(d), lines_starting(text, "a=ssrc:"));
    // The tracked parser must accept the same text and give an equal result, so a change to one
    // path that is not matched in the other fails here.
    auto full = detail::parse_sdp_tracked(text);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, *r);
    bool grouped = std::any_of(d.session.attrs.begin(), d.session.attrs.end(),
                               [](const auto& a) { return std::holds_alternative<Group>(a); });
    EXPECT_TRUE(grouped);
    for (const auto& m : d.media_lines) {
        for (const auto& a : m.attrs) {
            // A fixture without candidates passes this loop with nothing checked; the count above
            // is what shows that none were lost.
            if (const auto* c = attr_if<Candidate>(a)) {
                EXPECT_TRUE(c->addr.ip.is_loopback());
            }
        }
    }
}

using K = MediaType::Kind;
INSTANTIATE_TEST_SUITE_P(
    Browsers, Corpus,
    ::testing::Values(Fixture{"chromium_recvonly_video_two_channels.sdp", {K::Video, K::Application}},
                      Fixture{"chromium_audio_video.sdp", {K::Audio, K::Video}},
                      Fixture{"chromium_data_channel_only.sdp", {K::Application}},
                      Fixture{"chromium_h264_only.sdp", {K::Video, K::Application}},
                      Fixture{"chromium_ice_restart.sdp", {K::Audio, K::Video}},
                      Fixture{"firefox_recvonly_video_two_channels.sdp", {K::Video, K::Application}},
                      Fixture{"firefox_audio_video.sdp", {K::Audio, K::Video}},
                      Fixture{"firefox_data_channel_only.sdp", {K::Application}},
                      Fixture{"firefox_ice_restart.sdp", {K::Audio, K::Video}}),
    [](const auto& info) {
        // The case name is the file name up to the first dot, since a dot is not allowed in a test
        // name: chromium_audio_video.sdp becomes chromium_audio_video. Two fixtures must therefore
        // differ before the dot.
        std::string name = info.param.file;
        return name.substr(0, name.find('.'));
    });

// Returns the first match on this one media line, or nullptr. The pointer leads into m, so the
// parsed result must stay alive while it is used.
const ExtMap* extmap_with_id(const MediaLine& m, std::uint8_t id) {
    for (const auto& a : m.attrs)
        if (const auto* e = std::get_if<ExtMap>(&a); e && e->id == id) return e;
    return nullptr;
}

TEST(CorpusDetails, ChromiumSharesIdsAcrossTheBundle) {
    auto r = parse_sdp(testing::fixture("chromium_audio_video.sdp"));
    ASSERT_TRUE(r);
    const auto& lines = r->description.media_lines;
    // Id 3 must mean the same extension on the audio and the video line, each of which declares it
    // for itself.
    const auto* audio_twcc = extmap_with_id(lines[0], 3);
    const auto* video_twcc = extmap_with_id(lines[1], 3);
    ASSERT_TRUE(audio_twcc && video_twcc);
    EXPECT_EQ(audio_twcc->ext.kind(), ExtensionKind::TransportSequenceNumber);
    EXPECT_EQ(video_twcc->ext.kind(), ExtensionKind::TransportSequenceNumber);
    const auto* id14 = extmap_with_id(lines[1], 14);
    ASSERT_TRUE(id14);
    EXPECT_EQ(id14->ext.kind(), ExtensionKind::TransmissionTimeOffset);
}

TEST(CorpusDetails, FirefoxExtmapDirectionsAreDropped) {
    std::string text = testing::fixture("firefox_audio_video.sdp");
    // Makes sure the fixture still has an extmap with a direction. Without this, a newly gathered
    // file lacking one would pass and test nothing.
    ASSERT_NE(text.find("a=extmap:2/recvonly urn:ietf:params:rtp-hdrext:csrc-audio-level"), std::string::npos);
    auto r = parse_sdp(text);
    ASSERT_TRUE(r);
    const auto* e = extmap_with_id(r->description.media_lines[0], 2);
    ASSERT_TRUE(e);
    // An unrecognized URI is kept as text, and the "/recvonly" after the id ends up in neither the
    // id nor the URI.
    EXPECT_EQ(e->ext.kind(), ExtensionKind::UnknownUri);
    EXPECT_EQ(e->ext.uri(), "urn:ietf:params:rtp-hdrext:csrc-audio-level");
}

TEST(CorpusDetails, IceRestartChangesCredentials) {
    auto first = parse_sdp(testing::fixture("chromium_audio_video.sdp"));
    auto again = parse_sdp(testing::fixture("chromium_ice_restart.sdp"));
    ASSERT_TRUE(first && again);
    // Gives the first ufrag of the line, or an empty string. If both offers lacked one, the two
    // empty strings would be equal and the test would fail.
    auto ufrag = [](const MediaLine& m) {
        for (const auto& a : m.attrs)
            if (const auto* u = std::get_if<IceUfrag>(&a)) return u->value.str();
        return std::string();
    };
    EXPECT_NE(ufrag(first->description.media_lines[0]), ufrag(again->description.media_lines[0]));
    // The mid must stay the same while the ufrag changes, which shows that the same line was
    // offered again with new credentials.
    EXPECT_EQ(first->description.media_lines[0].mid(), again->description.media_lines[0].mid());
}

}  // namespace
}  // namespace pelago::sdp
