// What the peer states of a negotiated video m-line: the payload lines, one
// verdict on probing and retransmission, and the playout-delay line, read
// from a scripted session for every mix of features and from the real stack
// for a browser's offer.

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "transport/webrtc/tests/peer_harness.hpp"
#include "transport/webrtc/tests/scripted_peer.hpp"
#include "transport/webrtc/video_route.hpp"

namespace halvern::transport::webrtc::test {
namespace {

using pelago::Codec;
using pelago::ExtensionKind;

// These texts serve as prefixes in `route_lines` as well as expected values. None is a prefix of
// another, and the "not" in `kDelayOff` keeps a search for `kDelayOn` from matching it.
constexpr std::string_view kAvailable = "probing available";
constexpr std::string_view kNoRtx = "no RTX on the video m-line";
constexpr std::string_view kUnavailable = "probing unavailable";
constexpr std::string_view kPayloadLine = "negotiated payload type";
constexpr std::string_view kDelayOn = "playout-delay negotiated";
constexpr std::string_view kDelayOff = "playout-delay not negotiated";

const Mid kVideo = Mid::from_str("0");

// NACK and PLI feedback are on for every payload, so the rows differ only in codec, RTX pairing
// and transport-wide feedback. `rtx` is the payload type that carries the retransmissions, or
// nullopt for no pairing.
pelago::PayloadParams payload(Pt pt, Codec codec, std::optional<Pt> rtx, bool transport_cc) {
    pelago::PayloadParams p;
    p.pt = pt;
    p.spec.codec = codec;
    p.resend = rtx;
    p.fb_transport_cc = transport_cc;
    p.fb_nack = true;
    p.fb_pli = true;
    return p;
}

// Starts from an empty map, so the line has exactly the ids listed. An empty list gives an m-line
// that exists but maps no extension.
MediaLine line_with(const Mid& mid, std::initializer_list<std::pair<std::uint8_t, ExtensionKind>> mapped) {
    MediaLine line{mid, pelago::ExtensionMap::empty()};
    for (const auto& [id, kind] : mapped) line.extensions.set(id, pelago::Extension(kind));
    return line;
}

// The records whose message starts with one of the route's or the delay's
// texts, in order.
std::vector<log::Record> route_lines(log::CaptureSink& sink) {
    std::vector<log::Record> out;
    for (auto& r : sink.records()) {
        // The loose texts are wrapped in `std::string_view` so that the braced list has a single
        // element type; a bare literal among them would not compile.
        for (std::string_view start : {kAvailable, kNoRtx, kUnavailable, kPayloadLine, kDelayOn, kDelayOff,
                                       std::string_view("no writer for the video m-line"),
                                       std::string_view("no media for the video m-line"),
                                       std::string_view("video m-line added")}) {
            if (r.message.starts_with(start)) {
                out.push_back(r);
                // Stops at the first matching text, so a record is listed once at most and the
                // counts in the tests stay exact.
                break;
            }
        }
    }
    return out;
}

// The good verdict takes an H.264 payload type with RTX, a send stream with an RTX SSRC,
// transport-wide feedback on H.264 and the mapped extension. What VP8 has does not help, but any
// H.264 entry can: payload type 102 has neither feature in one row and 108 supplies both. In the
// last row the pairing is there but the SSRC is not, and that alone gives the no-RTX verdict.
TEST(VideoRoute, OneVerdictFromEveryListedPayloadTypeTheStreamAndTheMapping) {
    using P = std::vector<pelago::PayloadParams>;
    struct Row {
        const char* name;
        P params;
        std::optional<std::uint32_t> rtx_ssrc;
        bool twcc_mapped;
        std::string_view verdict;
        log::Level level;
        // Expected fields of the verdict line ("" for a field it has not).
        const char* h264_rtx_pt;
        const char* h264_transport_cc;
    };
    const Row rows[] = {
        {"H.264 with RTX, feedback and the extension", P{payload(102, Codec::H264, 103, true), payload(103, Codec::Rtx, {}, false)},
         4242, true, kAvailable, log::Level::Info, "", ""},
        {"every H.264 without RTX", P{payload(102, Codec::H264, {}, true), payload(108, Codec::H264, {}, true)}, 4242,
         true, kNoRtx, log::Level::Warn, "false", ""},
        {"feedback only on VP8", P{payload(96, Codec::Vp8, 97, true), payload(102, Codec::H264, 103, false)}, 4242,
         true, kUnavailable, log::Level::Warn, "true", "false"},
        {"RTX paired only with VP8", P{payload(96, Codec::Vp8, 97, true), payload(102, Codec::H264, {}, true)}, 4242,
         true, kNoRtx, log::Level::Warn, "false", ""},
        {"the feedback extension not mapped", P{payload(102, Codec::H264, 103, true)}, 4242, false, kUnavailable,
         log::Level::Warn, "true", "true"},
        {"the second H.264 payload type carries RTX and feedback",
         P{payload(102, Codec::H264, {}, false), payload(108, Codec::H264, 109, true)}, 4242, true, kAvailable,
         log::Level::Info, "", ""},
        {"an RTX payload type but no RTX stream", P{payload(102, Codec::H264, 103, true)}, std::nullopt, true, kNoRtx,
         log::Level::Warn, "true", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerHarness h;
        ScriptedPeer p(h);
        p.rtc->media_writer = true;
        p.rtc->params = row.params;
        p.rtc->rtx_ssrc = row.rtx_ssrc;
        // The line without the feedback extension still maps another one, at id 5. A lookup that
        // took whichever id came first would report 5 instead of none.
        p.rtc->lines = {row.twcc_mapped ? line_with(kVideo, {{4, ExtensionKind::TransportSequenceNumber}})
                                        : line_with(kVideo, {{5, ExtensionKind::PlayoutDelay}})};
        // Opened after the harness and peer exist, so that nothing logged while building them can
        // add to the exact count below.
        log::ScopedCapture logs;
        log_video_route(*p.rtc, kVideo);
        const auto lines = route_lines(logs.sink());
        // One line per listed payload type plus one verdict. An RTX entry listed on its own counts
        // too, so the first row, with 102 and 103, gives three lines.
        ASSERT_EQ(lines.size(), row.params.size() + 1);
        for (std::size_t i = 0; i < row.params.size(); ++i) {
            EXPECT_EQ(lines[i].message, kPayloadLine);
            EXPECT_EQ(lines[i].field_text("pt"), std::to_string(row.params[i].pt));
            const auto& rtx = row.params[i].resend;
            // A payload line writes a missing RTX type as a dash, while the verdict line writes
            // missing ids as none.
            EXPECT_EQ(lines[i].field_text("rtx_pt"), rtx ? std::to_string(*rtx) : "-");
            EXPECT_EQ(lines[i].field_text("transport_cc"), row.params[i].fb_transport_cc ? "true" : "false");
        }
        const auto& verdict = lines.back();
        EXPECT_TRUE(verdict.message.starts_with(row.verdict)) << verdict.message;
        EXPECT_EQ(verdict.level, row.level);
        EXPECT_EQ(verdict.field_text("rtx_ssrc"), row.rtx_ssrc ? std::to_string(*row.rtx_ssrc) : "none");
        EXPECT_EQ(verdict.field_text("twcc_ext_id"), row.twcc_mapped ? "4" : "none");
        // Tests the first character, so an empty string skips the comparison for that row.
        if (*row.h264_rtx_pt) {
            EXPECT_EQ(verdict.field_text("h264_rtx_pt"), row.h264_rtx_pt);
        }
        if (*row.h264_transport_cc) {
            EXPECT_EQ(verdict.field_text("h264_transport_cc"), row.h264_transport_cc);
        }
    }
}

TEST(VideoRoute, CodecNamesAndTheWriterlessMid) {
    PeerHarness h;
    ScriptedPeer p(h);
    p.rtc->media_writer = true;
    // Neither an RTX entry of its own nor a non-video codec is filtered out: all four entries are
    // listed, in the order the session gives them.
    p.rtc->params = {payload(102, Codec::H264, 103, true), payload(103, Codec::Rtx, {}, false),
                     payload(96, Codec::Vp8, {}, false), payload(110, Codec::TelephoneEvent, {}, false)};
    {
        log::ScopedCapture logs;
        log_video_route(*p.rtc, kVideo);
        std::vector<std::string> codecs;
        for (const auto& r : logs->find(log::Level::Info, kPayloadLine)) codecs.push_back(r.field_text("codec"));
        // The names follow the codec's own spelling in the log, and the telephone-event codec
        // appears shortened to Tele.
        EXPECT_EQ(codecs, (std::vector<std::string>{"H264", "Rtx", "Vp8", "Tele"}));
    }
    // No writer: the debug line alone, neither payload lines nor a verdict.
    p.rtc->media_writer = false;
    log::ScopedCapture logs;
    log_video_route(*p.rtc, kVideo);
    const auto lines = route_lines(logs.sink());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "no writer for the video m-line: payload types not listed");
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].field_text("mid"), "0");
}

