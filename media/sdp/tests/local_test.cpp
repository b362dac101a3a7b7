/*
 * Builds local descriptions from a fake session and checks them as exact text, as attribute lines
 * or as typed fields. The fixtures give one H.264 video line and one data channel, and each test
 * adds or alters what it needs before calling `build_local_description`. Between them the tests
 * cover line order, rejected lines, filtering of extensions and payload types, and pending changes
 * that aren't yet part of the session. Values such as mids, ports and stream ids recur in the
 * expected text, so a change to a shared helper affects several tests.
 */
#include "media/sdp/local.hpp"

#include <gtest/gtest.h>

#include "media/ice/addr.hpp"
#include "media/sdp/tests/fake_session.hpp"
#include "media/sdp/write.hpp"

namespace pelago::sdp {
namespace {

using namespace testing;

// The port is the one thing that varies, so two of these candidates can be told apart only by it.
// `base` must be copied after `addr` is filled in.
Candidate host(std::uint16_t port) {
    Candidate c;
    c.foundation = "1";
    c.priority = 2130706431;
    c.addr = ice::SocketAddr{*ice::IpAddr::parse("127.0.0.1"), port};
    c.base = c.addr;
    return c;
}

// The fingerprint bytes are picked to show the written form: 0x0A keeps its leading zero and both
// bytes come out in upper case, as `0A:FF`.
LocalDescriptionInputs inputs() {
    LocalDescriptionInputs in;
    in.candidates = {host(5000)};
    in.ice_ufrag = "uf";
    in.ice_pwd = "pw";
    in.fingerprint = Fingerprint{"sha-256", {0x0A, 0xFF}};
    in.setup = Setup::Passive;
    return in;
}

// Video "0" at index 0 sending H.264 96 with RTX 97, the data channel "1" at 1.
FakeSession video_and_channel() {
    // `AudioLevel` sits at id 1 on purpose: it doesn't belong on a video line, so the written
    // extmaps start at 2 and the ids of the others don't close up.
    FakeSession s;
    LocalMedia v = media("0", 0, MediaKind::Video, {96, 97});
    v.extensions.set(1, Extension(ExtensionKind::AudioLevel));
    v.extensions.set(2, Extension(ExtensionKind::AbsoluteSendTime));
    v.extensions.set(3, Extension(ExtensionKind::TransportSequenceNumber));
    v.extensions.set(4, Extension(ExtensionKind::RtpMid));
    s.media_list = {v};
    s.channel = DataChannelLine{Mid::from_str("1"), 1};
    s.config = {h264_record(96, 97)};
    // The pair is the main SSRC and its repair SSRC. It gives the `FID 1111 2222` group as well as
    // cname and msid lines for both numbers.
    s.send[Mid::from_str("0")] = {{1111, 2222}};
    return s;
}

// Writes each attribute as the real writer does, then cuts the final two bytes, the CRLF. An
// attribute that wrote fewer than two bytes would make the `substr` length wrap around and keep
// the text as it is.
std::vector<std::string> lines_of(const MediaLine& l) {
    std::vector<std::string> out;
    for (const auto& a : l.attrs) {
        std::string t;
        write_media_attribute(t, a);
        out.push_back(t.substr(0, t.size() - 2));
    }
    return out;
}

// Matches at the start of a line only, so `a=extmap:5` would also match an id such as 50; pass a
// longer prefix where that matters.
bool has_line(const MediaLine& l, std::string_view prefix) {
    for (const auto& t : lines_of(l))
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

// Compares the whole text, so the order of attributes is part of the check as well as their
// content. Candidates appear under the video alone, while the ICE credentials, fingerprint and
// setup are repeated under the data channel.
TEST(BuildLocalDescription, VideoAndDataChannelExactText) {
    FakeSession s = video_and_channel();
    EXPECT_EQ(write_sdp(build_local_description(s, inputs())),
              "v=0\r\n"
              "o=pelago-0.24.1 4611686018427387904 2 IN IP4 0.0.0.0\r\n"
              "s=-\r\n"
              "t=0 0\r\n"
              "a=group:BUNDLE 0 1\r\n"
              "a=extmap-allow-mixed\r\n"
              "a=msid-semantic: WMS st\r\n"
              "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
              "c=IN IP4 0.0.0.0\r\n"
              "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n"
              "a=ice-ufrag:uf\r\n"
              "a=ice-pwd:pw\r\n"
              "a=ice-options:trickle\r\n"
              "a=fingerprint:sha-256 0A:FF\r\n"
              "a=setup:passive\r\n"
              "a=mid:0\r\n"
              "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
              "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
              "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
              "a=sendonly\r\n"
              "a=msid:st tr0\r\n"
              "a=rtcp-mux\r\n"
              "a=rtpmap:96 H264/90000\r\n"
              "a=rtcp-fb:96 transport-cc\r\n"
              "a=rtcp-fb:96 goog-remb\r\n"
              "a=rtcp-fb:96 ccm fir\r\n"
              "a=rtcp-fb:96 nack\r\n"
              "a=rtcp-fb:96 nack pli\r\n"
              "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
              "a=rtpmap:97 rtx/90000\r\n"
              "a=fmtp:97 apt=96\r\n"
              "a=ssrc:1111 cname:cn\r\n"
              "a=ssrc:1111 msid:st tr0\r\n"
              "a=ssrc:2222 cname:cn\r\n"
              "a=ssrc:2222 msid:st tr0\r\n"
              "a=ssrc-group:FID 1111 2222\r\n"
              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
              "c=IN IP4 0.0.0.0\r\n"
              "a=ice-ufrag:uf\r\n"
              "a=ice-pwd:pw\r\n"
              "a=ice-options:trickle\r\n"
              "a=fingerprint:sha-256 0A:FF\r\n"
              "a=setup:passive\r\n"
              "a=mid:1\r\n"
              "a=sctp-port:5000\r\n"
              "a=max-message-size:262144\r\n");
}

TEST(BuildLocalDescription, DisabledMediaAndWhereCandidatesGo) {
    FakeSession s = video_and_channel();
    // A rejected audio line at index 0 with nothing to offer; video moves to 1,
    // the channel to 2.
    LocalMedia a = media("a", 0, MediaKind::Audio, {}, Direction::Inactive);
    a.disabled = true;
    // The video keeps its place in the list but gets index 1, and the audio is appended with index
    // 0. The result must therefore be ordered by index and not by list position.
    s.media_list[0].index = 1;
    s.media_list.push_back(a);
    s.channel->index = 2;
    // The rejected line is given an SSRC, so that the missing `a=ssrc:` line below comes from the
    // rejection and not from having nothing to write.
    s.send[Mid::from_str("a")] = {{7, std::nullopt}};
    auto in = inputs();
    in.candidates.push_back(host(5001));
    auto d = build_local_description(s, in);
    ASSERT_EQ(d.media_lines.size(), 3u);
    // Index 0 holds the audio although it was added to the list last.
    const MediaLine& rejected = d.media_lines[0];
    EXPECT_TRUE(rejected.disabled);
    EXPECT_EQ(rejected.pts, std::vector<Pt>{0});  // a rejected line still lists a format
    EXPECT_FALSE(has_line(rejected, "a=msid:"));
    EXPECT_FALSE(has_line(rejected, "a=ssrc:"));
    EXPECT_FALSE(has_line(rejected, "a=candidate:"));
    // The rejected mid "a" is left out of the bundle, which is why the candidates go to the video,
    // the first line that is in it.
    EXPECT_EQ(std::get<Group>(d.session.attrs[0]).mids, (std::vector<Mid>{Mid::from_str("0"), Mid::from_str("1")}));
    // The candidates, in order, head the first bundled line and no other.
    auto video_lines = lines_of(d.media_lines[1]);
    EXPECT_EQ(video_lines[0], "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host");
    EXPECT_EQ(video_lines[1], "a=candidate:1 1 udp 2130706431 127.0.0.1 5001 typ host");
    EXPECT_EQ(video_lines[2], "a=ice-ufrag:uf");
    EXPECT_FALSE(has_line(d.media_lines[2], "a=candidate:"));
    std::string text = write_sdp(d);
    // Port 0 marks the line as rejected in the text, and the trailing 0 is the placeholder format
    // checked above.
    EXPECT_NE(text.find("m=audio 0 UDP/TLS/RTP/SAVPF 0\r\n"), std::string::npos);
}

TEST(BuildLocalDescription, ALineWhosePayloadTypesMatchNoRecordIsRejectedAndItsStreamLeftOut) {
    FakeSession s = video_and_channel();
    // A video line offering only 120, for which the session has no record,
    // in a stream of its own.
    LocalMedia orphan = media("2", 2, MediaKind::Video, {120});
    // A stream id of its own makes the omission visible: had the line shared `st`, the session's
    // stream list would look the same either way.
    orphan.stream_id = "orphan";
    s.media_list.push_back(orphan);
    // As with a disabled line, there is an SSRC to send, and it must still not be written.
    s.send[Mid::from_str("2")] = {{3333, std::nullopt}};
    auto d = build_local_description(s, inputs());
    ASSERT_EQ(d.media_lines.size(), 3u);
    const MediaLine& rejected = d.media_lines[2];
    // `disabled` was never set on the input; the builder rejects the line because no payload type
    // is left for it.
    EXPECT_TRUE(rejected.disabled);
    EXPECT_EQ(rejected.pts, std::vector<Pt>{0});
    EXPECT_FALSE(has_line(rejected, "a=msid:"));
    EXPECT_FALSE(has_line(rejected, "a=ssrc:"));
    const std::string text = write_sdp(d);
    // Mid "2" is absent from the group, though the line itself still takes its place in the
    // description.
    EXPECT_NE(text.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=msid-semantic: WMS st\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("orphan"), std::string::npos);
}

TEST(BuildLocalDescription, ExtensionsByKindAndAudioRecords) {
    FakeSession s;
    LocalMedia a = media("0", 0, MediaKind::Audio, {111, 9, 96}, Direction::SendRecv);
    LocalMedia v = media("1", 1, MediaKind::Video, {96});
    // Fills ids 1 to 14 with the kinds numbered 0 to 13, on both lines alike, so differences
    // between the two outputs come from the filter by media kind. The cast depends on the enum's
    // numeric order.
    for (std::uint8_t id = 1; id <= 14; ++id) {
        a.extensions.set(id, Extension(static_cast<ExtensionKind>(id - 1)));
        v.extensions.set(id, Extension(static_cast<ExtensionKind>(id - 1)));
    }
    a.extensions.set(15, extension_from_uri("urn:x-read-from-sdp"));  // no handler to ask
    s.media_list = {a, v};
    PayloadParams opus;
    opus.pt = 111;
    // The red payload type makes a second format after Opus: 63 is mapped as `red/48000/2`, and
    // its fmtp `111/111` names the Opus payload type twice.
    opus.red = 63;
    opus.spec = {Codec::Opus, 48000, 2, {}};
    opus.spec.format.use_inband_fec = true;
    PayloadParams g722;
    g722.pt = 9;
    // The record holds 16000, but the expected rtpmap says 8000: G.722 samples at 16 kHz while its
    // RTP clock is fixed at 8 kHz.
    g722.spec = {Codec::G722, 16000, std::nullopt, {}};
    s.config = {h264_record(96, std::nullopt), opus, g722};
    auto d = build_local_description(s, inputs());
    ASSERT_EQ(d.media_lines.size(), 2u);
    auto audio = lines_of(d.media_lines[0]);
    auto video = lines_of(d.media_lines[1]);
    for (const char* uri : {"urn:3gpp:video-orientation", "video-content-type", "video-timing", "framemarking",
                            "color-space", "urn:x-read-from-sdp"}) {
        SCOPED_TRACE(uri);
        EXPECT_TRUE(std::none_of(audio.begin(), audio.end(), [&](auto& l) { return l.find(uri) != l.npos; }));
    }
    EXPECT_TRUE(std::any_of(audio.begin(), audio.end(), [](auto& l) { return l.find("ssrc-audio-level") != l.npos; }));
    EXPECT_TRUE(std::none_of(video.begin(), video.end(), [](auto& l) { return l.find("ssrc-audio-level") != l.npos; }));
    // Of the 14 kinds set, the video line drops just the audio level, which leaves 13.
    EXPECT_EQ(std::count_if(video.begin(), video.end(), [](auto& l) { return l.rfind("a=extmap:", 0) == 0; }), 13);
    // Audio takes only audio records (96 is H.264 and stays off the audio line).
    EXPECT_EQ(d.media_lines[0].pts, (std::vector<Pt>{111, 63, 9}));
    std::vector<std::string> expected{"a=rtpmap:111 opus/48000/2", "a=fmtp:111 useinbandfec=1",
                                      "a=rtpmap:63 red/48000/2",   "a=fmtp:63 111/111",
                                      "a=rtpmap:9 G722/8000"};
    // Finds where the formats begin instead of assuming an offset, so attributes placed earlier
    // don't matter. The five lines must then follow one another without a gap.
    auto first = std::find(audio.begin(), audio.end(), "a=rtpmap:111 opus/48000/2");
    ASSERT_NE(first, audio.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 5), expected);
}

TEST(BuildLocalDescription, PendingChangesSctpInitAndIceLite) {
    FakeSession s = video_and_channel();
    s.lite = true;
    pending::AddMedia add;
    add.mid = Mid::from_str("n");
    add.kind = MediaKind::Audio;
    add.direction = Direction::SendOnly;
    add.cname = "cn2";
    add.stream_id = "st";  // shared with the video: listed once
    add.track_id = "t2";
    add.ssrcs = {{99, std::nullopt}};
    // Payload type 0 needs the PCMU record added to the session below. Without a matching record
    // the new line would be rejected, as the earlier test shows.
    add.pts = {0};
    // A video extension on an audio line, set to be filtered out; id 6 is the one that should
    // remain.
    add.extensions.set(5, Extension(ExtensionKind::VideoOrientation));
    add.extensions.set(6, Extension(ExtensionKind::AudioLevel));
    add.recv_layers = {RidLayer{Rid::from_str("h"), std::nullopt}};
    PayloadParams pcmu;
    pcmu.pt = 0;
    pcmu.spec = {Codec::Pcmu, 8000, std::nullopt, {}};
    s.config.push_back(pcmu);
    auto in = inputs();
    in.sctp_init = "init";
    // The changes cover each outcome: one that adds nothing to the description, two that append a
    // line, one that alters an existing line, and one that names a mid the session doesn't have
    // and is ignored.
    in.pending = std::vector<PendingChange>{pending::OtherChange{}, add, pending::AddChannel{Mid::from_str("c")},
                                            pending::SetDirection{Mid::from_str("0"), Direction::Inactive},
                                            pending::SetDirection{Mid::from_str("gone"), Direction::Inactive}};
    auto d = build_local_description(s, in);
    // The two lines of the session come first, then the added media and the added channel in the
    // order of the pending list.
    ASSERT_EQ(d.media_lines.size(), 4u);
    EXPECT_EQ(d.media_lines[2].mid(), Mid::from_str("n"));
    EXPECT_EQ(d.media_lines[3].mid(), Mid::from_str("c"));
    EXPECT_EQ(d.media_lines[3].typ.kind(), MediaType::Kind::Application);
    // The init value goes last on the existing channel and on the pending one alike.
    EXPECT_EQ(lines_of(d.media_lines[1]).back(), "a=sctp-init:init");
    EXPECT_EQ(lines_of(d.media_lines[3]).back(), "a=sctp-init:init");
    // The pending direction replaces the session's own, so exactly one of the two may appear.
    EXPECT_TRUE(has_line(d.media_lines[0], "a=inactive"));
    EXPECT_FALSE(has_line(d.media_lines[0], "a=sendonly"));
    auto added = lines_of(d.media_lines[2]);
    // The receive layers and the SSRC lines close the media section. With no repair SSRC there is
    // no group line and no second pair of SSRC lines.
    std::vector<std::string> tail(added.end() - 4, added.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"a=rid:h recv", "a=simulcast:recv h", "a=ssrc:99 cname:cn2",
                                              "a=ssrc:99 msid:st t2"}));
    EXPECT_TRUE(has_line(d.media_lines[2], "a=extmap:6 urn:ietf:params:rtp-hdrext:ssrc-audio-level"));
    EXPECT_FALSE(has_line(d.media_lines[2], "a=extmap:5"));
    // The bundle group, the mixed extmap flag, the stream list and, last, the ICE lite mark.
    EXPECT_EQ(d.session.attrs.size(), 4u);
    EXPECT_EQ(std::get<MsidSemantic>(d.session.attrs[2]).stream_ids, std::vector<Text>{"st"});
    EXPECT_TRUE(std::holds_alternative<IceLite>(d.session.attrs[3]));
    // Both pending lines are bundled, and so is the video, since an inactive line isn't a rejected
    // one.
    EXPECT_EQ(std::get<Group>(d.session.attrs[0]).mids.size(), 4u);
}

// Changes that don't add a line give nothing. An addition takes the index passed in, here 3, so
// the caller decides its place.
TEST(ProvisionalMedia, OnlyAdditions) {
    EXPECT_FALSE(provisional_media(pending::SetDirection{}, 3));
    EXPECT_FALSE(provisional_media(pending::OtherChange{}, 3));
    auto ch = provisional_media(pending::AddChannel{Mid::from_str("c")}, 3);
    ASSERT_TRUE(ch);
    EXPECT_TRUE(ch->data_channel);
    EXPECT_EQ(ch->index, 3u);
}

}  // namespace
}  // namespace pelago::sdp
