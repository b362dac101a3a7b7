/*
 * Pins how single `a=` lines of a media section are read: into a typed attribute, kept as plain
 * text through `other`, or refused. Most tests are tables that pass through `check_rows`, which
 * parses each line on its own and compares the result with the expected attribute. A few drive a
 * `pc::Ctx` by hand over two lines, to show that a rule stops at the end of its line. Where a
 * typed rule doesn't match, the usual outcome is the text fallback, so a stricter rule changes the
 * kind of the result and doesn't lose the line.
 */
#include <gtest/gtest.h>

#include "media/sdp/tests/attr_helpers.hpp"

namespace pelago::sdp {
namespace {

using testing::media_attr;
using testing::other;

// Three outcomes are told apart by `expected`: a typed value, the text kept by `other`, or no
// value.
struct Row {
    const char* line;
    std::optional<MediaAttribute> expected;  // nothing: the whole description fails
};

// Runs in one call, so a mismatch in presence ends the whole table at that row, while a mismatch
// in value lets the later rows run.
void check_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        auto got = media_attr(row.line);
        // Must stop here on a mismatch, because both optionals are dereferenced below.
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            // Compares the variant's alternative first: on failure this prints which kinds differ,
            // where the equality check can only print true or false.
            EXPECT_EQ(got->index(), row.expected->index());
            EXPECT_TRUE(*got == *row.expected);
        }
    }
}

Extension ext(ExtensionKind k) { return Extension(k); }

// Text values are kept as written, including a leading space, but an empty one isn't accepted.
// Keywords must match whole and in lower case: `act`, `actpassx` and `SENDRECV` all fall back to
// text. In `msid` the first space splits stream from track, and the track may hold further spaces
// but not be empty.
TEST(MediaAttributes, IceDtlsSctpIdDirection) {
    // A mid is normalised: `-` and a space become `_`, and the 20 letters `a` to `t` are cut to
    // the first 16. Ports take a plus sign and leading zeros and end at 65535; the message size
    // runs to the largest 64-bit number, and one more falls back to text. A fingerprint needs full
    // hex pairs split by colons, in either case, so `AB:C`, `ABC` and `AB:` are all kept as text.
    check_rows({
        {"a=ice-ufrag: x y", IceUfrag{" x y"}},
        {"a=ice-options:trickle renomination", IceOptions{"trickle renomination"}},
        {"a=ice-ufrag:", other("ice-ufrag:")},
        {"a=fingerprint:sha-256 AB:cd:0F", Fingerprint{"sha-256", {0xAB, 0xCD, 0x0F}}},
        {"a=fingerprint:sha-256 AB:C", other("fingerprint:sha-256 AB:C")},
        {"a=fingerprint:sha-256 ABC", other("fingerprint:sha-256 ABC")},
        {"a=fingerprint:sha-256 AB:", other("fingerprint:sha-256 AB:")},
        {"a=setup:actpass", Setup::ActPass},
        {"a=setup:active", Setup::Active},
        {"a=setup:passive", Setup::Passive},
        {"a=setup:act", other("setup:act")},
        {"a=setup:holdconn", other("setup:holdconn")},
        {"a=setup:actpassx", other("setup:actpassx")},
        {"a=mid:audio-1", Mid::from_str("audio_1")},
        {"a=mid:video 0", Mid::from_str("video_0")},
        {"a=mid:abcdefghijklmnopqrst", Mid::from_str("abcdefghijklmnop")},
        {"a=sctp-port:+5000", SctpPort{5000}},
        {"a=sctp-port:05000", SctpPort{5000}},
        {"a=sctp-port:65535", SctpPort{65535}},
        {"a=sctp-port:65536", other("sctp-port:65536")},
        {"a=sctp-port:abc", other("sctp-port:abc")},
        {"a=sctp-port: 5000", other("sctp-port: 5000")},
        {"a=sctp-port:5000 x", other("sctp-port:5000 x")},
        {"a=max-message-size:0", MaxMessageSize{0}},
        {"a=max-message-size:18446744073709551615", MaxMessageSize{18446744073709551615ULL}},
        {"a=max-message-size:18446744073709551616", other("max-message-size:18446744073709551616")},
        {"a=sctp-init:abc def", SctpInit{"abc def"}},
        {"a=recvonly", RecvOnly{}},
        {"a=sendrecv", SendRecv{}},
        {"a=sendonly", SendOnly{}},
        {"a=inactive", Inactive{}},
        {"a=sendrecv ", other("sendrecv ")},
        {"a=SENDRECV", other("SENDRECV")},
        {"a=msid:stream track one", Msid{"stream", "track one"}},
        {"a=msid:stream ", other("msid:stream ")},
        {"a=msid:stream", other("msid:stream")},
        {"a=msid-semantic: WMS *", other("msid-semantic: WMS *")},
        {"a=rtcp:9 IN IP4 0.0.0.0", Rtcp{"9 IN IP4 0.0.0.0"}},
    });
}