// The function is handed the m-lines directly, so these cases need neither a peer nor a session.
// The three blocks cover the extension kept, the extension dropped and the mid absent, each with
// its own capture so that counts do not add up across them.
TEST(PlayoutDelayNegotiation, TheFirstLineOfTheMidSaysWhetherTheExtensionWasKept) {
    const Mid other = Mid::from_str("1");
    {
        log::ScopedCapture logs;
        // The first line of the mid decides; a later one of the same mid is
        // not read.
        const std::vector<MediaLine> lines{line_with(other, {{5, ExtensionKind::PlayoutDelay}}),
                                           line_with(kVideo, {{7, ExtensionKind::PlayoutDelay},
                                                              {6, ExtensionKind::VideoContentType}}),
                                           line_with(kVideo, {})};
        // The ids tell which line was read: 7 and 6 come from the first line with the video mid.
        // Reading the other mid would give 5, and reading the last line would report the extension
        // as not negotiated.
        log_playout_delay_negotiation(lines, kVideo);
        const auto on = logs->containing(kDelayOn);
        ASSERT_EQ(on.size(), 1u);
        EXPECT_EQ(on[0].level, log::Level::Info);
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& f : on[0].fields) fields.emplace_back(f.name, log::field_text(f.value));
        // Names, values and order are all compared, so adding, renaming or moving a field in the
        // log line means changing this list. The ramp goes through the logger's own formatting, so
        // the test does not fix how a floating-point value is written.
        const std::vector<std::pair<std::string, std::string>> expected{
            {"playout_delay_ext_id", "7"}, {"video_content_type_ext_id", "6"}, {"clean_min_ms", "0"},
            {"clean_max_ms", "50"},        {"lossy_max_ms", "250"},            {"lossy_reports_to_hold", "2"},
            {"window_s", "10"},            {"release_ramp_ms_per_s", log::field_text(log::FieldValue(25.0))},
            {"release_min_floor_ms", "10"}, {"release_margin_ms", "50"},       {"release_max_floor_ms", "50"}};
        EXPECT_EQ(fields, expected);
    }
    {
        // The viewer dropped the extension but kept video-content-type.
        log::ScopedCapture logs;
        const std::vector<MediaLine> lines{line_with(kVideo, {{6, ExtensionKind::VideoContentType}})};
        log_playout_delay_negotiation(lines, kVideo);
        const auto off = logs->containing(kDelayOff);
        ASSERT_EQ(off.size(), 1u);
        EXPECT_EQ(off[0].level, log::Level::Warn);
        // The id of the extension that was kept is still reported, so the warning shows that
        // playout-delay alone is missing and not the whole set.
        EXPECT_EQ(off[0].field_text("video_content_type_ext_id"), "6");
        EXPECT_TRUE(logs->containing(kDelayOn).empty());
    }
    {
        log::ScopedCapture logs;
        // The extension is mapped, but for another mid. That must count neither as negotiated nor
        // as dropped, so a single debug line is all that is logged.
        const std::vector<MediaLine> lines{line_with(other, {{5, ExtensionKind::PlayoutDelay}})};
        log_playout_delay_negotiation(lines, kVideo);
        const auto all = route_lines(logs.sink());
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].message, "no media for the video m-line: extensions not listed");
        EXPECT_EQ(all[0].level, log::Level::Debug);
    }
}

