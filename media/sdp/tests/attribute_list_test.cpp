// Texts borrowed from a parsed offer's rooms never outlive them: a copy owns
// its bytes, whatever it is copied into, and the list changes records only
// by replacing them. Run under AddressSanitizer, a text left pointing into a
// freed room fails these tests.
#include "media/sdp/attribute_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "media/sdp/model.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/tests/fixture.hpp"
#include "media/sdp/write.hpp"

namespace pelago::sdp {
namespace {

// What a parsed list may leave unvisited at its end: records of borrowed
// texts only, not those holding storage of their own.
static_assert(kBorrowsOnly<RtcpFb> && kBorrowsOnly<Fmtp> && kBorrowsOnly<SendRecv> && kBorrowsOnly<Mid>);
static_assert(!kBorrowsOnly<Fingerprint> && !kBorrowsOnly<Boxed<Candidate>> && !kBorrowsOnly<ExtMap> &&
              !kBorrowsOnly<SsrcGroup>);

TEST(Text, CopiesOwnTheirBytesAndMovesKeepThem) {
    std::string source = "nack pli";
    const Text borrowed = Text::borrowed(source);
    EXPECT_FALSE(borrowed.owns_bytes());
    EXPECT_EQ(borrowed, "nack pli");

    const Text copy = borrowed;  // owns a copy
    EXPECT_TRUE(copy.owns_bytes());
    Text assigned;
    assigned = borrowed;
    EXPECT_TRUE(assigned.owns_bytes());
    source.assign("XXXXXXXX");
    EXPECT_EQ(copy, "nack pli");
    EXPECT_EQ(assigned, "nack pli");
    EXPECT_EQ(borrowed, "XXXXXXXX");  // it stands where it was read

    Text moved = std::move(assigned);
    EXPECT_TRUE(moved.owns_bytes());
    EXPECT_EQ(moved, "nack pli");
    EXPECT_TRUE(assigned.empty());  // NOLINT(bugprone-use-after-move): what a move leaves

    // Made from any text, it owns its bytes; an empty text holds none.
    EXPECT_TRUE(Text(std::string("cname")).owns_bytes());
    EXPECT_FALSE(Text("").owns_bytes());
    EXPECT_EQ(fmt::format("[{}]", Text("x y")), "[x y]");
    EXPECT_EQ(Text("a") + " b", "a b");
}

// Every line of a parsed offer, copied out in every way a caller can, reads
// the same after the offer and its text are gone.
TEST(AttributeList, CopiesOutliveTheParsedOffer) {
    auto text = std::make_unique<std::string>(testing::fixture("chromium_audio_video.sdp"));
    auto offer = std::make_unique<SdpOffer>(*parse_sdp(*text));
    const std::string written = write_sdp(offer->description);

    SessionDescription whole = offer->description;
    MediaLine line = offer->description.media_lines[1];
    const auto& video = offer->description.media_lines[1].attrs;
    const auto fb_at = static_cast<std::size_t>(
        std::find_if(video.begin(), video.end(), [](const MediaAttribute& a) { return attr_if<RtcpFb>(a); }) -
        video.begin());
    ASSERT_LT(fb_at, video.size());
    const MediaAttribute record = video[fb_at];
    const Text value = attr_if<RtcpFb>(record)->value;
    AttributeList<MediaAttribute> assigned;
    assigned = offer->description.media_lines[0].attrs;
    std::vector<MediaAttribute> gathered(offer->description.media_lines[1].attrs.begin(),
                                         offer->description.media_lines[1].attrs.end());

    // A copied list copies the room its records borrow from, and borrows
    // from that copy; a record taken out owns its texts.
    const Text& in_copy = attr_if<RtcpFb>(line.attrs[fb_at])->value;
    const Text& in_offer = attr_if<RtcpFb>(video[fb_at])->value;
    EXPECT_FALSE(in_copy.owns_bytes());
    EXPECT_NE(in_copy.data(), in_offer.data());
    EXPECT_TRUE(attr_if<RtcpFb>(record)->value.owns_bytes());

    // Moving a parsed list carries its room along.
    SessionDescription moved = std::move(offer->description);
    text.reset();
    offer.reset();

    EXPECT_EQ(write_sdp(whole), written);
    EXPECT_EQ(write_sdp(moved), written);
    EXPECT_EQ(line, moved.media_lines[1]);
    EXPECT_EQ(assigned, moved.media_lines[0].attrs);
    EXPECT_EQ(value, attr_if<RtcpFb>(moved.media_lines[1].attrs[fb_at])->value);
    EXPECT_EQ(record, moved.media_lines[1].attrs[fb_at]);
    ASSERT_EQ(gathered.size(), moved.media_lines[1].attrs.size());
    for (std::size_t i = 0; i < gathered.size(); ++i) EXPECT_EQ(gathered[i], moved.media_lines[1].attrs[i]);
}

// The list's own changes, on a parsed list and on one a program built; a
// record put in among borrowed ones is freed with the list (LeakSanitizer
// sees it otherwise).
TEST(AttributeList, ChangesKeepOrderAndValues) {
    const std::string text = testing::fixture("firefox_audio_video.sdp");
    auto parsed = parse_sdp(text);
    ASSERT_TRUE(parsed);
    for (bool from_offer : {true, false}) {
        SCOPED_TRACE(from_offer ? "parsed" : "built");
        AttributeList<MediaAttribute> list;
        if (from_offer) {
            list = std::move(parsed->description.media_lines[0].attrs);
        } else {
            list = {Mid::from_str("0"), SendRecv{}, RtcpFb{96, "nack"}, Other{"x-long-text-well-past-sixteen"}};
        }
        const std::size_t n = list.size();
        const MediaAttribute first = list[0], last = list.back();

        list.push_back(Other{"tail text long enough to be on the heap"});
        list.insert(list.begin(), RtcpFb{97, "ccm fir"});
        const std::vector<MediaAttribute> two{Candidate{}, RecvOnly{}};
        list.insert(list.begin() + 1, two.begin(), two.end());
        ASSERT_EQ(list.size(), n + 4);
        EXPECT_EQ(*attr_if<RtcpFb>(list[0]), (RtcpFb{97, "ccm fir"}));
        EXPECT_TRUE(std::holds_alternative<RecvOnly>(list[2]));
        EXPECT_EQ(list[3], first);
        EXPECT_EQ(list[n + 2], last);

        list.replace(list.begin() + 3, Other{"replaced"});
        EXPECT_EQ(std::get<Other>(list[3]).text, "replaced");
        list.erase(list.begin());
        EXPECT_TRUE(attr_if<Candidate>(list[0]));
        EXPECT_GE(erase_if(list, [](const MediaAttribute& a) { return std::holds_alternative<Other>(a); }), 2u);
        for (const auto& a : list) EXPECT_FALSE(std::holds_alternative<Other>(a));

        // A copy equals its original and outlives it.
        auto copy = std::make_unique<AttributeList<MediaAttribute>>(list);
        EXPECT_EQ(*copy, list);
        list.clear();
        EXPECT_TRUE(list.empty());
        AttributeList<MediaAttribute> kept = *copy;
        copy.reset();
        EXPECT_FALSE(kept.empty());
        kept.pop_back();
    }
}

}  // namespace
}  // namespace pelago::sdp
