/*
 * Feeds whole SDP texts to parse_sdp and checks both the description it returns and the wording of
 * its errors, including the byte offset. Most cases are built from kHead, a minimal session part,
 * and kVideo, one valid media section, with the line under test appended. Broken input goes
 * through error_text, which turns a result into a comparable string. Later tests cover the stage
 * after the grammar, where a well-formed text is still refused for a missing mid or rtpmap, and
 * what is logged on the way. The last test checks the size and line bounds against parse_sdp,
 * parse_sdp_tracked and description_over_limits with texts built by sized.
 */
#include "media/sdp/parse.hpp"
#include "media/sdp/limits.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace pelago::sdp {
namespace {

// Four lines, 41 bytes (5 + 24 + 5 + 7), so text appended to it starts at offset 0x29. The offsets
// in the expected errors below and the starting line count in sized depend on both numbers;
// editing this string means redoing them.
constexpr std::string_view kHead = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

// Returns a temporary that callers pass straight to parse_sdp and then go on reading the result,
// so the parsed description must not point into the text.
std::string with_head(std::string_view rest) { return std::string(kHead) + std::string(rest); }

// A text that parses gives "(parsed)", so an unexpected success shows up as a string mismatch in
// the caller. The kind check is an EXPECT because ASSERT cannot be used in a function that returns
// a value.
std::string error_text(std::string_view text) {
    auto r = parse_sdp(text);
    if (r) return "(parsed)";
    EXPECT_EQ(r.error().kind(), SdpError::Kind::ParseError);
    return r.error().text();
}

// 95 bytes and complete by itself: it has the mid, a direction and the rtpmap for its payload type
// 96. After kHead, the next line therefore starts at 41 + 95 = 136, which is the 0x88 in later
// tests.
constexpr std::string_view kVideo =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:96 H264/90000\r\n";

TEST(ParseSdp, EmptyAndWrongStart) {
    EXPECT_EQ(error_text(""), "Parse error at PointerOffset(0x0)\nUnexpected end of input\nExpected `v`\nsdp line\n");
    EXPECT_EQ(error_text("x=0\r\n"), "Parse error at PointerOffset(0x0)\nUnexpected `x`\nExpected `v`\nsdp line\n");
    // A leading empty line is not skipped, so the error stands at offset 0 and names the carriage
    // return.
    EXPECT_EQ(error_text("\r\nv=0\r\n"),
              "Parse error at PointerOffset(0x0)\nUnexpected `\r`\nExpected `v`\nsdp line\n");
    // A byte order mark is not skipped either. The message quotes the whole three-byte character,
    // not just its first byte.
    EXPECT_EQ(error_text("\xEF\xBB\xBFv=0"),
              "Parse error at PointerOffset(0x0)\nUnexpected `\xEF\xBB\xBF`\nExpected `v`\nsdp line\n");
}

TEST(ParseSdp, SessionOnly) {
    // The same session with CRLF, with bare LF, and with both mixed and no line end after the last
    // line.
    for (std::string text : {std::string(kHead), std::string("v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\n"),
                             std::string("v=0\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\nt=0 0")}) {
        SCOPED_TRACE(text);
        auto r = parse_sdp(text);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->description.session.id, 1u);
        EXPECT_FALSE(r->description.session.bandwidth);
        EXPECT_TRUE(r->description.session.attrs.empty());
        EXPECT_TRUE(r->description.media_lines.empty());
    }
}

