/*
 * Pins the exact text the writer gives for single attributes at both levels and for a whole
 * description. The tables pair a value with its full line, "\r\n" included; an empty string means
 * that the attribute must write no line at all. The full-description test adds what single
 * attributes can't show: the order of the fixed lines, the place of the bandwidth, and the m= line
 * of disabled, application and other media. A death test covers the one value that must never
 * reach the writer.
 */
#include "media/sdp/write.hpp"

#include <gtest/gtest.h>

#include "media/ice/addr.hpp"

namespace pelago::sdp {
namespace {

// The writers append to the string they are given, so each call starts from an empty one to see
// its own line alone.
std::string media_text(const MediaAttribute& a) {
    std::string out;
    write_media_attribute(out, a);
    return out;
}
std::string session_text(const SessionAttribute& a) {
    std::string out;
    write_session_attribute(out, a);
    return out;
}

// An inactive layer is the one written with "~".
SimulcastLayer layer(std::string rid, bool active = true) { return {{std::move(rid), active}, std::nullopt}; }

TEST(WriteSdp, MediaAttributeForms) {
    // 0x0A needs its leading zero and 0xFF its upper case, so both show in the expected
    // "0A:FF:10".
    const Fingerprint fp{"sha-256", {0x0A, 0xFF, 0x10}};
    struct Row {
        MediaAttribute attr;
        std::string text;
    };
    // Rows worth knowing before a change: fmtp parameters of the unknown kind take no separator,
    // and a list of nothing else writes no line. A rid line puts pt= ahead of the restrictions and
    // does not show its active flag. A simulcast line leaves out the layer attributes, here "k=v",
    // and a munged simulcast writes nothing even with a layer in it. The ssrc 4294967295 is the
    // largest 32-bit value, which must not turn negative.
    const Row rows[] = {
        {Rtcp{"9 IN IP4 0.0.0.0"}, "a=rtcp:9 IN IP4 0.0.0.0\r\n"},
        {IceUfrag{"uf"}, "a=ice-ufrag:uf\r\n"},
        {IcePwd{"pw"}, "a=ice-pwd:pw\r\n"},
        {IceOptions{"trickle"}, "a=ice-options:trickle\r\n"},
        {fp, "a=fingerprint:sha-256 0A:FF:10\r\n"},
        {Setup::ActPass, "a=setup:actpass\r\n"},
        {Setup::Active, "a=setup:active\r\n"},
        {Setup::Passive, "a=setup:passive\r\n"},
        {Mid::from_str("v0"), "a=mid:v0\r\n"},
        {SctpPort{5000}, "a=sctp-port:5000\r\n"},
        {MaxMessageSize{262144}, "a=max-message-size:262144\r\n"},
        {SctpInit{"abc"}, "a=sctp-init:abc\r\n"},
        {ExtMap{3, Extension(ExtensionKind::TransportSequenceNumber)},
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"},
        {ExtMap{14, extension_from_uri("urn:x-own")}, "a=extmap:14 urn:x-own\r\n"},
        {RecvOnly{}, "a=recvonly\r\n"},
        {SendRecv{}, "a=sendrecv\r\n"},
        {SendOnly{}, "a=sendonly\r\n"},
        {Inactive{}, "a=inactive\r\n"},
        {Msid{"s", "t"}, "a=msid:s t\r\n"},
        {RtcpMux{}, "a=rtcp-mux\r\n"},
        {RtcpMuxOnly{}, "a=rtcp-mux-only\r\n"},
        {RtcpRsize{}, "a=rtcp-rsize\r\n"},
        {EndOfCandidates{}, "a=end-of-candidates\r\n"},
        {RtpMap{96, Codec::H264, 90000, std::nullopt}, "a=rtpmap:96 H264/90000\r\n"},
        {RtpMap{111, Codec::Opus, 48000, 2}, "a=rtpmap:111 opus/48000/2\r\n"},
        {RtpMap{101, Codec::TelephoneEvent, 8000, std::nullopt}, "a=rtpmap:101 telephone-event/8000\r\n"},
        {RtcpFb{96, "nack pli"}, "a=rtcp-fb:96 nack pli\r\n"},
        {Fmtp{96, {fmtp::LevelAsymmetryAllowed{true}, fmtp::PacketizationMode{1}, fmtp::ProfileLevelId{0x42e01f}}},
         "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"},
        {Fmtp{97, {fmtp::Apt{96}}}, "a=fmtp:97 apt=96\r\n"},
        {Fmtp{63, {fmtp::RedPt{111}}}, "a=fmtp:63 111/111\r\n"},
        {Fmtp{96, {}}, ""},
        {Fmtp{109, {fmtp::Unknown{}, fmtp::Stereo{true}, fmtp::Unknown{}, fmtp::UseInbandFec{true}}},
         "a=fmtp:109 stereo=1;useinbandfec=1\r\n"},
        {Fmtp{120, {fmtp::Unknown{}, fmtp::Unknown{}}}, ""},
        {RidLine{"q", "send", {}, {{"max-width", "640"}, {"max-height", "360"}}, true},
         "a=rid:q send max-width=640;max-height=360\r\n"},
        {RidLine{"q", "send", {96, 97}, {{"max-width", "640"}, {"max-height", "360"}}, true},
         "a=rid:q send pt=96,97;max-width=640;max-height=360\r\n"},
        {RidLine{"h", "recv", {96}, {}, false}, "a=rid:h recv pt=96\r\n"},
        {RidLine{"h", "recv", {}, {}, true}, "a=rid:h recv\r\n"},
        {Simulcast{{{layer("h"), layer("m", false)}}, {}, false}, "a=simulcast:send h;~m\r\n"},
        {Simulcast{{}, {{layer("h"), layer("l")}}, false}, "a=simulcast:recv h;l\r\n"},
        {Simulcast{{{layer("a")}}, {{layer("b", false)}}, false}, "a=simulcast:send a recv ~b\r\n"},
        {Simulcast{{{SimulcastLayer{{"a", true}, std::vector<KeyValue>{{"k", "v"}}}}}, {}, false},
         "a=simulcast:send a\r\n"},
        {Simulcast{{{layer("a")}}, {}, true}, ""},
        {SsrcGroup{"FID", {1, 4294967295u}}, "a=ssrc-group:FID 1 4294967295\r\n"},
        {SsrcLine{7, "cname", "x y"}, "a=ssrc:7 cname:x y\r\n"},
        {Other{"x-foo:1"}, "a=x-foo:1\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(media_text(row.attr), row.text);
    }
    // Built by hand, outside the table. The fields not set here still show in the line, as
    // component 1, udp and typ host.
    ice::Candidate c;
    c.foundation = "1";
    c.priority = 2130706431;
    c.addr = ice::SocketAddr{*ice::IpAddr::parse("127.0.0.1"), 5000};
    // The first check ties the writer to `to_sdp`; the second fixes the text itself, so that a
    // change in `to_sdp` can't pass unseen.
    EXPECT_EQ(media_text(c), "a=" + c.to_sdp() + "\r\n");
    EXPECT_EQ(media_text(c), "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n");
}

TEST(WriteSdp, SessionAttributeForms) {
    struct Row {
        SessionAttribute attr;
        std::string text;
    };
    // The msid-semantic form has a space after the colon, and with no stream ids the space after
    // "WMS" stays at the end of the line. Fingerprint bytes given in lower-case hex come out in
    // upper case.
    const Row rows[] = {
        {Group{"BUNDLE", {Mid::from_str("0"), Mid::from_str("1")}}, "a=group:BUNDLE 0 1\r\n"},
        {MsidSemantic{"WMS", {"a", "b"}}, "a=msid-semantic: WMS a b\r\n"},
        {MsidSemantic{"WMS", {}}, "a=msid-semantic: WMS \r\n"},
        {ExtmapAllowMixed{}, "a=extmap-allow-mixed\r\n"},
        {IceLite{}, "a=ice-lite\r\n"},
        {IceUfrag{"u"}, "a=ice-ufrag:u\r\n"},
        {IcePwd{"p"}, "a=ice-pwd:p\r\n"},
        {IceOptions{"trickle"}, "a=ice-options:trickle\r\n"},
        {Fingerprint{"sha-256", {0xab, 0x01}}, "a=fingerprint:sha-256 AB:01\r\n"},
        {Setup::Active, "a=setup:active\r\n"},
        {EndOfCandidates{}, "a=end-of-candidates\r\n"},
        {Other{"x-foo:1"}, "a=x-foo:1\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(session_text(row.attr), row.text);
    }
}

TEST(WriteSdp, SessionAndMediaLines) {
    SessionDescription d;
    // The largest unsigned 64-bit value, 20 digits, to show that the id is neither cut nor written
    // as signed.
    d.session.id = 18446744073709551615u;
    d.session.bandwidth = Bandwidth{"AS", "30"};
    d.session.attrs = {IceLite{}};
    // Disabled and without payload types: the port becomes 0, and the m= line keeps the space that
    // would precede the first type.
    MediaLine empty;
    empty.typ = MediaType(MediaType::Kind::Video);
    empty.disabled = true;
    MediaLine app;
    app.typ = MediaType(MediaType::Kind::Application);
    app.proto = MediaProto::Sctp;
    app.pts = {5, 6};  // written as the data channel's format whatever it holds
    app.bandwidth = Bandwidth{"TIAS", "1"};
    // A media type outside the known kinds keeps its own name, "text", and lists its payload types
    // like audio or video.
    MediaLine other;
    other.typ = MediaType::other("text");
    other.pts = {0, 96};
    other.attrs = {Other{"x-foo:1"}};
    d.media_lines = {empty, app, other};
    // The bandwidth stands before "t=" at the session level but after "c=" in a media section.
    // Compared as one string, so that a line out of place fails as surely as a wrong one.
    EXPECT_EQ(write_sdp(d),
              "v=0\r\n"
              "o=pelago-0.24.1 18446744073709551615 2 IN IP4 0.0.0.0\r\n"
              "s=-\r\n"
              "b=AS:30\r\n"
              "t=0 0\r\n"
              "a=ice-lite\r\n"
              "m=video 0 UDP/TLS/RTP/SAVPF \r\n"
              "c=IN IP4 0.0.0.0\r\n"
              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
              "c=IN IP4 0.0.0.0\r\n"
              "b=TIAS:1\r\n"
              "m=text 9 UDP/TLS/RTP/SAVPF 0 96\r\n"
              "c=IN IP4 0.0.0.0\r\n"
              "a=x-foo:1\r\n");
}

TEST(WriteSdpDeath, EmptySimulcastIsAProgrammingError) {
    // A default `Simulcast` has no layers and is not munged, so it gets past the early return and
    // reaches the fatal call. EXPECT_DEATH runs the statement in a child process and matches the
    // message against its error output.
    EXPECT_DEATH(media_text(Simulcast{}), "Empty a=simulcast");
}

}  // namespace
}  // namespace pelago::sdp
