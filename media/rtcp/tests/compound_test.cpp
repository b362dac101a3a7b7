// Splitting a compound packet: what is kept, what is skipped, what ends it.

#include <gtest/gtest.h>

#include <deque>

#include "base/log/capture_sink.hpp"
#include "media/rtcp/compound.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/rtcp/tests/test_support.hpp"

namespace pelago::rtcp {
namespace {

using testing::hex;

// Log target under which the compound reader's own messages are looked up; the header parser logs
// under a longer one.
constexpr const char* kTarget = "pelago::rtp_::rtcp";
// A receiver report without blocks, 8 bytes long.
const std::string kRr = "80c90001 00000009";
// One chunk for SSRC 0x11 with the CNAME "a" and its END octet, 12 bytes in all.
const std::string kSdes = "81ca0002 00000011 01016100";

// Reduces each packet read to its index in the `Rtcp` variant, so the tests compare kinds and
// order but not contents.
std::vector<std::size_t> kinds_of(std::string_view bytes) {
    std::deque<Rtcp> out;
    read_rtcp_compound(hex(bytes), out);
    std::vector<std::size_t> kinds;
    for (const auto& p : out) kinds.push_back(p.index());
    return kinds;
}

// Positions of the alternatives in `Rtcp`; reordering the variant makes these wrong without a
// compile error.
constexpr std::size_t kSr = 0, kRrKind = 1, kSdesKind = 3, kByeKind = 4, kTwccKind = 8;

TEST(Compound, KeepsThePacketsInOrder) {
    EXPECT_EQ(kinds_of("80c80006 00000001 00000000 00000000 00000000 00000000 00000000" + kRr + "81cb0001 00000001"),
              (std::vector<std::size_t>{kSr, kRrKind, kByeKind}));
}

TEST(Compound, SkipsARefusedPacketAndGoesOn) {
    halvern::log::ScopedCapture cap;
    // Type 0xcc is 204 (APP). Its header is readable, so its length of three words tells where the
    // SDES starts.
    EXPECT_EQ(kinds_of(kRr + "80cc0002 00000001 61626364" + kSdes), (std::vector<std::size_t>{kRrKind, kSdesKind}));
    EXPECT_EQ(cap->find(kTarget, "Ignore RTCP type: ApplicationDefined").size(), 1u);
}

TEST(Compound, AnUnreadableHeaderEndsTheCompound) {
    halvern::log::ScopedCapture cap;
    // Type 0xd2 is 210. The valid SDES after it is not reached, unlike after a refused body.
    EXPECT_EQ(kinds_of(kRr + "80d20001 00000001" + kSdes), (std::vector<std::size_t>{kRrKind}));
    EXPECT_EQ(cap->find(kTarget, "Unknown RtcpType").size(), 1u);
    EXPECT_EQ(cap->find("pelago::rtp_::rtcp::header", "Unknown RtcpType: 210").size(), 1u);
}

TEST(Compound, ALengthBeyondTheDatagramEndsItSilently) {
    halvern::log::ScopedCapture cap;
    // Length field 5 claims 24 bytes where only 8 are left.
    EXPECT_EQ(kinds_of(kRr + "80c90005 00000001"), (std::vector<std::size_t>{kRrKind}));
    EXPECT_TRUE(cap->records().empty());
}

TEST(Compound, Padding) {
    halvern::log::ScopedCapture cap;
    // A TWCC packet whose padding octet says 1.
    const std::string twcc = "afcd0007 00000001 00000002 000a000e 00000105 2002 0005 aa00 04 08 0c 10 14 01";
    // The receiver report after the TWCC is found only if the length field, not the padding cut,
    // sets where the next packet begins.
    EXPECT_EQ(kinds_of(twcc + kRr), (std::vector<std::size_t>{kTwccKind, kRrKind}));

    // A padding count larger than the packet ends the compound.
    EXPECT_EQ(kinds_of(kRr + "a0c90001 00000009" + kRr), (std::vector<std::size_t>{kRrKind}))
        << "padding 9 of an 8-byte packet";
    EXPECT_EQ(cap->find(kTarget, "buf.len() is less than padding: 8 < 9").size(), 1u);

    // Padding as long as the packet leaves nothing to read; the next one is read.
    cap->clear();
    // Padding 8 of 8 bytes is allowed, unlike 9 of 8 above: the empty remainder fails as a header,
    // but the compound goes on.
    EXPECT_EQ(kinds_of("a0c90001 00000008" + kRr), (std::vector<std::size_t>{kRrKind}));
    EXPECT_EQ(cap->find(kTarget, "Need 4 bytes for RTCP header").size(), 1u);
}

}  // namespace
}  // namespace pelago::rtcp