TEST(ParseSdp, SessionLines) {
    struct Row {
        const char* name;
        std::string text;
        bool ok;
    };
    // Order matters here: c= is accepted before t=, but not after b=. In the "b without colon" row
    // the next attribute line does contain a colon, so the search for one must stop at the line
    // end. The largest id is 2^64 - 1.
    const Row rows[] = {
        {"max id", "v=0\r\no=- 18446744073709551615 2 x\r\ns=-\r\nt=0 0\r\n", true},
        {"leading zeros", "v=0\r\no=- 0042 2 x\r\ns=-\r\nt=0 0\r\n", true},
        {"two spaces", "v=0\r\no=-  1 2 x\r\ns=-\r\nt=0 0\r\n", false},
        {"plus id", "v=0\r\no=- +1 2 x\r\ns=-\r\nt=0 0\r\n", false},
        {"v=1", "v=1\r\no=- 1 2 x\r\ns=-\r\nt=0 0\r\n", false},
        {"v=00", "v=00\r\no=- 1 2 x\r\ns=-\r\nt=0 0\r\n", false},
        {"v=0 space", "v=0 \r\no=- 1 2 x\r\ns=-\r\nt=0 0\r\n", false},
        {"empty name", "v=0\r\no=- 1 2 x\r\ns=\r\nt=0 0\r\n", false},
        {"c before t", "v=0\r\no=- 1 2 x\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n", true},
        {"c after b", "v=0\r\no=- 1 2 x\r\ns=-\r\nb=AS:1\r\nc=IN\r\nt=0 0\r\n", false},
        {"two b", "v=0\r\no=- 1 2 x\r\ns=-\r\nb=AS:1\r\nb=AS:2\r\nt=0 0\r\n", false},
        {"empty b type", "v=0\r\no=- 1 2 x\r\ns=-\r\nb=:1000\r\nt=0 0\r\n", false},
        {"b without colon", "v=0\r\no=- 1 2 x\r\ns=-\r\nb=AS\r\nt=0 0\r\na=x:y\r\n", false},
        {"t=0 1", "v=0\r\no=- 1 2 x\r\ns=-\r\nt=0 1\r\n", false},
        {"t=0 0 space", "v=0\r\no=- 1 2 x\r\ns=-\r\nt=0 0 \r\n", false},
        {"attribute before t", "v=0\r\no=- 1 2 x\r\ns=-\r\na=ice-lite\r\nt=0 0\r\n", false},
        {"lone CR", "v=0\r\no=- 1 2 x\rs=-\r\nt=0 0\r\n", false},
        {"r lines", "v=0\r\no=- 1 2 x\r\ns=-\r\nt=0 0\r\nr=1\r\nr=2\r\na=ice-lite\r\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_sdp(row.text).has_value(), row.ok);
    }
    // The table only checks acceptance. This pins the value: 0042 is read as decimal 42, not as
    // octal 34.
    EXPECT_EQ(parse_sdp("v=0\r\no=- 0042 2 x\r\ns=-\r\nt=0 0\r\n")->description.session.id, 42u);
    auto bw = parse_sdp("v=0\r\no=- 1 2 x\r\ns=-\r\nb=AS:1000\r\nt=0 0\r\n");
    ASSERT_TRUE(bw);
    EXPECT_EQ(bw->description.session.bandwidth, (Bandwidth{"AS", "1000"}));
}

TEST(ParseSdp, SessionSectionEndsAfterTheTimingLine) {
    // After t=, a line the section does not take ends it there: the parse
    // succeeds with the attributes read so far and reads nothing after.
    struct Row {
        const char* tail;
        // How many attributes were read before the line that ends the section; the ones placed
        // after it must not be counted.
        std::size_t attrs;
    };
    // An r= line ends the section once an attribute has been read, although the "r lines" row
    // above accepts r= directly after t=. A second t= ends it at once, leaving no attributes.
    const Row rows[] = {
        {"a=ice-lite\r\nc=IN IP4 0.0.0.0\r\na=ice-lite\r\n", 1},
        {"a=ice-lite\r\nb=AS:1\r\na=ice-lite\r\n", 1},
        {"t=0 0\r\na=ice-lite\r\n", 0},
        {"a=ice-lite\r\nr=1\r\na=ice-lite\r\n", 1},
        {"a=ice-lite\r\n\r\na=ice-lite\r\n", 1},
        {"z=x\r\n", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tail);
        auto r = parse_sdp(with_head(row.tail));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->description.session.attrs.size(), row.attrs);
        EXPECT_TRUE(r->description.media_lines.empty());
    }
}

