/*
 * Checks what is read out of a parsed m-line's rid, simulcast and ssrc attributes, and the way
 * back from a `Simulcast` to attributes. The lines go through `parsed_line`, so these tests depend
 * on the parser as well as on the functions they name. Log output is part of the contract here,
 * and so is the exact debug text.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/sdp/debug.hpp"
#include "media/sdp/simulcast.hpp"
#include "media/sdp/ssrc_info.hpp"
#include "media/sdp/tests/offer_text.hpp"

namespace pelago::sdp {
namespace {

using testing::parsed_line;

TEST(LineSimulcast, LastWinsAndRidWarningsOncePerLine) {
    halvern::log::ScopedCapture logs;
    // Two rid lines carry pt= and one carries a restriction, yet one record of each kind is
    // expected: the warnings count per m-line, not per rid. The second a=simulcast line replaces
    // the first whole, which is why send ends up empty instead of holding h and m.
    auto line = parsed_line("m=video 9 UDP/TLS/RTP/SAVPF 96",
                            "a=rtpmap:96 VP8/90000\r\n"
                            "a=rid:h send pt=96\r\na=rid:m send pt=96;max-width=640\r\na=rid:l send\r\n"
                            "a=simulcast:send h;m\r\na=simulcast:recv ~l\r\n");
    auto s = line_simulcast(line);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->send.layers.empty());
    ASSERT_EQ(s->recv.layers.size(), 1u);
    // The "~" becomes the false flag and is not kept in the rid.
    EXPECT_EQ(s->recv.layers[0].restriction_id, (RestrictionId{"l", false}));
    auto pt = logs->find("pelago::sdp::data", "Not currently supporting PT via a=rid");
    ASSERT_EQ(pt.size(), 1u);
    EXPECT_EQ(logs->find("pelago::sdp::data", "Not currently supporting restrictions via a=rid").size(), 1u);

    // Cleared first, so that the records of the line above don't count against this one, which has
    // no simulcast and must log nothing.
    logs->clear();
    EXPECT_FALSE(line_simulcast(parsed_line("m=video 9 UDP/TLS/RTP/SAVPF 96", "a=rtpmap:96 VP8/90000\r\n")));
    EXPECT_TRUE(logs->records().empty());
}

TEST(SimulcastAttributes, ReceiveRidsThenSendRidsThenTheLine) {
    Simulcast s;
    // The order written is not the order of the fields' use on the wire: recv layers come out
    // first, then send, then the `Simulcast` itself. A layer without attributes gives a RidLine
    // with empty restrictions, and its active flag is carried over.
    s.recv.layers = {{{"h", true}, std::nullopt}, {{"l", false}, std::vector<KeyValue>{{"max-width", "320"}}}};
    s.send.layers = {{{"x", true}, std::nullopt}};
    std::vector<MediaAttribute> attrs;
    simulcast_attributes(attrs, s);
    std::vector<MediaAttribute> expected{RidLine{"h", "recv", {}, {}, true},
                                         RidLine{"l", "recv", {}, {{"max-width", "320"}}, false},
                                         RidLine{"x", "send", {}, {}, true}, s};
    EXPECT_EQ(attrs, expected);
}

TEST(SsrcInfos, CnameMsidAndRepairs) {
    auto line = parsed_line("m=video 9 UDP/TLS/RTP/SAVPF 96",
                            "a=rtpmap:96 VP8/90000\r\n"
                            "a=ssrc-group:FID 1 2\r\n"
                            "a=ssrc-group:fid 3 4 5\r\n"
                            "a=ssrc:1 CNAME:c\r\na=ssrc:1 msid:s t\r\n"
                            "a=ssrc:2 cname:c\r\na=ssrc:2 MSID:- t2\r\n"
                            "a=ssrc:3 msid:only\r\na=ssrc:4 label:x\r\na=ssrc:5 cname:d\r\n");
    // In the pair "FID 1 2" the second ssrc repairs the first, so 2 gets repairs = 1. Attribute
    // names match in either case. An msid stream of "-" counts as no stream while its track "t2"
    // stays, and an msid of one word fills the stream alone. Ssrc 4 has just a label, which no
    // field holds, but it still gets an entry.
    std::vector<SsrcInfo> expected{
        {1, std::nullopt, "c", "s", "t"},
        {2, 1, "c", std::nullopt, "t2"},
        {3, std::nullopt, std::nullopt, "only", std::nullopt},
        {4, std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // three in a group: nobody repairs
        {5, std::nullopt, "d", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(ssrc_infos(line), expected);
}

TEST(DebugForms, FieldByField) {
    Simulcast s;
    s.send.layers = {{{"h", true}, std::nullopt}, {{"l", false}, std::vector<KeyValue>{{"max-width", "320"}}}};
    EXPECT_EQ(debug(s),
              "Simulcast { send: SimulcastGroups([SimulcastLayer { restriction_id: RestrictionId(\"h\", true), "
              "attributes: None }, SimulcastLayer { restriction_id: RestrictionId(\"l\", false), attributes: "
              "Some([(\"max-width\", \"320\")]) }]), recv: SimulcastGroups([]), is_munged: false }");
    // The quote inside the cname must come out escaped, and absent optionals print as None.
    EXPECT_EQ(debug(SsrcInfo{5, 4, "c\"", std::nullopt, "t"}),
              "SsrcInfo { ssrc: Ssrc(5), repairs: Some(Ssrc(4)), cname: Some(\"c\\\"\"), stream_id: None, "
              "track_id: Some(\"t\") }");
}

}  // namespace
}  // namespace pelago::sdp
