// The fast reader must read exactly what the grammar reads: the same offer,
// or (by giving way to the grammar) the same failure with the same text.
// Each row edits a small offer at the edge of a line form the fast reader
// takes itself, where a reader too lenient or too strict would part ways.
#include "media/sdp/parser/scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "media/sdp/parse.hpp"
#include "media/sdp/tests/fixture.hpp"

namespace pelago::sdp {
namespace {

// "{s}" takes session lines, "{m}" media lines.
constexpr std::string_view kOffer =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n{s}"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:TXMF\r\na=ice-pwd:soQ/5cDyrYj68hDh+CwCIpfK\r\na=mid:0\r\na=sendrecv\r\n"
    "a=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n{m}"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sctp-port:5000\r\n";

// Each marker is three bytes long and gives way to the argument, and an empty argument leaves
// nothing behind. An m= line follows each marker directly, so inserted text must bring its own
// line end or it would run into that m= line.
std::string offer_with(std::string_view session, std::string_view media) {
    std::string text(kOffer);
    text.replace(text.find("{s}"), 3, session);
    text.replace(text.find("{m}"), 3, media);
    return text;
}

// parse_sdp goes through the fast reader and falls back to the grammar, while parse_sdp_tracked is
// the grammar alone. Agreement does not show which of them did the work: a fast reader that always
// gave way would pass as well. Tests that need the fast reader itself therefore call scan_offer.
void expect_same_reading(const std::string& text) {
    auto fast = parse_sdp(text);
    auto grammar = detail::parse_sdp_tracked(text);
    // Both results are known to hold the same kind after this, which makes the accesses below
    // valid. On a mismatch the message is the error of the side that refused.
    ASSERT_EQ(fast.has_value(), grammar.has_value()) << (fast ? grammar.error().text() : fast.error().text());
    if (fast) {
        EXPECT_TRUE(fast->description == grammar->description);
    } else {
        EXPECT_EQ(fast.error().text(), grammar.error().text());
    }
}

TEST(FastReader, ReadsTheRealOffersItself) {
    for (const auto& entry : std::filesystem::directory_iterator(testing::data_dir())) {
        if (entry.path().extension() != ".sdp") continue;
        SCOPED_TRACE(entry.path().filename().string());
        // Read once and given to both readers, so they see identical bytes.
        const std::string text = testing::fixture(entry.path().filename());
        // Not left to the grammar: that would be correct, and slow.
        auto scanned = pc::scan_offer(text);
        ASSERT_TRUE(scanned);
        auto grammar = detail::parse_sdp_tracked(text);
        ASSERT_TRUE(grammar) << grammar.error().text();
        EXPECT_TRUE(scanned->description == grammar->description);
        // The same with LF line ends and without the last line's end.
        std::string lf;
        // Removing the CRs turns CRLF into LF, and pop_back then takes the final LF, which relies
        // on the offer ending in a line end. This variant goes through expect_same_reading, so
        // here the fast reader may give way.
        for (char ch : text)
            if (ch != '\r') lf += ch;
        lf.pop_back();
        expect_same_reading(lf);
    }
}

TEST(FastReader, MediaLinesAtTheEdgesOfTheirForms) {
    // The rows do not say whether a line is valid; agreement with the grammar is the whole check,
    // so a new row needs no expected result. Many numbers sit next to a limit: 255 and 256 around
    // one byte, 70000 above the 65535 of 16 bits, 4294967296 as 2^32, one more than 32 bits hold.
    // Others double, drop or append a blank, where a lenient reader would take what the grammar
    // refuses.
    const char* lines[] = {
        // rtpmap
        "a=rtpmap:98 opus/48000/2", "a=rtpmap:98 OPUS/48000", "a=rtpmap:128 VP8/90000", "a=rtpmap:+98 VP8/90000",
        "a=rtpmap:98 VP8/90000/", "a=rtpmap:98 V P8/90000", "a=rtpmap:98 VP8", "a=rtpmap:98 VP8/x",
        "a=rtpmap:98 VP8/90000/256", "a=rtpmap:98  VP8/90000", "a=rtpmap:98 /90000", "a=rtpmap:98 VP8/+9",
        // rtcp-fb
        "a=rtcp-fb:96 nack pli", "a=rtcp-fb:96", "a=rtcp-fb:96 ", "a=rtcp-fb:* nack", "a=rtcp-fb:200 nack",
        // fmtp
        "a=fmtp:96 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1",
        "a=fmtp:96 level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST", "a=fmtp:96 a=1 ; b=2 ", "a=fmtp:96 a=1;",
        "a=fmtp:96 a=1;;b=2", "a=fmtp:96 a=1\t;b=2", "a=fmtp:96 \ta=1", "a=fmtp:96 111/111", "a=fmtp:96 96",
        "a=fmtp:96 0-15", "a=fmtp:96 0-256", "a=fmtp:96 0-15x", "a=fmtp:96 1/", "a=fmtp:96 x y", "a=fmtp:96 a=1 b=2",
        "a=fmtp:96 =1", "a=fmtp:96 a=", "a=fmtp:96 a=b=c", "a=fmtp:96 ;a=1", "a=fmtp:96", "a=fmtp:96 ",
        "a=fmtp:96  apt=97", "a=fmtp:130 apt=96",
        // fmtp texts at the edges of what the record holds itself (72 bytes,
        // nine parameters): longer ones are the grammar's
        "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f;x=12",
        "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f;x=123",
        "a=fmtp:96 a=1;b=2;c=3;d=4;e=5;f=6;g=7;h=8;i=9", "a=fmtp:96 a=1;b=2;c=3;d=4;e=5;f=6;g=7;h=8;i=9;j=10",
        "a=fmtp:96 a=1 ;b=2;c=3;d=4;e=5;f=6;g=7;h=8;i=9;j=10", "a=fmtp:96 a=1;b;c=2", "a=fmtp:96 a=1;=2",
        // rtpmap numbers and names of every length the readers take
        "a=rtpmap:0 PCMU/8000", "a=rtpmap:000 PCMU/8000", "a=rtpmap:0000 PCMU/8000", "a=rtpmap:98 CN/1",
        "a=rtpmap:98 VP8/9999999", "a=rtpmap:98 VP8/99999999", "a=rtpmap:98 opus/48000/10",
        "a=rtpmap:98 opus/48000/100", "a=rtpmap:98 opus/48001/2", "a=rtpmap:98 VP8/90001",
        "a=rtpmap:98 ulpfec/90000", "a=rtpmap:98 telephone-event/8000", "a=rtpmap:98 h264/90000",
        "a=rtpmap:98 H2/90000", "a=rtpmap:98 H/90000",
        // the other numbers read a word at a time
        "a=rtcp-fb:0 nack", "a=rtcp-fb:127 nack", "a=rtcp-fb:128 nack", "a=rtcp-fb:0096 nack",
        "a=extmap:255 urn:x", "a=extmap:1/recvonly urn:x", "a=extmap:001 urn:x",
        // candidate
        "a=candidate:1 1 udp 2122260223 127.0.0.1 9 typ host",
        "a=candidate:1 1 UDP 2122260223 ::1 9 typ host generation 0 network-id 1 network-cost 50",
        "a=candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype ACTIVE generation 0",
        "a=candidate:1 1 udp 1 127.0.0.2 9 typ srflx raddr 127.0.0.1 rport 5000 ufrag abc",
        "a=candidate:1 1 udp 1 127.0.0.2 9 typ relay raddr 127.0.0.1",
        "a=candidate:1 1 udp 1 127.0.0.1 9 typ host network-id 1 generation 0",
        "a=candidate:1 1 udp 1 127.0.0.1 9 typ host generation 0 generation 1",
        "a=candidate:1 1 udp 1 127.0.0.1 9 typ host foo 1", "a=candidate:1 1 udp 1 127.0.0.1 9 typ hostx",
        "a=candidate:1 1 udp 1 127.0.0.1 9 typ host ", "a=candidate:1 1 udp 1 127.0.0.1 9 typ host generation",
        "a=candidate:1 1 udp 1 127.0.0.1 9 typ", "a=candidate:1 1 udp 1 127.0.0.1 9 typ  host",
        "a=candidate:1 1 udp 1 127.0.0.1", "a=candidate:1 1 udp 1 localhost 9 typ host",
        "a=candidate:1 1 sctp 1 127.0.0.1 9 typ host", "a=candidate:1 70000 udp 1 127.0.0.1 9 typ host",
        "a=candidate:1  1 udp 1 127.0.0.1 9 typ host", "a=candidate: 1 udp 1 127.0.0.1 9 typ host",
        "a=candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype bogus",
        // extmap
        "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid", "a=extmap:2/sendrecv urn:x", "a=extmap:2/ urn:x",
        "a=extmap:2 urn:x attr", "a=extmap:2 urn:x  attr", "a=extmap:2 urn:x ", "a=extmap:0 urn:x",
        "a=extmap:256 urn:x", "a=extmap:x urn:x", "a=extmap:2  urn:x", "a=extmap:2", "a=extmap:2/sendrecv",
        "a=extmap:+2 urn:x",
        // ssrc and ssrc-group
        "a=ssrc:1 cname:x", "a=ssrc:1 cname:", "a=ssrc:1 cname", "a=ssrc:1 a b:c:d", "a=ssrc:x cname:y",
        "a=ssrc:1 :y", "a=ssrc:4294967296 cname:y", "a=ssrc-group:FID 1 2", "a=ssrc-group:FID 1 ",
        "a=ssrc-group:FID", "a=ssrc-group:FID 1  2", "a=ssrc-group:FID x",
        // msid, fingerprint, setup
        "a=msid:s t", "a=msid:s", "a=msid:s t u", "a=msid: t", "a=fingerprint:sha-256 7E:8a:C3",
        "a=fingerprint:sha-256 7E:8A:", "a=fingerprint:sha-256 7E:8", "a=fingerprint:sha-256 7E8A",
        "a=fingerprint:sha-256", "a=fingerprint:sha-256 ", "a=fingerprint:sha-256 GG", "a=setup:active",
        "a=setup:passive", "a=setup:activex", "a=setup:", "a=setup:holdconn",
        // flags, text forms and unnamed lines
        "a=rtcp-mux", "a=rtcp-mux ", "a=rtcp-mux x", "a=rtcp-mux-only", "a=rtcp-mux:1", "a=rtcp-rsize",
        "a=end-of-candidates", "a=end-of-candidates x", "a=recvonly x", "a=ice-options:trickle",
        "a=ice-options:", "a=rtcp:9 IN IP4 0.0.0.0", "a=rtcp:", "a=extmap-allow-mixed", "a=x", "a= x", "a=:x",
        "a=x:y z", "a=rid:h send pt=96;max-width=1280", "a=simulcast:send h;~m", "a=ice-lite",
        "a=sctp-init:abc", "a=max-message-size:262144", "a=max-message-size:x",
        // lines that end the section or break the offer
        "a=", "a", "ab=1", "c=IN IP4 0.0.0.0", "b=AS:30", "x=y",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        // Each line gets an offer of its own, so a refused line cannot hide the ones after it. It
        // lands at the end of the video section, behind the mappings of 96 and 97, and the
        // application m-line follows it.
        expect_same_reading(offer_with("", std::string(line) + "\r\n"));
    }
}

TEST(FastReader, SessionLinesAndStructure) {
    // These go between the BUNDLE group and the first m= line. Rows such as a=mid:0 and a=sendrecv
    // thus place media attributes at session level, where the two readers must still treat them
    // alike.
    const char* session_lines[] = {
        "a=group:LS 0 1", "a=group:BUNDLE", "a=group:BUNDLE ", "a=group:BUNDLE 0  1", "a=msid-semantic: WMS a b",
        "a=msid-semantic:WMS *", "a=msid-semantic: WMS", "a=msid-semantic:  WMS a", "a=ice-lite", "a=ice-lite x",
        "a=ice-ufrag:abc", "a=ice-ufragX", "a=fingerprint:sha-1 AB:CD", "a=setup:actpass",
        "a=candidate:1 1 udp 1 127.0.0.1 9 typ host", "a=candidate:1 1 udp", "a=end-of-candidates", "a=mid:0",
        "a=sendrecv", "a=tool:x",
    };
    for (const char* line : session_lines) {
        SCOPED_TRACE(line);
        expect_same_reading(offer_with(std::string(line) + "\r\n", ""));
    }

    // The plain offer with both markers emptied; each edit below starts from it, so edits do not
    // pile up.
    const std::string base = offer_with("", "");
    struct Edit {
        const char* name;
        std::string from, to;
    };
    // An edit changes the first match only, which has to be the place its name speaks of: the c=
    // line stands in both sections, and the first is the video one. The overlong origin id has
    // twenty digits and exceeds 18446744073709551615, the largest 64-bit value. Of the two rows
    // with high bytes, C3 A9 is a complete UTF-8 sequence and C3 before M is a broken one. The
    // last row removes the final LF, so the text ends in a lone CR.
    const Edit edits[] = {
        {"version", "v=0", "v=1"},
        {"origin id too large", "4611731400430051336", "46117314004300513360"},
        {"origin id with a letter", "4611731400430051336", "46117x"},
        {"origin without its rest", " 2 IN IP4 127.0.0.1", " 2"},
        {"empty name", "s=-", "s="},
        {"skipped lines", "s=-\r\n", "s=-\r\ni=x\r\nu=x\r\ne=x\r\np=x\r\nc=IN IP4 0.0.0.0\r\nz=x\r\nk=x\r\n"},
        {"empty skipped line", "s=-\r\n", "s=-\r\ni=\r\n"},
        {"session bandwidth", "t=0 0", "b=AS:30\r\nt=0 0"},
        {"session bandwidth after timing", "t=0 0", "t=0 0\r\nb=AS:30"},
        {"session bandwidth not digits", "t=0 0", "b=AS:3x\r\nt=0 0"},
        {"timing", "t=0 0", "t=0 1"},
        {"repeat lines", "t=0 0\r\n", "t=0 0\r\nr=x\r\n"},
        {"media bandwidth", "c=IN IP4 0.0.0.0\r\na=ice-ufrag", "c=IN IP4 0.0.0.0\r\nb=TIAS:300\r\na=ice-ufrag"},
        {"media without c=", "c=IN IP4 0.0.0.0\r\na=ice-ufrag", "a=ice-ufrag"},
        {"other media word", "m=video", "m=text"},
        {"media word run on", "m=video", "m=videox"},
        {"other protocol", "UDP/TLS/RTP/SAVPF", "RTP/AVP"},
        {"old data protocol", "UDP/DTLS/SCTP", "DTLS/SCTP"},
        {"double space in formats", "96 97", "96  97"},
        {"trailing space in formats", "96 97", "96 97 "},
        {"payload type above 255", "96 97", "96 297"},
        {"formats missing", " 96 97\r\n", " \r\n"},
        {"formats and their space missing", " 96 97\r\n", "\r\n"},
        {"disabled", "m=video 9", "m=video 0"},
        {"missing mid", "a=mid:0\r\n", ""},
        {"two directions", "a=sendrecv\r\n", "a=sendrecv\r\na=recvonly\r\n"},
        {"missing rtpmap", "a=rtpmap:97 rtx/90000\r\n", ""},
        {"two ICE credentials", "a=ice-ufrag:TXMF\r\n", "a=ice-ufrag:TXMF\r\na=ice-ufrag:OTHER\r\n"},
        {"lines after the last section", "a=sctp-port:5000\r\n", "a=sctp-port:5000\r\n\r\nx=junk\r\n"},
        {"junk between sections", "m=application", "x=junk\r\nm=application"},
        {"empty line between sections", "m=application", "\r\nm=application"},
        {"lone CR", "a=mid:0", "a=mi\rd:0"},
        {"NUL", "a=ice-ufrag:TXMF", std::string("a=ice-ufrag:TX\0MF", 17)},
        {"text outside ASCII", "a=ice-ufrag:TXMF", "a=ice-ufrag:TX\xC3\xA9MF"},
        {"invalid UTF-8", "a=ice-ufrag:TXMF", "a=ice-ufrag:TX\xC3MF"},
        {"CR at the end", "a=sctp-port:5000\r\n", "a=sctp-port:5000\r"},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        std::string text = base;
        const auto at = text.find(edit.from);
        // Stops the whole test when an edit no longer matches the offer, for instance after a
        // change to kOffer; replace would throw at npos.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, edit.from.size(), edit.to);
        expect_same_reading(text);
    }
}

// The line split reads the text in blocks: a lone CR, a NUL or a byte
// outside ASCII must be seen at every offset, a block's edges included.
TEST(FastReader, StrayBytesAtEveryOffset) {
    const std::string base = offer_with("", "");
    // The byte 0x80 only continues a UTF-8 sequence, so standing alone among ASCII it also makes
    // the text invalid UTF-8.
    for (char stray : {'\r', '\0', '\x80'}) {
        for (std::size_t at = 0; at < base.size(); ++at) {
            // Existing line ends stay as they are: overwriting one would change how the text
            // splits into lines, a different case from a stray byte within a line.
            if (base[at] == '\r' || base[at] == '\n') continue;
            // The byte is shown as a number, since a NUL or CR would garble the trace; 0x80 prints
            // as -128 where char is signed. The leading :: is needed because a plain testing in
            // this namespace means the project's own helpers, not googletest's.
            SCOPED_TRACE(::testing::Message() << int(stray) << " at " << at);
            std::string text = base;
            // The byte is overwritten, not inserted, so the length and the position of everything
            // else stay the same and `at` walks through each place within a block.
            text[at] = stray;
            expect_same_reading(text);
        }
    }
}

// An offer of many short lines outgrows the room the split first takes for
// its lines (a guess from the text's length); it is still the fast reader's.
TEST(FastReader, ManyShortLinesOutgrowTheFirstRoom) {
    std::string media;
    // Four bytes a line, 1600 bytes for 400 lines, far more lines for its length than the rest of
    // the offer has.
    for (int i = 0; i < 400; ++i) media += "a=x\n";
    const std::string text = offer_with("", media);
    // Called directly because parse_sdp would hide a fallback to the grammar, and the result would
    // still be right.
    auto scanned = pc::scan_offer(text);
    ASSERT_TRUE(scanned);
    auto grammar = detail::parse_sdp_tracked(text);
    ASSERT_TRUE(grammar) << grammar.error().text();
    EXPECT_TRUE(scanned->description == grammar->description);
    // Seven is the number of a= lines that kOffer has in its video section: ufrag, pwd, mid,
    // sendrecv, two rtpmap and one fmtp; the c= line is no attribute. Adding or removing one there
    // changes this number. The count also shows that no line was lost when the room grew.
    EXPECT_EQ(scanned->description.media_lines[0].attrs.size(), 7u + 400u);
}

}  // namespace
}  // namespace pelago::sdp