TEST(ParseSdp, BandwidthLines) {
    // Puts the line between s= and t=, the session's place for bandwidth.
    auto bw = [](std::string_view line) {
        return parse_sdp("v=0\r\no=- 1 2 x\r\ns=-\r\n" + std::string(line) + "\r\nt=0 0\r\n");
    };
    // The type may hold a space, and the value is kept as text rather than as a number.
    auto spaced = bw("b=A S:256");
    ASSERT_TRUE(spaced) << spaced.error().text();
    EXPECT_EQ(spaced->description.session.bandwidth, (Bandwidth{"A S", "256"}));
    // RFC 8866: bandwidth = 1*DIGIT.
    for (const char* line : {"b=AS:", "b=AS: 256", "b=AS:256 ", "b=AS:12k4", "b=AS:-1"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(bw(line));
    }
    // In a media section b= may follow the m= line directly, with no c= between them.
    auto media = parse_sdp(with_head("m=application 9 UDP/DTLS/SCTP x\r\nb=TIAS:64000\r\na=mid:0\r\n"));
    ASSERT_TRUE(media) << media.error().text();
    EXPECT_EQ(media->description.media_lines[0].bandwidth, (Bandwidth{"TIAS", "64000"}));
}

TEST(ParseSdp, SessionIdTooLarge) {
    // One more than the largest 64-bit value. The offset is the start of the o= line (5), not that
    // of the number.
    EXPECT_EQ(error_text("v=0\r\no=- 18446744073709551616 2 x\r\ns=-\r\nt=0 0\r\n"),
              "Parse error at PointerOffset(0x5)\nnumber too large to fit in target type\nsdp line\n");
}

TEST(ParseSdp, ExpectedItemsAfterNameLine) {
    // The offset is 5 + 11 + 5 = 21 = 0x15, the first byte after the name line. The expected list
    // names the optional lines that may come here as well as t=.
    EXPECT_EQ(error_text("v=0\r\no=- 1 2 x\r\ns=-\r\nx=1\r\n"),
              "Parse error at PointerOffset(0x15)\nUnexpected `x`\n"
              "Expected `i`, `u`, `e`, `p`, `c`, `z`, `k`, `b` or `t`\nsdp line\n");
}

TEST(ParseSdp, LoneCrAtLineEnd) {
    // A carriage return commits the parser to a line feed, so the error stands just past it at
    // offset 4, whether the text ends there or goes on.
    EXPECT_EQ(error_text("v=0\r"), "Parse error at PointerOffset(0x4)\nUnexpected end of input\nExpected lf newline\nsdp line\n");
    EXPECT_EQ(error_text("v=0\rx"), "Parse error at PointerOffset(0x4)\nUnexpected `x`\nExpected lf newline\nsdp line\n");
}

TEST(ParseSdp, SessionAttributeLineFails) {
    // Unlike z=x, which quietly ends the section, a line starting with `a` must be a whole
    // attribute line. The `a` is at 41 and the fault at the next byte, 42 = 0x2a.
    EXPECT_EQ(error_text(with_head("ab=x\r\n")),
              "Parse error at PointerOffset(0x2a)\nUnexpected `b`\nExpected `=`\nsdp line\n");
    EXPECT_FALSE(parse_sdp(with_head("a=\r\n")));
    EXPECT_FALSE(parse_sdp(with_head("a=ice-lite\rx\r\n")));
}

TEST(ParseSdp, SessionAttributesKeptInOrder) {
    // The empty line and the stray x after the attributes end the section without an error, and
    // the two fingerprints stay separate entries.
    auto r = parse_sdp(with_head("a=fingerprint:sha-256 AB\r\na=ice-lite\r\na=fingerprint:sha-1 CD\r\n\r\nx"));
    ASSERT_TRUE(r) << r.error().text();
    const auto& attrs = r->description.session.attrs;
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(std::get<Fingerprint>(attrs[0]).hash_func, "sha-256");
    EXPECT_TRUE(std::holds_alternative<IceLite>(attrs[1]));
    EXPECT_EQ(std::get<Fingerprint>(attrs[2]).hash_func, "sha-1");
}

TEST(ParseSdp, MediaLine) {
    halvern::log::ScopedCapture cap;
    auto r = parse_sdp(with_head(std::string(kVideo) +
                                 "m=application 0 DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"
                                 "m=audio 00 UDP/TLS/RTP/SAVPF +0 255\r\na=mid:2\r\na=recvonly\r\n"
                                 "a=rtpmap:255 x/1\r\n"));
    // 255 has no rtpmap (the line above is kept as text), so the check refuses it.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("Missing a=rtp_map:255 for mid: 2\n"), std::string::npos);

    // Same text with payload type 8 in place of 255. Types 0 and 8 pass without an rtpmap line.
    r = parse_sdp(with_head(std::string(kVideo) +
                            "m=application 0 DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"
                            "m=audio 00 UDP/TLS/RTP/SAVPF +0 8\r\na=mid:2\r\na=recvonly\r\n"
                            "m=data 9/2 UDP/DTLS/SCTP x\r\na=mid:3\r\n"));
    ASSERT_TRUE(r) << r.error().text();
    const auto& lines = r->description.media_lines;
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].typ.kind(), MediaType::Kind::Video);
    EXPECT_EQ(lines[0].pts, std::vector<Pt>{96});
    EXPECT_EQ(lines[1].proto, MediaProto::Sctp);
    // Only the port written as a single 0 disables a line: 00 below does not, and neither does
    // 9/2.
    EXPECT_TRUE(lines[1].disabled);
    EXPECT_TRUE(lines[1].pts.empty());
    EXPECT_FALSE(lines[2].disabled);
    // The format "+0" is read as payload type 0.
    EXPECT_EQ(lines[2].pts, (std::vector<Pt>{0, 8}));
    EXPECT_EQ(lines[3].typ.text(), "data");
    EXPECT_FALSE(lines[3].disabled);
}