// A flag must fill its line exactly. The line may end in CRLF, in LF or with the text, but a
// trailing space, a `:1` or upper case turns it into plain text.
TEST(MediaAttributes, FlagsAndFallback) {
    // The last rows fail outright, as even the fallback can't take them: it needs at least one
    // byte after `a=`, a carriage return isn't allowed inside the text, and `ab=` isn't an
    // attribute line.
    check_rows({
        {"a=rtcp-mux", RtcpMux{}},
        {"a=rtcp-mux\r\n", RtcpMux{}},
        {"a=rtcp-mux\n", RtcpMux{}},
        {"a=rtcp-mux-only", RtcpMuxOnly{}},
        {"a=rtcp-rsize", RtcpRsize{}},
        {"a=end-of-candidates", EndOfCandidates{}},
        {"a=rtcp-mux ", other("rtcp-mux ")},
        {"a=RTCP-MUX", other("RTCP-MUX")},
        {"a=rtcp-mux:1", other("rtcp-mux:1")},
        {"a=foo:bar baz", other("foo:bar baz")},
        {"a=extmap-allow-mixed", other("extmap-allow-mixed")},
        {"a=", std::nullopt},
        {"a=\r\n", std::nullopt},
        {"ab=x", std::nullopt},
        {"a=x\rb", std::nullopt},
    });
}

// Ids run from 1 to 255. A number outside that range, such as 0, 256 or one of twenty digits,
// fails the description, while something that isn't a number, such as `x1` or `-1`, is only kept
// as text. Keep the two apart when changing how the id is read.
TEST(MediaAttributes, Extmap) {
    // The direction after the slash may be any word and is dropped, but it can't be empty. Known
    // URIs match with case, so the upper-case one is kept as an unknown extension. A space ends
    // the URI and what follows is dropped; a tab doesn't end it and stays in the URI.
    check_rows({
        {"a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid", ExtMap{1, ext(ExtensionKind::RtpMid)}},
        {"a=extmap:1/sendrecv urn:ietf:params:rtp-hdrext:sdes:mid", ExtMap{1, ext(ExtensionKind::RtpMid)}},
        {"a=extmap:1/anything urn:ietf:params:rtp-hdrext:sdes:mid", ExtMap{1, ext(ExtensionKind::RtpMid)}},
        {"a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid more words", ExtMap{1, ext(ExtensionKind::RtpMid)}},
        {"a=extmap:+01 urn:ietf:params:rtp-hdrext:toffset", ExtMap{1, ext(ExtensionKind::TransmissionTimeOffset)}},
        {"a=extmap:0 urn:x", std::nullopt},
        {"a=extmap:255 urn:x", ExtMap{255, extension_from_uri("urn:x")}},
        {"a=extmap:3 URN:IETF:PARAMS:RTP-HDREXT:SDES:MID", ExtMap{3, extension_from_uri("URN:IETF:PARAMS:RTP-HDREXT:SDES:MID")}},
        {"a=extmap:3 urn:x\tmore", ExtMap{3, extension_from_uri("urn:x\tmore")}},
        {"a=extmap:256 urn:x", std::nullopt},
        {"a=extmap:15 urn:x", ExtMap{15, extension_from_uri("urn:x")}},
        {"a=extmap:0/sendrecv urn:x", std::nullopt},
        {"a=extmap:99999999999999999999 urn:x", std::nullopt},
        {"a=extmap:x1 urn:x", other("extmap:x1 urn:x")},
        {"a=extmap:-1 urn:x", other("extmap:-1 urn:x")},
        {"a=extmap:1", other("extmap:1")},
        {"a=extmap:1/ urn:x", other("extmap:1/ urn:x")},
        {"a=extmap:1  urn:x", other("extmap:1  urn:x")},
        {"a=extmap:1 urn:x ", other("extmap:1 urn:x ")},
        {"a=EXTMAP:1 urn:x", other("EXTMAP:1 urn:x")},
    });
    // Checked apart from the table to show that the text of an unknown URI can be read back from
    // the extension.
    auto e = media_attr("a=extmap:4 urn:x");
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<ExtMap>(*e).ext.uri(), "urn:x");
}

