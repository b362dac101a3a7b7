#include "media/sdp/check.hpp"

#include <gtest/gtest.h>

namespace pelago::sdp {
namespace {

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

}  // namespace
}  // namespace pelago::sdp
