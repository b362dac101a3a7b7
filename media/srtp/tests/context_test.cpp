// The context's own rules: sizes, the rollover counter in the tag, drops and
// their texts, replays and forgeries.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "media/srtp/context.hpp"
#include "media/srtp/detail/context_impl.hpp"
#include "media/srtp/tests/test_support.hpp"

namespace pelago::srtp {

// Lets a test jump to a distant index without sending every datagram before it. It stands outside
// the unnamed namespace because a member must be defined in a namespace that encloses its class.
void SrtpContextTestAccess::set_next_srtcp_index(SrtpContext& ctx, std::uint32_t index) {
    ctx.impl_->srtcp_index = index;
}
// Returns a copy, so a test can hold it and compare it with the list after more datagrams.
SrtcpReplayList SrtpContextTestAccess::replay_list(const SrtpContext& ctx) { return ctx.impl_->replay; }

namespace {

using testing::kNow;

constexpr const char* kTarget = "pelago::rtp_::srtp";

class Context : public ::testing::TestWithParam<SrtpProfile> {
protected:
    std::vector<std::uint8_t> material = testing::material_for(GetParam());
    SrtpContext tx = new_srtp_context(GetParam(), material, KeyingHalf::Client);
    // The same half as `tx`, so both ends hold the same keys and `rx` can open what `tx` protects.
    // A real peer would receive with the sender's half in the same way.
    SrtpContext rx = new_srtp_context(GetParam(), material, KeyingHalf::Client);
};

TEST_P(Context, RoundTripsAndGrowsByTheProfilesOverhead) {
    const auto plain = testing::rtp_packet(7);
    const auto wire = protect_rtp(tx, plain, 12, 7);
    // The sizes are literals, not calls to srtp_rtp_overhead, so an error in that helper cannot
    // cancel itself out here.
    EXPECT_EQ(wire.size(), plain.size() + (is_aead(GetParam()) ? 16u : 10u));
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, wire.begin())) << "the header stays in the clear";
    // The RTP result is the payload without its 12-byte header, while the RTCP result below is the
    // whole compound, header included.
    EXPECT_EQ(unprotect_rtp(kNow, &rx, wire, 12, 7), std::vector<std::uint8_t>(plain.begin() + 12, plain.end()));

    const auto compound = testing::rtcp_compound();
    const auto srtcp = protect_rtcp(tx, compound);
    EXPECT_EQ(srtcp.size(), compound.size() + (is_aead(GetParam()) ? 20u : 14u));
    EXPECT_EQ(unprotect_rtcp(kNow, &rx, srtcp), compound);
}

TEST_P(Context, TagCoversTheRolloverCounter) {
    const auto plain = testing::rtp_packet(9);
    const auto roc0 = protect_rtp(tx, plain, 12, 9);
    // Index 0x10009 is ROC 1 with SEQ 9. The packet bytes are the same as for `roc0`, as the
    // header carries just the 16-bit SEQ, so any difference on the wire comes from the ROC.
    const auto roc1 = protect_rtp(tx, plain, 12, 0x10000 + 9);
    EXPECT_NE(roc0, roc1);

    halvern::log::ScopedCapture cap;
    EXPECT_FALSE(unprotect_rtp(kNow, &rx, roc1, 12, 9)) << "a receiver that guessed ROC 0";
    EXPECT_TRUE(unprotect_rtp(kNow, &rx, roc1, 12, 0x10000 + 9));
    if (is_aead(GetParam())) {
        // SSRC 287454020 is 0x11223344. The logged srtp_index is the receiver's guess, 9, not the
        // sender's 65545. The match stops at the colon, leaving the reason after it open.
        EXPECT_EQ(cap->containing("Failed to decrypt SRTP " + std::string(srtp_profile_name(GetParam())) +
                                  " (SSRC: 287454020 seq_no: 9 pt: 96 mid: None rid: None rid_repair: None "
                                  "srtp_index: 9): ")
                      .size(),
                  1u);
    } else {
        EXPECT_EQ(cap->find(kTarget, "unprotect_rtp hmac verify fail").size(), 1u);
    }
    // One failed datagram gives a second line under the session's target. The count of one also
    // shows that the successful call added none.
    EXPECT_EQ(cap->find("pelago::session",
                        "Failed to unprotect SRTP for SSRC: 287454020 pt: 96  mid: None rid: None seq_no: 9 "
                        "is_repair: false")
                  .size(),
              1u);
}