// An unfamiliar codec name still gives an `RtpMap`, with `Codec::Unknown`; a line whose numbers or
// shape are wrong becomes text. Payload types stop at 127 and the clock must fit 32 bits, so
// 4294967296 is refused. A slash after the clock must be followed by a channel count.
TEST(MediaAttributes, RtpmapAndRtcpFb) {
    // One space is taken after the payload type. A second one belongs to what follows: it makes `
    // VP8` an unknown codec, and for `rtcp-fb` it stays at the front of the value. Names match
    // over their full length, so `H26` and `RTXX` are unknown. The `*` payload type has no typed
    // form and is kept as text.
    check_rows({
        {"a=rtpmap:111 opus/48000/2", RtpMap{111, Codec::Opus, 48000, 2}},
        {"a=rtpmap:96 VP8/90000", RtpMap{96, Codec::Vp8, 90000, std::nullopt}},
        {"a=rtpmap:96 vp8/90000", RtpMap{96, Codec::Vp8, 90000, std::nullopt}},
        {"a=rtpmap:100 my-codec/90000", RtpMap{100, Codec::Unknown, 90000, std::nullopt}},
        {"a=rtpmap:96  VP8/90000", RtpMap{96, Codec::Unknown, 90000, std::nullopt}},
        {"a=rtpmap:+096 H264/90000", RtpMap{96, Codec::H264, 90000, std::nullopt}},
        {"a=rtpmap:97 telephone-event/8000", RtpMap{97, Codec::TelephoneEvent, 8000, std::nullopt}},
        // Names compare without case, letter by letter: only A-Z fold.
        {"a=rtpmap:97 TELEPHONE-Event/8000", RtpMap{97, Codec::TelephoneEvent, 8000, std::nullopt}},
        {"a=rtpmap:0 pcmU/8000", RtpMap{0, Codec::Pcmu, 8000, std::nullopt}},
        {"a=rtpmap:13 Cn/8000", RtpMap{13, Codec::Cn, 8000, std::nullopt}},
        {"a=rtpmap:9 G722/8000", RtpMap{9, Codec::G722, 8000, std::nullopt}},
        {"a=rtpmap:96 H2\x12\x14/90000", RtpMap{96, Codec::Unknown, 90000, std::nullopt}},
        {"a=rtpmap:96 H26/90000", RtpMap{96, Codec::Unknown, 90000, std::nullopt}},
        {"a=rtpmap:96 RTXX/90000", RtpMap{96, Codec::Unknown, 90000, std::nullopt}},
        {"a=rtpmap:96 v@8/90000", RtpMap{96, Codec::Unknown, 90000, std::nullopt}},
        {"a=rtpmap:96 VP[/90000", RtpMap{96, Codec::Unknown, 90000, std::nullopt}},
        {"a=rtpmap:96 Vp\xd8/90000", RtpMap{96, Codec::Unknown, 90000, std::nullopt}},
        {"a=rtpmap:96 r\xc5x/90000", RtpMap{96, Codec::Unknown, 90000, std::nullopt}},
        {"a=rtpmap:128 opus/48000/2", other("rtpmap:128 opus/48000/2")},
        {"a=rtpmap:200 x/1", other("rtpmap:200 x/1")},
        {"a=rtpmap:111 opus/48000/2 ", other("rtpmap:111 opus/48000/2 ")},
        {"a=rtpmap:111 opus/48000/", other("rtpmap:111 opus/48000/")},
        {"a=rtpmap:96 VP8", other("rtpmap:96 VP8")},
        {"a=rtpmap:96 VP8/4294967296", other("rtpmap:96 VP8/4294967296")},
        {"a=RTPMAP:96 VP8/90000", other("RTPMAP:96 VP8/90000")},
        {"a=rtcp-fb:96 nack pli", RtcpFb{96, "nack pli"}},
        {"a=rtcp-fb:96 goog-remb ", RtcpFb{96, "goog-remb "}},
        {"a=rtcp-fb:96  nack", RtcpFb{96, " nack"}},
        {"a=rtcp-fb:* nack", other("rtcp-fb:* nack")},
        {"a=rtcp-fb:96", other("rtcp-fb:96")},
        {"a=rtcp-fb:96 ", other("rtcp-fb:96 ")},
    });
}

