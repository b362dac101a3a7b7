// parse_sdp(write_sdp(d)) gives d back, less what the writer leaves out by
// rule, for the answers the builder makes and for real browser offers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "media/ice/addr.hpp"
#include "media/sdp/local.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/tests/fake_session.hpp"
#include "media/sdp/tests/fixture.hpp"
#include "media/sdp/tests/round_trip.hpp"
#include "media/sdp/write.hpp"

namespace pelago::sdp {
namespace {

using namespace testing;

// Where two descriptions first differ, as a text to read.
std::string first_difference(const SessionDescription& a, const SessionDescription& b) {
    // Serves the failure message only; whether two descriptions are equal is decided by ==.
    // Session parts come first, then each m-line in order, and the first mismatch returns. An
    // empty result means that none of the parts looked at here differ.
    if (a.session.id != b.session.id || a.session.bandwidth != b.session.bandwidth) return "session lines";
    // Sizes are compared before elements, here and for the media lines, so the shared index cannot
    // run past the shorter list.
    if (a.session.attrs.size() != b.session.attrs.size()) return "session attribute count";
    for (std::size_t j = 0; j < a.session.attrs.size(); ++j) {
        if (a.session.attrs[j] == b.session.attrs[j]) continue;
        // Both records are written out to be readable. The texts can look alike when the
        // difference lies in a field that is not written, such as a candidate's base; the index
        // still tells which record it is.
        std::string tx, ty;
        write_session_attribute(tx, a.session.attrs[j]);
        write_session_attribute(ty, b.session.attrs[j]);
        return "session attribute " + std::to_string(j) + ": " + tx + " vs " + ty;
    }
    if (a.media_lines.size() != b.media_lines.size()) return "number of media lines";
    for (std::size_t i = 0; i < a.media_lines.size(); ++i) {
        const MediaLine &x = a.media_lines[i], &y = b.media_lines[i];
        if (x.attrs.size() != y.attrs.size()) return "attribute count of m-line " + std::to_string(i);
        for (std::size_t j = 0; j < x.attrs.size(); ++j) {
            if (x.attrs[j] == y.attrs[j]) continue;
            std::string tx, ty;
            write_media_attribute(tx, x.attrs[j]);
            write_media_attribute(ty, y.attrs[j]);
            return "m-line " + std::to_string(i) + " attribute " + std::to_string(j) + ": " + tx + " vs " + ty;
        }
        // The attributes are known to match by now, so what differs is another field of the
        // m-line.
        if (!(x == y)) return "m-line " + std::to_string(i);
    }
    return "";
}

// An ASSERT here leaves only this helper, so a caller that loops goes on to its next offer.
void expect_round_trip(const SessionDescription& d) {
    const std::string text = write_sdp(d);
    auto back = parse_sdp(text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << text;
    const SessionDescription want = normalised_for_round_trip(d);
    EXPECT_TRUE(back->description == want) << first_difference(back->description, want) << "\n" << text;
    // Holds without normalising: what the writer leaves out is already gone from the description
    // read back, so a second writing must give the same bytes.
    EXPECT_EQ(write_sdp(back->description), text);
}

TEST(RoundTrip, EveryCorpusOffer) {
    std::size_t seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(testing::data_dir())) {
        if (e.path().extension() != ".sdp") continue;
        SCOPED_TRACE(e.path().filename().string());
        auto offer = parse_sdp(testing::fixture(e.path().filename()));
        ASSERT_TRUE(offer) << offer.error().text();
        expect_round_trip(offer->description);
        ++seen;
    }
    // With no .sdp files the loop would pass without testing anything; this floor makes a missing
    // or thinned-out corpus fail.
    EXPECT_GE(seen, 9u);
}

TEST(RoundTrip, BuilderAnswers) {
    FakeSession s;
    LocalMedia v = media("0", 1, MediaKind::Video, {96, 97, 45});
    v.extensions = ExtensionMap::standard();
    // Layer h carries a max-width, which the writer does not write; normalised_for_round_trip
    // clears layer attributes on the expected side for that reason.
    v.simulcast = Simulcast{{}, {{SimulcastLayer{{"h", true}, std::vector<KeyValue>{{"max-width", "1280"}}},
                                 SimulcastLayer{{"l", false}, std::nullopt}}},
                            false};
    LocalMedia a = media("a", 0, MediaKind::Audio, {111, 0, 101}, Direction::SendRecv);
    LocalMedia off = media("x", 3, MediaKind::Audio, {}, Direction::Inactive);
    off.disabled = true;
    s.media_list = {v, a, off};
    s.channel = DataChannelLine{Mid::from_str("d"), 2};
    PayloadParams opus;
    opus.pt = 111;
    opus.red = 63;
    opus.spec = {Codec::Opus, 48000, 2, {}};
    opus.spec.format.min_p_time = 10;
    opus.spec.format.use_inband_fec = true;
    PayloadParams pcmu;
    pcmu.pt = 0;
    pcmu.spec = {Codec::Pcmu, 8000, std::nullopt, {}};
    PayloadParams te;
    te.pt = 101;
    te.spec = {Codec::TelephoneEvent, 8000, std::nullopt, {}};
    PayloadParams h265;
    h265.pt = 45;
    h265.spec = {Codec::H265, 90000, std::nullopt, {}};
    h265.spec.format.h265_ptl = ProfileTierLevel{0, 0, 93};
    // The payload types listed by the media above need their records here: 111, 0, 101 and 45 have
    // their own, while 96 and 97 come in through h264_record.
    s.config = {h264_record(96, 97), opus, pcmu, te, h265};
    // One entry has both numbers and the other lacks the second, so both forms reach the builder.
    s.send[Mid::from_str("0")] = {{1, 2}, {3, std::nullopt}};
    s.lite = true;

    LocalDescriptionInputs in;
    Candidate c;
    c.foundation = "7";
    c.priority = 1694498815;
    c.kind = ice::CandidateKind::ServerReflexive;
    c.addr = ice::SocketAddr{*ice::IpAddr::parse("127.0.0.2"), 6000};
    c.raddr = ice::SocketAddr{*ice::IpAddr::parse("127.0.0.1"), 5000};
    // The candidate line has a place for raddr but none for base. Setting base checks that its
    // loss is covered by the normalising rules.
    c.base = *c.raddr;
    c.ufrag = "uf";
    in.candidates = {c};
    in.ice_ufrag = "uf";
    // Twenty-two characters, the shortest password ICE permits.
    in.ice_pwd = "0123456789abcdefghijkl";
    in.sctp_init = "AAAA";
    // Thirty-two bytes, the length of a SHA-256 digest.
    in.fingerprint = Fingerprint{"sha-256", std::vector<std::uint8_t>(32, 0xA5)};
    in.setup = Setup::Active;
    pending::AddMedia add;
    add.mid = Mid::from_str("p");
    add.stream_id = "sp";
    add.track_id = "tp";
    add.cname = "cp";
    add.kind = MediaKind::Video;
    add.pts = {96};
    add.ssrcs = {{9, 10}};
    add.send_layers = {RidLayer{Rid::from_str("q"), std::nullopt}};
    // One change adds a section p that media_list does not have; the other turns the existing a
    // from SendRecv to RecvOnly. The description is thus built from the session's state and from
    // changes still pending.
    in.pending = std::vector<PendingChange>{add, pending::SetDirection{Mid::from_str("a"), Direction::RecvOnly}};

    expect_round_trip(build_local_description(s, in));

    SCOPED_TRACE("a session without media: a group and an msid-semantic with no ids");
    // Such lines come back from the grammar as plain text, so the normalised copy holds them as
    // Other, with the blank that stands before the absent ids. Without that step the typed records
    // would not compare equal.
    FakeSession bare;
    expect_round_trip(build_local_description(bare, LocalDescriptionInputs{}));
}

}  // namespace
}  // namespace pelago::sdp