TEST(ParseSdp, FormatLists) {
    halvern::log::ScopedCapture cap;
    struct Row {
        const char* formats;
        std::vector<Pt> expected;
    };
    // One bad entry, a doubled space or a trailing space empties the whole list: "96 abc" gives no
    // payload types, not {96}. The line itself still parses.
    const Row rows[] = {{"96 97 98", {96, 97, 98}}, {"96 abc", {}}, {"96 256", {}}, {"96 -1", {}},
                        {"111 103 9", {111, 103, 9}}, {"96 ", {}}, {"96  97", {}}, {"0 255", {0, 255}}, {"", {}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.formats);
        std::string rtpmaps;
        // Gives each type below 128 its rtpmap so that the later check passes; 255 is left without
        // one on purpose.
        for (Pt pt : row.expected)
            if (pt < 128) rtpmaps += "a=rtpmap:" + std::to_string(pt) + " x/1\r\n";
        // The "0 255" row reads as a list but is then refused for the missing rtpmap, so that
        // error is what proves 255 was accepted as a format.
        bool high = !row.expected.empty() && row.expected.back() > 127;
        auto r = parse_sdp(with_head(std::string("m=application 9 UDP/DTLS/SCTP ") + row.formats + "\r\na=mid:0\r\n" +
                                     rtpmaps));
        if (high) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find("Missing a=rtp_map:255 for mid: 0"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->description.media_lines[0].pts, row.expected);
    }
}

TEST(ParseSdp, BrokenMediaLines) {
    const char* rows[] = {
        "m=video 9 RTP/AVP 96",     "m=audiox 9 UDP/TLS/RTP/SAVPF 0", "m= 9 UDP/TLS/RTP/SAVPF 0",
        "m=video  9 UDP/TLS/RTP/SAVPF 0", "m=video 9 UDP/TLS/RTP/SAVPF", "m=video 9 UDP/TLS/RTP/SAVPF  96", "mx=video",
        "m=video 9 UDP/TLS/RTP/SAVPF 0\r",
    };
    for (const char* m : rows) {
        SCOPED_TRACE(m);
        EXPECT_FALSE(parse_sdp(with_head(m)));
    }
    // The offset points at the protocol word: 41 for the head plus 10 for "m=video 9 " gives 51 =
    // 0x33.
    EXPECT_EQ(error_text(with_head("m=video 9 RTP/AVP 96\r\n")),
              "Parse error at PointerOffset(0x33)\nUnexpected `R`\n"
              "Expected UDP/TLS/RTP/SAVPF, DTLS/SCTP or UDP/DTLS/SCTP\n");
}