// Blanks around a `;` are skipped, both spaces and tabs. A blank inside a value means the text
// isn't a list of pairs, so `minptime=10 useinbandfec=1` gives a single `Unknown` and not two
// parameters. An fmtp with content but no known meaning keeps its payload type; one with no
// content falls back to text.
TEST(MediaAttributes, Fmtp) {
    using namespace fmtp;
    // The return type is spelled out so that the `Fmtp` converts to the variant the rows hold.
    auto f = [](Pt pt, std::vector<FormatParam> p) -> MediaAttribute { return Fmtp{pt, std::move(p)}; };
    // Two forms have no `=`: for `111/112/113` the first number alone is kept, and `0-15` gives
    // the end of the range. Both must fit 8 bits, so `300/111` and `0-256` are `Unknown`, as is a
    // list such as `0-15,66`.
    check_rows({
        {"a=fmtp:111 minptime=10;useinbandfec=1", f(111, {MinPTime{10}, UseInbandFec{true}})},
        {"a=fmtp:111 minptime=10; useinbandfec=1", f(111, {MinPTime{10}, UseInbandFec{true}})},
        {"a=fmtp:111 minptime=10 ;useinbandfec=1", f(111, {MinPTime{10}, UseInbandFec{true}})},
        {"a=fmtp:111 minptime=10 ", f(111, {MinPTime{10}})},
        {"a=fmtp:111 minptime=10 \t; useinbandfec=1  ", f(111, {MinPTime{10}, UseInbandFec{true}})},
        {"a=fmtp:111 minptime=10 useinbandfec=1", f(111, {Unknown{}})},
        {"a=fmtp:96 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1",
         f(96, {ProfileLevelId{0x42e01f}, LevelAsymmetryAllowed{true}, PacketizationMode{1}})},
        {"a=fmtp:96 a=b=c", f(96, {Unknown{}})},
        {"a=fmtp:97 apt=96", f(97, {Apt{96}})},
        {"a=fmtp:63 111/111", f(63, {RedPt{111}})},
        {"a=fmtp:63 111", f(63, {RedPt{111}})},
        {"a=fmtp:63 111/112/113", f(63, {RedPt{111}})},
        {"a=fmtp:63 300/111", f(63, {Unknown{}})},
        {"a=fmtp:101 0-15", f(101, {EventRange{15}})},
        {"a=fmtp:101 0-15,66", f(101, {Unknown{}})},
        {"a=fmtp:101 0-256", f(101, {Unknown{}})},
        {"a=fmtp:96 hello world", f(96, {Unknown{}})},
        {"a=fmtp:96 x=1;", f(96, {Unknown{}})},
        {"a=fmtp:96 x=1;\ty=2", f(96, {Unknown{}, Unknown{}})},
        {"a=fmtp:96", other("fmtp:96")},
        {"a=fmtp:96 ", other("fmtp:96 ")},
        {"a=fmtp:200 0-15", other("fmtp:200 0-15")},
    });
}

TEST(MediaAttributes, FmtpPairsStayOnTheirLine) {
    // A ";" at the end of a line does not reach into the next one.
    pc::Ctx c("a=fmtp:96 x=1;\r\na=rtcp-mux\r\n", false);
    // The same context serves both calls, and it keeps the position the first one reached.
    MediaAttribute a;
    ASSERT_TRUE(pc::parse_media_attribute(c, a).ok);
    EXPECT_TRUE(std::holds_alternative<Fmtp>(a));
    // Succeeds only if the first call ended exactly after its own CRLF. Had the search for another
    // pair skipped the line end as a blank, this line would be gone.
    ASSERT_TRUE(pc::parse_media_attribute(c, a).ok);
    EXPECT_TRUE(std::holds_alternative<RtcpMux>(a));
}