TEST_P(Context, ShortDatagramsDropWithoutALogLine) {
    halvern::log::ScopedCapture cap;
    // An 8-byte RTCP header plus the SRTCP growth: 8 + 20 = 28 for GCM, 8 + 14 = 22 for the
    // counter-mode profile. The datagram below is one byte less.
    const std::size_t shortest = is_aead(GetParam()) ? 28 : 22;
    const std::vector<std::uint8_t> short_one(shortest - 1, 0x80);
    EXPECT_FALSE(unprotect_rtcp(kNow, &rx, short_one));
    EXPECT_TRUE(cap->records().empty());
    EXPECT_FALSE(unprotect_rtcp(kNow, nullptr, protect_rtcp(tx, testing::rtcp_compound())));
    EXPECT_TRUE(cap->records().empty()) << "no receiving context drops silently";

    // A header and tag with nothing between them, and less than that.
    const auto rtp = testing::rtp_packet(1, 5, 0);
    std::vector<std::uint8_t> no_tag(rtp);
    // One byte short of header and tag together: 27 bytes for GCM, 21 for the other profile.
    no_tag.resize(12 + srtp_rtp_overhead(GetParam()) - 1, 0);
    EXPECT_FALSE(unprotect_rtp(kNow, &rx, no_tag, 12, 1));
    // EXPECT_TRUE asks whether a result came back, not whether it holds bytes, so an empty payload
    // passes.
    EXPECT_TRUE(unprotect_rtp(kNow, &rx, protect_rtp(tx, rtp, 12, 1), 12, 1)) << "an empty payload is fine";
}

TEST_P(Context, MissingReceivingContextRejectsRtp) {
    halvern::log::ScopedCapture cap;
    // Unlike RTCP, where a null context drops without a line, RTP must log the rejection.
    EXPECT_FALSE(unprotect_rtp(kNow, nullptr, protect_rtp(tx, testing::rtp_packet(1), 12, 1), 12, 1));
    EXPECT_EQ(cap->find(kTarget, "Rejecting SRTP while missing SrtpContext").size(), 1u);
}