TEST(ParseSdp, MediaWords) {
    // Media words are matched by case, so "Audio" is kept as an other type and not taken for
    // audio.
    auto r = parse_sdp(with_head("m=Audio 9 UDP/DTLS/SCTP x\r\na=mid:0\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->description.media_lines[0].typ, MediaType::other("Audio"));
}

TEST(ParseSdp, SectionEnds) {
    halvern::log::ScopedCapture cap;
    // b= before c= is refused at the c= line.
    auto r = parse_sdp(with_head("m=application 9 UDP/DTLS/SCTP x\r\nb=AS:1\r\nc=IN\r\na=mid:0\r\n"));
    ASSERT_FALSE(r);
    // The offset is the start of the c= line: 41 + 33 for the m= line + 8 for the b= line = 82 =
    // 0x52.
    EXPECT_EQ(r.error().text(), "Parse error at PointerOffset(0x52)\nc= line out of order in media section\n");
    // An i= line ends the section; a trailing empty line is harmless; stray text is ignored.
    for (std::string tail : {"", "\r\n", "i=x\r\n", "garbage", "\r\nx=y\r\n"}) {
        SCOPED_TRACE(tail);
        r = parse_sdp(with_head(std::string(kVideo) + tail));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->description.media_lines.size(), 1u);
    }
}

TEST(ParseSdp, MediaAfterAStrayLineFails) {
    // The same i= line is harmless at the end of the text, as shown above. With an m= line after
    // it the parse fails, so a later section is not silently dropped.
    std::string text = with_head(std::string(kVideo) + "i=x\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:1\r\n");
    EXPECT_EQ(error_text(text), "Parse error at PointerOffset(0x88)\nUnexpected `i`\nExpected `a`, a= or `m`\nsdp line\n");
    EXPECT_FALSE(parse_sdp(with_head(std::string(kVideo) + "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:1\r\n")));
}

TEST(ParseSdp, CheckFailureWarnsOnce) {
    halvern::log::ScopedCapture cap;
    std::string text = with_head(std::string(kVideo) + "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=sendrecv\r\n");
    // The grammar accepts this text and the check after it refuses it. The offset is therefore the
    // start of the m= line that lacks a mid, 0x88, not the place where reading stopped.
    EXPECT_EQ(error_text(text),
              "Parse error at PointerOffset(0x88)\nMedia is missing a=mid: audio UDP/TLS/RTP/SAVPF\n");
    auto warnings = cap->find("pelago::sdp::parser", "\"Media is missing a=mid: audio UDP/TLS/RTP/SAVPF\"");
    EXPECT_EQ(warnings.size(), 1u);
}

TEST(ParseSdp, AFailedParseLogsWhatItReadOnce) {
    // Outside ASCII, so the grammar reads it all; the failure at the last
    // line makes it read everything again to explain it, which logs nothing.
    halvern::log::ScopedCapture cap;
    std::string text = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=\xC3\xA9\r\nt=0 0\r\n" + std::string(kVideo) +
                       "a=fmtp:96 x-google-start-bitrate=1000\r\na=\r\n";
    // The empty a= line comes last, so the fmtp line has already been read, and its message
    // logged, when the failure occurs.
    ASSERT_FALSE(parse_sdp(text));
    EXPECT_EQ(cap->find("pelago::sdp::data", "Failed to parse FormatParam: x-google-start-bitrate=1000").size(), 1u);
}

TEST(ParseSdp, LineEndsMix) {
    std::string crlf = with_head(kVideo);
    std::string lf;
    for (char c : crlf)
        if (c != '\r') lf += c;
    // Compares only the descriptions, since byte offsets differ between the two texts.
    auto a = parse_sdp(crlf);
    auto b = parse_sdp(lf);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->description, b->description);
}