// The rows show where the rules are uneven: `pt=97;` is accepted with nothing after it, while
// `x=1;` is not. A restriction splits at its first `=`, so `a=b=c` has the value `b=c`. The
// payload list must come first to be read as one; after another restriction `pt` is an ordinary
// key.
TEST(MediaAttributes, RidAndSimulcast) {
    auto rid = [](std::string id, std::string dir, std::vector<Pt> pt, std::vector<KeyValue> r) -> MediaAttribute {
        return RidLine{std::move(id), std::move(dir), std::move(pt), std::move(r), true};
    };
    // The `~` of a paused layer isn't part of the id: it is carried by the flag, so `~2` is
    // written here as the pair "2" and false.
    auto layers = [](std::vector<std::pair<std::string, bool>> ids) {
        SimulcastGroups g;
        for (auto& [id, active] : ids) g.layers.push_back(SimulcastLayer{RestrictionId{id, active}, std::nullopt});
        return g;
    };
    auto sim = [](SimulcastGroups send, SimulcastGroups recv) -> MediaAttribute {
        return Simulcast{std::move(send), std::move(recv), false};
    };
    // In `simulcast`, `;` separates layers and `,` separates alternatives of one layer, of which
    // the first is kept: `1,2;3` gives layers 1 and 3. Send and receive may come in either order
    // but not twice. A separator or `~` with no id behind it turns the whole line into text, so no
    // partial list is returned.
    check_rows({
        {"a=rid:h send", rid("h", "send", {}, {})},
        {"a=rid:h recv", rid("h", "recv", {}, {})},
        {"a=rid:q recv max-width=320;max-height=180", rid("q", "recv", {}, {{"max-width", "320"}, {"max-height", "180"}})},
        {"a=rid:h send pt=97,98;max-fps=30", rid("h", "send", {97, 98}, {{"max-fps", "30"}})},
        {"a=rid:h send pt=97", rid("h", "send", {97}, {})},
        {"a=rid:h send pt=97;", rid("h", "send", {97}, {})},
        {"a=rid:h send pt=97 max-width=640", rid("h", "send", {97}, {{"max-width", "640"}})},
        {"a=rid:h send ", rid("h", "send", {}, {})},
        {"a=rid:h send a=b=c", rid("h", "send", {}, {{"a", "b=c"}})},
        {"a=rid:h send pt=200", other("rid:h send pt=200")},
        {"a=rid:h send pt=", other("rid:h send pt=")},
        {"a=rid:h send pt=9x", other("rid:h send pt=9x")},
        {"a=rid:h send pt=97,", other("rid:h send pt=97,")},
        {"a=rid:h send x", other("rid:h send x")},
        {"a=rid:h send x=1;", other("rid:h send x=1;")},
        {"a=rid:h send ptime=20", other("rid:h send ptime=20")},
        // Written back, a restriction named "pt" would read as the list.
        {"a=rid:h send  pt=97", other("rid:h send  pt=97")},
        {"a=rid:h send  pA=6", other("rid:h send  pA=6")},
        {"a=rid:h send  max-width=640", rid("h", "send", {}, {{"max-width", "640"}})},
        {"a=rid:h send max-width=640;pt=97", rid("h", "send", {}, {{"max-width", "640"}, {"pt", "97"}})},
        {"a=rid:h-1 send", other("rid:h-1 send")},
        {"a=rid:h  send", other("rid:h  send")},
        {"a=rid:h sendrecv", other("rid:h sendrecv")},
        {"a=rid:h Send", other("rid:h Send")},
        {"a=simulcast:send 1;2;3", sim(layers({{"1", true}, {"2", true}, {"3", true}}), {})},
        {"a=simulcast:recv 1;~2", sim({}, layers({{"1", true}, {"2", false}}))},
        {"a=simulcast:send 1,2;3 recv 4", sim(layers({{"1", true}, {"3", true}}), layers({{"4", true}}))},
        {"a=simulcast:recv 4 send 1", sim(layers({{"1", true}}), layers({{"4", true}}))},
        {"a=simulcast:send ~1,2", sim(layers({{"1", false}}), {})},
        {"a=simulcast:send 1 send 2", other("simulcast:send 1 send 2")},
        {"a=simulcast:send 1 ", other("simulcast:send 1 ")},
        {"a=simulcast:send 1;", other("simulcast:send 1;")},
        {"a=simulcast:send 1,", other("simulcast:send 1,")},
        {"a=simulcast:send ~", other("simulcast:send ~")},
        {"a=simulcast: send 1", other("simulcast: send 1")},
        {"a=simulcast:SEND 1", other("simulcast:SEND 1")},
    });
}