TEST_P(Context, ForgedOrReplayedRtcpLeavesTheStateUnchanged) {
    std::vector<std::vector<std::uint8_t>> sent;
    // These take indexes 0, 1 and 2, the first being the index named in the replay line below.
    for (int i = 0; i < 3; ++i) sent.push_back(protect_rtcp(tx, testing::rtcp_compound()));
    SrtpContextTestAccess::set_next_srtcp_index(tx, 100);
    const auto ahead = protect_rtcp(tx, testing::rtcp_compound());
    SrtpContextTestAccess::set_next_srtcp_index(tx, 1000);
    const auto far_ahead = protect_rtcp(tx, testing::rtcp_compound());

    ASSERT_TRUE(unprotect_rtcp(kNow, &rx, sent[0]));
    const SrtcpReplayList before = SrtpContextTestAccess::replay_list(rx);

    halvern::log::ScopedCapture cap;
    EXPECT_FALSE(unprotect_rtcp(kNow, &rx, sent[0])) << "a replay";
    EXPECT_EQ(cap->find(kTarget, "Rejecting replayed SRTCP index: 0").size(), 1u);

    // A forged copy of the far-ahead datagram: a wrong tag must not move the
    // window, or the genuine index 1 would then be too old.
    auto forged = far_ahead;
    // An SRTCP datagram ends in tag then index word for GCM, and in index word then tag for the
    // other profile. Stepping back 4 bytes for GCM hits the tag's last byte in both cases; without
    // it the flip would change the index instead.
    forged[forged.size() - 1 - (is_aead(GetParam()) ? 4 : 0)] ^= 1;
    EXPECT_FALSE(unprotect_rtcp(kNow, &rx, forged));
    if (is_aead(GetParam())) {
        EXPECT_EQ(cap->containing("Failed to decrypt SRTCP " + std::string(srtp_profile_name(GetParam())) + ": ")
                      .size(),
                  1u);
    } else {
        EXPECT_EQ(cap->find(kTarget, "unprotect_rtcp hmac verify fail").size(), 1u);
    }
    // A flipped bit in the encrypted body fails the same way.
    auto body_forged = sent[1];
    // Byte 9 lies past the 8-byte RTCP header, which stays in the clear.
    body_forged[9] ^= 0x40;
    EXPECT_FALSE(unprotect_rtcp(kNow, &rx, body_forged));
    // Equality covers the use counter and each source's `last_use` as well as the windows, so a
    // single stray `record` would show.
    EXPECT_EQ(SrtpContextTestAccess::replay_list(rx), before);

    EXPECT_EQ(unprotect_rtcp(kNow, &rx, sent[1]), testing::rtcp_compound());
    // Moves the top to 100, which leaves index 2 at 98 behind.
    EXPECT_EQ(unprotect_rtcp(kNow, &rx, ahead), testing::rtcp_compound());
    EXPECT_EQ(unprotect_rtcp(kNow, &rx, sent[2]), testing::rtcp_compound()) << "still inside the 128-index window";
    EXPECT_FALSE(unprotect_rtcp(kNow, &rx, sent[2]));
    EXPECT_EQ(unprotect_rtcp(kNow, &rx, far_ahead), testing::rtcp_compound());
    // The jump from 100 to 1000 cleared the history, so index 1 is refused for its age, 999
    // behind, and not by its bit.
    EXPECT_FALSE(unprotect_rtcp(kNow, &rx, sent[1])) << "now too old";
}

TEST_P(Context, ForgedRtpIsRejectedAndTheGenuineOneStillAccepted) {
    const auto plain = testing::rtp_packet(42);
    const auto wire = protect_rtp(tx, plain, 12, 42);
    // The three places are a header byte sent in the clear, the first encrypted payload byte and
    // the last byte of the tag: all must be covered by the check.
    for (std::size_t at : {std::size_t{1}, std::size_t{12}, wire.size() - 1}) {
        SCOPED_TRACE(at);
        auto forged = wire;
        forged[at] ^= 0x01;
        EXPECT_FALSE(unprotect_rtp(kNow, &rx, forged, 12, 42));
    }
    // The same context made the three rejections, so none of them may spoil it for the real
    // packet.
    EXPECT_TRUE(unprotect_rtp(kNow, &rx, wire, 12, 42));
}

