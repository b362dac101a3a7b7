/*
 * Runs hand-built media lines and sessions through the consistency checks, with no SDP text
 * parsed. check_media_lines returns a message, or nothing when the line passes; check_session
 * returns a result whose error is an inconsistent SdpError. Both tables compare the exact wording,
 * so a changed message must be changed here too.
 */
#include "media/sdp/check.hpp"

#include <gtest/gtest.h>

namespace pelago::sdp {
namespace {

// Sets the four fields the rows vary and leaves the rest of MediaLine at its defaults. A rule that
// reads another field needs it set here as well.
MediaLine line(MediaType::Kind kind, MediaProto proto, std::vector<Pt> pts, std::vector<MediaAttribute> attrs) {
    MediaLine m;
    m.typ = MediaType(kind);
    m.proto = proto;
    m.pts = std::move(pts);
    m.attrs = std::move(attrs);
    return m;
}

TEST(CheckMediaLines, Rules) {
    using K = MediaType::Kind;
    const Mid mid0 = Mid::from_str("0");
    struct Row {
        const char* name;
        MediaLine line;
        std::optional<std::string> expected;
    };
    // A data channel passes with a mid alone, while audio and video also need one direction and a
    // payload type. Types 0, 8, 9 and 13 pass without an rtpmap, but 96 needs exactly one. Repeats
    // count even when equal, as the two Setup::Active show. The row without attributes also lacks
    // a direction, yet reports the mid, so the mid is checked first.
    const Row rows[] = {
        {"data channel", line(K::Application, MediaProto::Sctp, {}, {mid0}), std::nullopt},
        {"no attributes", line(K::Audio, MediaProto::Srtp, {0}, {}), "Media is missing a=mid: audio UDP/TLS/RTP/SAVPF"},
        {"two mids", line(K::Application, MediaProto::Sctp, {}, {mid0, mid0}),
         "Media has more than one a=mid: application UDP/DTLS/SCTP"},
        {"two setups", line(K::Video, MediaProto::Srtp, {0}, {mid0, Setup::Active, Setup::Active, SendRecv{}}),
         "Expected 0 or 1 a=setup: line for mid: 0"},
        {"two directions", line(K::Audio, MediaProto::Srtp, {0}, {mid0, SendRecv{}, RecvOnly{}}),
         "Expected exactly one of a=sendrecv, a=sendonly, a=recvonly, a=inactive for mid: 0"},
        {"no direction", line(K::Audio, MediaProto::Srtp, {0}, {mid0}),
         "Expected exactly one of a=sendrecv, a=sendonly, a=recvonly, a=inactive for mid: 0"},
        {"no pts", line(K::Video, MediaProto::Srtp, {}, {mid0, SendRecv{}}), "Expected at least one PT for mid: 0"},
        {"static pt", line(K::Video, MediaProto::Srtp, {0, 8, 9, 13}, {mid0, SendRecv{}}), std::nullopt},
        {"missing rtpmap", line(K::Video, MediaProto::Srtp, {96}, {mid0, SendRecv{}}), "Missing a=rtp_map:96 for mid: 0"},
        {"two rtpmaps",
         line(K::Video, MediaProto::Srtp, {96},
              {mid0, SendRecv{}, RtpMap{96, Codec::H264, 90000, {}}, RtpMap{96, Codec::H264, 90000, {}}}),
         "More than one a=rtp_map:96 for mid: 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(check_media_lines(row.line), row.expected);
    }
}

TEST(CheckSession, GroupAndMidOrder) {
    using K = MediaType::Kind;
    const Mid m0 = Mid::from_str("0"), m1 = Mid::from_str("1");
    auto good = [](Mid mid) { return line(K::Audio, MediaProto::Srtp, {0}, {mid, SendRecv{}}); };
    // Fails check_media_lines because its payload type list is empty; good differs only in having
    // type 0.
    auto bad = [](Mid mid) { return line(K::Audio, MediaProto::Srtp, {}, {mid, SendRecv{}}); };
    auto with = [](std::vector<SessionAttribute> attrs, std::vector<MediaLine> lines) {
        SessionDescription d;
        d.session.attrs = std::move(attrs);
        d.media_lines = std::move(lines);
        return d;
    };
    struct Row {
        const char* name;
        SessionDescription d;
        std::optional<std::string> error;
    };
    const Row rows[] = {
        {"no group", with({Other{"x"}}, {good(m0)}), "Session attribute a=group missing"},
        {"group in another order, lines pass", with({Group{"BUNDLE", {m1, m0}}}, {good(m0), good(m1)}), std::nullopt},
        {"first group whatever its semantics", with({Group{"LS", {m0}}, Group{"BUNDLE", {m1}}}, {good(m0)}),
         std::nullopt},
        {"failing line must carry the group's mid", with({Group{"BUNDLE", {m1, m0}}}, {bad(m0), good(m1)}),
         "Mid order not matching a=group 0 != 1"},
        {"failing line with the group's mid, then a good one", with({Group{"BUNDLE", {m0, m1}}}, {bad(m0), good(m1)}),
         std::nullopt},
        {"failing line without a mid", with({Group{"BUNDLE", {m0}}}, {line(K::Audio, MediaProto::Srtp, {0}, {})}),
         "Mid order not matching a=group  != 0"},
        {"group shorter than the lines", with({Group{"BUNDLE", {}}}, {bad(m0)}), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = check_session(row.d);
        if (row.error) {
            // Stops before r.error() is read from a result that holds none. It also leaves the
            // whole test, so later rows do not run.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), SdpError::inconsistent(*row.error));
        } else {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a passing result.
            EXPECT_TRUE(r) << r.error().text();
        }
    }
}

}  // namespace
}  // namespace pelago::sdp