// SSRCs must fit 32 bits: 4294967295 is the last one taken. The name of a group is kept as
// written, without folding case, so `fid` stays apart from `FID`. Its numbers are separated by
// exactly one space, with none at the end.
TEST(MediaAttributes, SsrcAndGroups) {
    auto group = [](std::string sem, std::vector<Ssrc> s) -> MediaAttribute {
        return SsrcGroup{std::move(sem), std::move(s)};
    };
    auto ssrc = [](Ssrc s, std::string a, std::string v) -> MediaAttribute {
        return SsrcLine{s, std::move(a), std::move(v)};
    };
    // In `ssrc` the first colon splits name from value, so `label:a:b` has the value `a:b`. The
    // name may hold spaces, even at its front, but neither side may be empty.
    check_rows({
        {"a=ssrc-group:FID 1234 5678", group("FID", {1234, 5678})},
        {"a=ssrc-group:fid 1", group("fid", {1})},
        {"a=ssrc-group:SIM 1 2 3 4 5", group("SIM", {1, 2, 3, 4, 5})},
        {"a=ssrc-group:FID 1 ", other("ssrc-group:FID 1 ")},
        {"a=ssrc-group:FID 1  2", other("ssrc-group:FID 1  2")},
        {"a=ssrc-group:FID 4294967296", other("ssrc-group:FID 4294967296")},
        {"a=ssrc-group:FID 12ab", other("ssrc-group:FID 12ab")},
        {"a=ssrc:+1234 cname:abc", ssrc(1234, "cname", "abc")},
        {"a=ssrc:4294967295 msid:s t", ssrc(4294967295u, "msid", "s t")},
        {"a=ssrc:1 label:a:b", ssrc(1, "label", "a:b")},
        {"a=ssrc:1  cname:x", ssrc(1, " cname", "x")},
        {"a=ssrc:1 a b:x", ssrc(1, "a b", "x")},
        {"a=ssrc:1 cname:", other("ssrc:1 cname:")},
        {"a=ssrc:1 :x", other("ssrc:1 :x")},
    });
}

TEST(MediaAttributes, SsrcNameStopsAtLineEnd) {
    // Without its ":" the line is kept as text; the next line is not taken into it.
    pc::Ctx c("a=ssrc:1 cname\r\na=fingerprint:sha-256 AB\r\n", false);
    MediaAttribute a;
    ASSERT_TRUE(pc::parse_media_attribute(c, a).ok);
    // The kept text leaves out the `a=` and the line end. The colon in the next line must not be
    // taken for the missing one.
    EXPECT_TRUE(a == testing::other("ssrc:1 cname"));
    // The fingerprint still reads as its own attribute, which shows that the fallback consumed one
    // line and no more.
    ASSERT_TRUE(pc::parse_media_attribute(c, a).ok);
    EXPECT_TRUE(std::holds_alternative<Fingerprint>(a));
}

// Text that doesn't start an attribute fails without taking input, so the position is unchanged
// for whatever is tried next. The empty text is included: reaching the end is an ordinary failure
// here.
TEST(MediaAttributes, NotAnAttributeLine) {
    for (const char* text : {"", "m=audio", "\r\n", "c=IN"}) {
        SCOPED_TRACE(text);
        auto [r, attr] = testing::run_rule<MediaAttribute>(text, pc::parse_media_attribute, false);
        // Both flags matter: a failure that had consumed input would pass the first check but not
        // the second.
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.consumed);
    }
}

}  // namespace
}  // namespace pelago::sdp