TEST(ParseSdp, InvalidUtf8) {
    // The offset is that of the bad byte itself: 41 + 3 for "a=x" = 44 = 0x2c.
    EXPECT_EQ(error_text(with_head("a=x\xff\r\n")), "Parse error at PointerOffset(0x2c)\ninvalid UTF-8 in the text\n");
}

TEST(ParseSdp, ErrorDisplay) {
    auto r = parse_sdp("");
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the message is left open.
    EXPECT_EQ(r.error().display().rfind("SDP parse: Parse error at PointerOffset(0x", 0), 0u);
}

}  // namespace
}  // namespace pelago::sdp

namespace pelago::sdp {
namespace {

// A valid description of exactly `bytes` bytes and `lines` lines (the last
// one may lack its line feed): session-level attribute lines fill it.
std::string sized(std::size_t bytes, std::size_t lines, bool last_line_feed = true) {
    // Needs lines to be at least 5, the head's four plus the last one, and bytes large enough for
    // the filler.
    std::string text(kHead);
    // The four lines of kHead.
    std::size_t have = 4;
    // Stops one line short, leaving room for the long last line. For 100 lines this adds 95 short
    // ones, 706 bytes in all with the head.
    while (have + 1 < lines) {
        text += "a=x:1\r\n";
        ++have;
    }
    // The last line takes up what is left of the bytes.
    const std::size_t end = last_line_feed ? 2 : 0;
    std::string last = "a=x:";
    // The subtraction is unsigned, so a byte count below what is already used would wrap to a huge
    // length. For 262144 bytes and 100 lines it leaves 262144 - 706 - 4 - 2 = 261432 letters.
    last += std::string(bytes - text.size() - last.size() - end, 'y');
    text += last;
    if (last_line_feed) text += "\r\n";
    EXPECT_EQ(text.size(), bytes);
    return text;
}

// The bounds are checked before a byte is parsed: the edges parse, one past
// them is refused with the reason, and so is a text far past them.
TEST(ParseSdp, TheDescriptionBoundsEdges) {
    struct Row {
        const char* name;
        std::string text;
        // The exact error text, or nullopt when the description must parse.
        std::optional<std::string_view> refused;
    };
    // A last line without a line feed still counts as a line, so 8193 lines are refused either
    // way. The line rows use 200,000 bytes to stay under the byte bound, so that only the line
    // count can refuse them.
    const Row rows[] = {
        {"the largest", sized(kMaxDescriptionBytes, 100), std::nullopt},
        {"one byte more", sized(kMaxDescriptionBytes + 1, 100),
         "262145 bytes, larger than any browser's description (at most 262144)"},
        {"the most lines", sized(200'000, kMaxDescriptionLines), std::nullopt},
        {"the most lines, the last unended", sized(200'000, kMaxDescriptionLines, false), std::nullopt},
        {"one line more", sized(200'000, kMaxDescriptionLines + 1),
         "more lines than any browser's description (at most 8192)"},
        {"one line more, the last unended", sized(200'000, kMaxDescriptionLines + 1, false),
         "more lines than any browser's description (at most 8192)"},
        {"a frame's worth of short lines", std::string(kHead) + [] {
             // Stops at the first multiple of 7 past 4 MiB, 4194309, and the 41 bytes of head make
             // 4194350. This text breaks the line bound too, and the byte count is the reason
             // expected.
             std::string s;
             while (s.size() < 4u * 1024 * 1024) s += "a=x:1\r\n";
             return s;
         }(), "4194350 bytes, larger than any browser's description (at most 262144)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The bounds function is asked directly, then both parse entry points must agree with it
        // and give the same reason.
        EXPECT_EQ(description_over_limits(row.text).has_value(), row.refused.has_value());
        auto parsed = parse_sdp(row.text);
        auto tracked = detail::parse_sdp_tracked(row.text);
        if (!row.refused) {
            EXPECT_TRUE(parsed) << parsed.error().text();
            EXPECT_TRUE(tracked);
            continue;
        }
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().text(), *row.refused);
        ASSERT_FALSE(tracked);
        EXPECT_EQ(tracked.error().text(), *row.refused);
    }
}

}  // namespace
}  // namespace pelago::sdp
