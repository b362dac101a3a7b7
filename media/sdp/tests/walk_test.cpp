/*
 * Runs `check_mline_order` on a fake session against offers built as text and parsed, then looks
 * at the lines returned as new, the media applied and the state left behind. The section builders
 * are joined in m-line order, so a section's place in the sum is its index. `negotiated` is the
 * common starting point, which tests alter before the walk. The later tests pin the all-or-nothing
 * rule: an offer that breaks the order leaves the session as it was.
 */
#include "media/sdp/walk.hpp"

#include <gtest/gtest.h>

#include "media/sdp/tests/fake_session.hpp"
#include "media/sdp/tests/offer_text.hpp"

namespace pelago::sdp {
namespace {

using namespace testing;

const std::string kVideo0 = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\n"
                            "a=rtpmap:96 H264/90000\r\n";
// The direction is the remote side's. The text ends with a line end so that sections can be joined
// with +.
std::string video(std::string_view mid, std::string_view dir = "recvonly") {
    return "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:" + std::string(mid) + "\r\na=" +
           std::string(dir) + "\r\na=rtpmap:96 H264/90000\r\n";
}
std::string audio(std::string_view mid, std::string_view port = "9") {
    return "m=audio " + std::string(port) + " UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=mid:" +
           std::string(mid) + "\r\na=sendrecv\r\n";
}
std::string app(std::string_view mid) {
    return "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:" + std::string(mid) +
           "\r\na=sctp-port:5000\r\n";
}

// Uses EXPECT because an ASSERT can't stand in a function that returns a value. A failed parse is
// recorded with its error text, and the caller goes on with an empty description.
SessionDescription offer(const std::string& sections) {
    auto r = parse_sdp(offer_text(sections));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? r->description : SessionDescription{};
}

// Audio "0" at index 0, video "1" at index 1, the data channel "2" at 2.
FakeSession negotiated() {
    FakeSession s;
    s.media_list = {media("0", 0, MediaKind::Audio, {0}, Direction::SendRecv),
                    media("1", 1, MediaKind::Video, {96})};
    s.channel = DataChannelLine{Mid::from_str("2"), 2};
    // Streams on both media let the tests see whether a removal takes a media's streams along and
    // whether a failed walk leaves them in place.
    s.send[Mid::from_str("1")] = {{11, 12}};
    s.receive[Mid::from_str("0")] = {5};
    return s;
}

TEST(CheckMlineOrder, SameLinesApplyEveryKnownOne) {
    FakeSession s = negotiated();
    auto r = check_mline_order(s, offer(audio("0") + video("1") + app("2")));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty());
    // The bundle comes from the offer's group and is handed whole to each applied media. It names
    // the data channel's mid "2" too, although that line stands at the channel's own index and is
    // neither applied nor returned.
    const std::vector<Mid> bundle{Mid::from_str("0"), Mid::from_str("1"), Mid::from_str("2")};
    std::vector<FakeSession::Applied> expected{{Mid::from_str("0"), 0, bundle}, {Mid::from_str("1"), 1, bundle}};
    EXPECT_EQ(s.applied, expected);
    // The offer says recvonly, seen from the remote; on this side that is SendOnly.
    EXPECT_EQ(s.media_list[1].direction, Direction::SendOnly);
}

TEST(CheckMlineOrder, NewLinesAndRemovals) {
    {
        SCOPED_TRACE("a third line is new at index 2");
        FakeSession s = negotiated();
        // Without this the channel would still be known at index 2. Index 2 is now held by
        // nothing, so the unknown mid "x" there is simply new.
        s.channel.reset();
        auto d = offer(audio("0") + video("1") + video("x"));
        auto r = check_mline_order(s, d);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0], (NewMediaLine{2, d.media_lines[2]}));
    }
    {
        SCOPED_TRACE("a new mid at the index of a disabled media removes it and its streams");
        FakeSession s = negotiated();
        s.media_list[0].disabled = true;
        auto d = offer(video("v") + video("1") + app("2"));
        auto r = check_mline_order(s, d);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].index, 0u);
        ASSERT_EQ(s.media_list.size(), 1u);
        EXPECT_EQ(s.media_list[0].mid, Mid::from_str("1"));
        EXPECT_FALSE(s.receive.contains(Mid::from_str("0")));
        // The video moved into the removed media's place and is still the
        // one its line applies to.
        ASSERT_EQ(s.applied.size(), 1u);
        EXPECT_EQ(s.applied[0].mid, Mid::from_str("1"));
    }
    {
        SCOPED_TRACE("lines of another media type are skipped");
        FakeSession s = negotiated();
        // The text line's mid "t" is unknown to the session, but the line must not be reported as
        // new.
        auto d = offer(audio("0") + video("1") + app("2") +
                       "m=text 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=mid:t\r\na=sendrecv\r\n");
        auto r = check_mline_order(s, d);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
    }
}

TEST(CheckMlineOrder, AnOrderBreakChangesNothing) {
    struct Row {
        const char* name;
        std::string sections;
        const char* mid;
    };
    // The third column is the mid of the first line that breaks the rule. In the third row the
    // application line at index 1 fails before the video at index 2 is looked at, so the error
    // names "2" and not "1". In the last row mid "0" appears again at index 2 while its media
    // belongs at 0; the video there is sendrecv, so applying it too early could show up as a
    // changed direction.
    const Row rows[] = {
        {"known video moved to another index", video("1") + audio("0") + app("2"), "1"},
        {"new mid on an enabled media's index", audio("0") + video("n") + app("2"), "n"},
        {"application line off the channel's index", audio("0") + app("2") + video("1"), "2"},
        // m-lines 0 and 1 would apply before the break at m-line 2.
        {"break after lines that would apply", audio("0") + video("1", "sendrecv") + audio("0"), "0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSession s = negotiated();
        // A copy taken before the walk, to compare with afterwards.
        const auto before = s.media_list;
        auto r = check_mline_order(s, offer(row.sections));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), SdpError::inconsistent(std::string("Changed order for m-line with mid: ") + row.mid));
        EXPECT_TRUE(s.applied.empty());
        // An ASSERT, because the loop indexes both lists by the same position.
        ASSERT_EQ(s.media_list.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(s.media_list[i].mid, before[i].mid);
            EXPECT_EQ(s.media_list[i].direction, before[i].direction);
            EXPECT_EQ(s.media_list[i].pts, before[i].pts);
        }
        EXPECT_TRUE(s.receive.contains(Mid::from_str("0")));
    }
}

TEST(CheckMlineOrder, RemovalIsUndoneByALaterBreak) {
    FakeSession s = negotiated();
    s.media_list[0].disabled = true;
    auto r = check_mline_order(s, offer(video("v") + video("w") + app("2")));
    ASSERT_FALSE(r);
    EXPECT_EQ(s.media_list.size(), 2u);
    EXPECT_TRUE(s.receive.contains(Mid::from_str("0")));
}

}  // namespace
}  // namespace pelago::sdp