// Goes through the peer's event handler instead of calling the log functions, so it covers their
// order and what the handler stores in the state.
TEST(VideoRoute, AnAddedVideoLineStatesItsRouteThenItsPlayoutDelay) {
    PeerHarness h;
    ScriptedPeer p(h);
    p.rtc->media_writer = true;
    p.rtc->params = {payload(102, Codec::H264, 103, true)};
    p.rtc->rtx_ssrc = 7;
    // Both extensions are mapped, so both verdicts are the good ones and the expected order has no
    // warning in it.
    p.rtc->lines = {line_with(kVideo, {{4, ExtensionKind::TransportSequenceNumber}, {5, ExtensionKind::PlayoutDelay}})};
    log::ScopedCapture logs;
    pelago::event::MediaAdded added;
    added.mid = kVideo;
    added.kind = pelago::MediaKind::Video;
    // The handler is a coroutine, and the simulation runs it to its end here, so the log and the
    // state can be read straight afterwards.
    h.sim.run(handle_rtc_event(*p.state, *p.channels, std::move(added)));
    std::vector<std::string> order;
    // Keeps the text before the first colon. A message without one stays whole, because `find`
    // then gives npos and `substr` takes everything.
    for (const auto& r : route_lines(logs.sink())) order.push_back(r.message.substr(0, r.message.find(':')));
    EXPECT_EQ(order, (std::vector<std::string>{"video m-line added", std::string(kPayloadLine),
                                               std::string(kAvailable), std::string(kDelayOn)}));
    EXPECT_EQ(p.state->media.video_mid, kVideo);
    // The RTX SSRC is kept in the peer's state as well as logged, and here it must be the 7 that
    // the session was scripted with.
    EXPECT_EQ(p.state->media.rtx_ssrc, std::optional<std::uint32_t>(7));
}

