/*
 * Checks the one-line SDP summary, the two first-match readers and the server-reflexive candidate
 * writer against exact expected text. The SDP inputs are mostly lists of lines that `lines` joins
 * with a chosen line end, so one offer can be read under several endings. `kOffer` and
 * `kOfferSummary` belong together, and a change to one needs the matching change in the other.
 */
#include "transport/webrtc/sdp_reading.hpp"

#include <gtest/gtest.h>

#include "media/ice/candidate_line.hpp"

namespace halvern::transport::webrtc {
namespace {

using pelago::ice::IpAddr;
using pelago::ice::SocketAddr;

// The end is added after the last line too, so the result is always terminated unless the list is
// empty, which gives an empty string.
std::string lines(std::initializer_list<std::string_view> ls, std::string_view end = "\n") {
    std::string out;
    for (auto l : ls) {
        out += l;
        out += end;
    }
    return out;
}

const std::initializer_list<std::string_view> kOffer = {
    "v=0",
    "a=setup:actpass",
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98",
    "a=mid:0",
    "a=sendrecv",
    "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid",
    "a=rtpmap:96 H264/90000",
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
    "a=rtpmap:97 rtx/90000",
    "a=rtpmap:98 rtx/90000",
    "a=candidate:1 1 udp 1 192.0.2.10 9 typ host",
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
    "a=mid:1",
};
// Payload type 96 is H.264 and keeps its number and fmtp values, while 97 and 98 fold into one
// `rtxx2`, the name rtx followed by a count of two. The candidate sits under the video m-line but
// is counted at the end, for the whole SDP. A dash marks something the offer does not state, here
// the second m-line's direction and the ufrag.
constexpr std::string_view kOfferSummary =
    "m=video mid=0 dir=sendrecv codecs=[96:H264(profile=42e01f,mode=1),rtxx2] ext=[3:mid]; m=application mid=1 "
    "dir=- codecs=[] ext=[]; candidates=[host=1] ufrag=- setup=actpass";

TEST(SummarizeSdp, TheWorkedOfferReadsTheSameWhateverItsLineEnds) {
    EXPECT_EQ(summarize_sdp(lines(kOffer)), kOfferSummary);
    EXPECT_EQ(summarize_sdp(lines(kOffer, "\r\n")), kOfferSummary);
    EXPECT_EQ(summarize_sdp(lines(kOffer, " \t\r\n")), kOfferSummary);
    // The two bytes are one UTF-8 character, so trimming has to reach beyond ASCII blanks. Left in
    // place, they would stick to values such as the mid.
    EXPECT_EQ(summarize_sdp(lines(kOffer, "\xc2\xa0\n")), kOfferSummary);  // a no-break space
    std::string unterminated = lines(kOffer);
    // Only the final newline goes, which leaves `a=mid:1` open at the end of the text. A reader
    // that needs a terminator would lose that mid.
    unterminated.pop_back();
    EXPECT_EQ(summarize_sdp(unterminated), kOfferSummary);
}

// Each summary is compared whole, so a dash (absent) and nothing (present but empty) are told
// apart, as in `profile=-` and `profile=`. In the fmtp row the later line replaces `aaaaaa`, and
// within that line the first `profile-level-id` beats the second, giving 640c1f. In the candidate
// row three lines have no readable type and count as `?=3`, and HOST and host stay separate
// because types are not case-folded.
TEST(SummarizeSdp, EdgeCases) {
    struct Row {
        const char* name;
        std::initializer_list<std::string_view> lines;
        std::string_view summary;
    } rows[] = {
        {"empty", {}, "candidates=[] ufrag=- setup=-"},
        {"session-level attributes belong to no m-line",
         {"a=sendonly", "a=mid:x", "a=rtpmap:96 H264/90000", "a=fmtp:96 profile-level-id=1", "a=extmap:1 urn:a",
          "a=setup:active", "a=ice-ufrag:abcd", "a=candidate:1 1 udp 1 1.2.3.4 9 typ srflx", "m=video 9 x 96"},
         "m=video mid=- dir=- codecs=[] ext=[]; candidates=[srflx=1] ufrag=abcd setup=active"},
        {"first setup, last ufrag",
         {"a=setup:actpass", "a=ice-ufrag:one", "m=audio 9", "a=setup:passive", "a=ice-ufrag:two"},
         "m=audio mid=- dir=- codecs=[] ext=[]; candidates=[] ufrag=two setup=actpass"},
        {"h264 in any case, missing and empty parameters",
         {"m=video 9 x", "a=rtpmap:100 h264/90000", "a=rtpmap:101 H264", "a=fmtp:100 profile-level-id=;x=1",
          "a=rtpmap:102 VP8/90000", "a=rtpmap:103 H2645/90000"},
         "m=video mid=- dir=- codecs=[100:H264(profile=,mode=-),101:H264(profile=-,mode=-),H2645,VP8] ext=[]; "
         "candidates=[] ufrag=- setup=-"},
        {"fmtp pieces trimmed and the later fmtp line kept",
         {"m=video 9", "a=rtpmap:96 H264/90000", "a=fmtp:96 profile-level-id=aaaaaa",
          "a=fmtp:96  packetization-mode=0 ; profile-level-id=640c1f;profile-level-id=ffffff"},
         "m=video mid=- dir=- codecs=[96:H264(profile=640c1f,mode=0)] ext=[]; candidates=[] ufrag=- setup=-"},
        {"others grouped after H.264 in byte order",
         {"m=video 9", "a=rtpmap:97 rtx/90000", "a=rtpmap:96 H264/90000", "a=rtpmap:98 rtx/90000",
          "a=rtpmap:99 rtx/90000", "a=rtpmap:100 red/90000", "a=rtpmap:101 ulpfec/90000", "a=rtpmap:bad"},
         "m=video mid=- dir=- codecs=[96:H264(profile=-,mode=-),red,rtxx3,ulpfec] ext=[]; candidates=[] ufrag=- "
         "setup=-"},
        {"candidate types",
         {"a=candidate:1 1 udp 1 1.2.3.4 9", "a=candidate:1 1 udp 1 1.2.3.4 9 typ",
          "a=candidate:1 1 udp 1 1.2.3.4 9 typ HOST", "a=candidate:1 1 udp 1 1.2.3.4 9 typ host",
          "a=candidate:", "a=candidate:x typ relay raddr 0.0.0.0"},
         "candidates=[?=3,HOST=1,host=1,relay=1] ufrag=- setup=-"},
        {"m-lines of no kind, later mid and direction",
         {"m=", "a=mid:a", "a=mid:b", "a=recvonly", "a=inactive", "a=sendrecv ", "m=  ", "a=sendonlyx"},
         "m=? mid=b dir=sendrecv codecs=[] ext=[]; m=? mid=- dir=- codecs=[] ext=[]; candidates=[] ufrag=- "
         "setup=-"},
        {"extmap names",
         {"m=video 9", "a=extmap:3/sendonly http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
          "a=extmap:4 urn:3gpp:video-orientation", "a=extmap:5 plain extra", "a=extmap:6", "a=extmap:7 "},
         "m=video mid=- dir=- codecs=[] ext=[3/sendonly:abs-send-time,4:video-orientation,5:plain,6:,7:]; "
         "candidates=[] ufrag=- setup=-"},
        {"short prefixed lines are not values", {"a=ice-ufrag", "a=candidate", "m"}, "candidates=[] ufrag=- setup=-"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(summarize_sdp(lines(row.lines)), row.summary);
    }
}

TEST(SdpReaders, TakeTheFirstMatchWhereTheSummaryShowsTheLast) {
    std::string sdp = lines({"v=0", "m=video 9", "a=ice-ufrag:first ", "a=mid:", "a=ice-ufrag:second", "a=mid:7"});
    EXPECT_EQ(sdp_ice_ufrag(sdp), "first");
    // The first mid line has an empty value and still counts as the match. The reader returns an
    // empty string and does not go on to the 7.
    EXPECT_EQ(sdp_first_mid(sdp), "");
    EXPECT_NE(summarize_sdp(sdp).find("ufrag=second"), std::string::npos);
    EXPECT_EQ(sdp_first_mid(lines(kOffer)), "0");
    EXPECT_EQ(sdp_ice_ufrag(""), std::nullopt);
    EXPECT_EQ(sdp_ice_ufrag("v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:x\r\n"), "abcd");
    // `a=mi` is shorter than the prefix being looked for and must simply not match. No mid at all
    // is nullopt, unlike the empty one above.
    EXPECT_EQ(sdp_first_mid(lines({"a=mi", "a=ice-ufrag:u"})), std::nullopt);
}

TEST(SrflxCandidate, WritesTheLineThatTheCandidateParserReadsBack) {
    auto base_ip = IpAddr::v4(192, 168, 1, 20);
    auto c = srflx_candidate(*SocketAddr::parse("203.0.113.5:61000"), base_ip, 50000);
    ASSERT_TRUE(c) << c.error().display();
    // The priority is 100 * 2^24 + 65535 * 2^8 + 255 = 1694498815: type preference 100 for
    // server-reflexive, the highest local preference, and component 1. The mapped address comes
    // first, and the base address and port follow as raddr and rport.
    EXPECT_EQ(c->to_sdp(), "candidate:2 1 udp 1694498815 203.0.113.5 61000 typ srflx raddr 192.168.1.20 rport 50000");
    EXPECT_EQ(c->priority, pelago::ice::candidate_priority(pelago::ice::CandidateKind::ServerReflexive, 65535));
    auto back = pelago::ice::read_candidate_line(c->to_sdp());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, pelago::ice::CandidateKind::ServerReflexive);
    EXPECT_EQ(back->addr, c->addr);
    EXPECT_EQ(back->raddr, (SocketAddr{base_ip, 50000}));
    // The base is checked on the candidate that was built, since the line carries that address
    // only as raddr and rport.
    EXPECT_EQ(c->base, (SocketAddr{base_ip, 50000}));

    // An IPv6 mapping over an IPv4 base is accepted. Its address is written without the brackets
    // that the socket address form needs.
    auto v6 = srflx_candidate(*SocketAddr::parse("[2001:db8::1]:3000"), base_ip, 50000);
    ASSERT_TRUE(v6) << v6.error().display();
    EXPECT_EQ(v6->to_sdp(), "candidate:2 1 udp 1694498815 2001:db8::1 3000 typ srflx raddr 192.168.1.20 rport 50000");
}

}  // namespace
}  // namespace halvern::transport::webrtc