// Anyone can send packets that fail their check: every profile logs them at
// one level, one line a second for RTP and one for RTCP, each counting the
// drops held back since the line before.
TEST_P(Context, FailedChecksAreDebugLinesPacedBySecond) {
    const auto wire = protect_rtp(tx, testing::rtp_packet(42), 12, 42);
    auto forged = wire;
    forged.back() ^= 0x01;
    auto forged_rtcp = protect_rtcp(tx, testing::rtcp_compound());
    forged_rtcp[9] ^= 0x40;

    halvern::log::ScopedCapture cap;
    // Steps of 2 ms from 0 to 998 make 500 failures of each kind: the first is logged and 499 are
    // held back. The calls at exactly one second then open the next line. Time is passed in as an
    // argument, so nothing sleeps.
    for (int ms = 0; ms < 1000; ms += 2) {
        const Instant at = kNow + std::chrono::milliseconds(ms);
        EXPECT_FALSE(unprotect_rtp(at, &rx, forged, 12, 42));
        EXPECT_FALSE(unprotect_rtcp(at, &rx, forged_rtcp));
    }
    EXPECT_FALSE(unprotect_rtp(kNow + std::chrono::seconds(1), &rx, forged, 12, 42));
    EXPECT_FALSE(unprotect_rtcp(kNow + std::chrono::seconds(1), &rx, forged_rtcp));

    const auto records = cap->records();
    std::size_t rtp_lines = 0, rtcp_lines = 0, session_lines = 0;
    std::vector<std::string> counts;
    for (const auto& r : records) {
        EXPECT_EQ(r.level, halvern::log::Level::Debug) << r.message;
        // Both spellings are needed: the GCM text says "SRTCP", the HMAC text "unprotect_rtcp".
        // The session's line is sorted by target before this flag is looked at.
        const bool rtcp = r.message.find("SRTCP") != std::string::npos || r.message.find("rtcp") != std::string::npos;
        (r.target == "pelago::session" ? session_lines : rtcp ? rtcp_lines : rtp_lines) += 1;
        counts.push_back(r.field_text("suppressed"));
    }
    EXPECT_EQ(rtp_lines, 2u);
    EXPECT_EQ(rtcp_lines, 2u);
    EXPECT_EQ(session_lines, 2u);
    // Three, as RTP, RTCP and the session line each keep their own count; the session line appears
    // for RTP failures alone.
    EXPECT_EQ(std::count(counts.begin(), counts.end(), "499"), 3) << "the second line of each counts the rest";
    EXPECT_TRUE(unprotect_rtp(kNow + std::chrono::seconds(1), &rx, wire, 12, 42)) << "the genuine packet still reads";
}

TEST_P(Context, SrtcpSenderSsrcZeroWarnsAndStillProtects) {
    halvern::log::ScopedCapture cap;
    const auto compound = testing::rtcp_compound(0);
    const auto wire = protect_rtcp(tx, compound);
    EXPECT_EQ(cap->find(kTarget, "SSRC 0 does not make a good SRTCP IV").size(), 1u);
    EXPECT_EQ(unprotect_rtcp(kNow, &rx, wire), compound);
}

TEST_P(Context, SrtcpIndexWrapsTo0) {
    // The largest 31-bit index. The next must be 0, since 0x80000000 would run into the E flag in
    // the top bit of the index word.
    SrtpContextTestAccess::set_next_srtcp_index(tx, 0x7FFF'FFFF);
    (void)protect_rtcp(tx, testing::rtcp_compound());
    EXPECT_EQ(tx.next_srtcp_index(), 0u);
}

TEST_P(Context, DirectionsUseTheirOwnHalves) {
    // Cut from the same material as `tx` but from the other half, so the check fails on the keys
    // alone.
    SrtpContext server_rx = new_srtp_context(GetParam(), material, KeyingHalf::Server);
    const auto wire = protect_rtp(tx, testing::rtp_packet(3), 12, 3);
    EXPECT_FALSE(unprotect_rtp(kNow, &server_rx, wire, 12, 3));
}

// GoogleTest allows letters, digits and underscores in these suffixes, which the profile names
// keep to; they must also differ from one another.
INSTANTIATE_TEST_SUITE_P(Profiles, Context, ::testing::ValuesIn(testing::kAllProfiles),
                         [](const auto& info) { return std::string(srtp_profile_name(info.param)); });

TEST(SrtpContextDeathTest, BufferWithoutRoomForTheTagStops) {
    const auto material = testing::material_for(SrtpProfile::Aes128CmSha1_80);
    SrtpContext tx = new_srtp_context(SrtpProfile::Aes128CmSha1_80, material, KeyingHalf::Client);
    auto packet = testing::rtp_packet(1);
    // The buffer ends where the packet ends, with no room for the 10-byte tag. EXPECT_DEATH runs
    // the call in a child process and matches its stderr, so the text must be printed there before
    // the abort.
    EXPECT_DEATH((void)tx.protect_rtp_in_place(packet, packet.size(), 12, 1), "protect_rtp: buffer too small");
}

}  // namespace
}  // namespace pelago::srtp