// The real stack after a browser's offer: H.264 with RTX, transport-wide
// feedback and its extension; the playout-delay extension only when the
// offer maps it.
TEST(VideoRoute, TheRealSessionReportsABrowsersOffer) {
    struct Row {
        const char* name;
        bool offer_delay;
        std::string_view delay_line;
    };
    for (const Row& row : {Row{"without the playout-delay extension", false, kDelayOff},
                           Row{"with it", true, kDelayOn}}) {
        SCOPED_TRACE(row.name);
        PeerHarness h;
        std::string offer = h.offer;
        if (row.offer_delay) {
            const std::string after = "transport-wide-cc-extensions-01\r\n";
            // Inserted right after the line that maps the feedback extension, so it falls in the
            // same media section. This relies on the harness's offer containing that line, ended
            // by CRLF, and on id 5 being free there.
            offer.insert(offer.find(after) + after.size(),
                         "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n");
        }
        // Opened before the start, so that lines logged during the set-up itself are caught as
        // well.
        log::ScopedCapture logs;
        auto made = h.start(offer);
        ASSERT_TRUE(made) << made.error().display();
        h.handles.emplace(std::move(*made));
        ASSERT_TRUE(h.take_answer(h.handles->answer));
        // The playout-delay line is the last of the four, so once it has appeared the other three
        // are there too.
        ASSERT_TRUE(h.run_until([&] { return !logs->containing(row.delay_line).empty(); }, 10s));
        const auto lines = route_lines(logs.sink());
        std::vector<std::string> order;
        for (const auto& r : lines) order.push_back(r.message.substr(0, r.message.find(':')));
        // The stack keeps RTX as the H.264 entry's companion, not as an
        // entry of its own: one payload line.
        EXPECT_EQ(order, (std::vector<std::string>{"video m-line added", std::string(kPayloadLine),
                                                   std::string(kAvailable), std::string(row.delay_line)}));
        // Must stop the test when the count is wrong, because the lines are indexed below; the
        // comparison above only records a failure.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[1].field_text("codec"), "H264");
        EXPECT_EQ(lines[1].field_text("rtx_pt"), "103");
        // This id comes from the harness's offer. It shows that the verdict reports the id the
        // browser chose and not a fixed one.
        EXPECT_EQ(lines[2].field_text("twcc_ext_id"), "3");
        if (row.offer_delay) {
            EXPECT_EQ(lines[3].field_text("playout_delay_ext_id"), "5");
        }
    }
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
