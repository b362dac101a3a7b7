/*
 * Runs the negotiation on small codec lists and checks the numbers, locks, narrowed formats and
 * log lines it leaves. Several tests call it repeatedly on the same list, because a lock made for
 * one line decides what a later line may change. Whether the remote only sends on the line is the
 * last argument, and conflicts resolve differently on each side of it.
 */
#include "media/format/negotiate.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace pelago {
namespace {

// Transport feedback is on, so a test can switch it off on one side and see the result.
PayloadParams vp8(Pt pt) {
    PayloadParams p;
    p.pt = pt;
    p.spec = {Codec::Vp8, 90000, std::nullopt, {}};
    p.fb_transport_cc = true;
    return p;
}

// The default is constrained baseline at level 3.1, which gives two such entries a perfect score
// whatever their payload numbers.
PayloadParams h264(Pt pt, std::optional<Pt> rtx, std::uint32_t plid = 0x42e01f) {
    PayloadParams p;
    p.pt = pt;
    p.resend = rtx;
    p.spec = {Codec::H264, 90000, std::nullopt, {}};
    p.spec.format.packetization_mode = 1;
    p.spec.format.profile_level_id = plid;
    p.fb_transport_cc = true;
    return p;
}

PayloadParams opus(Pt pt, std::optional<Pt> red) {
    PayloadParams p;
    p.pt = pt;
    p.red = red;
    p.spec = {Codec::Opus, 48000, 2, {}};
    return p;
}

TEST(NextFreePt, RangesInOrder) {
    PtSet claimed, reserved;
    EXPECT_EQ(next_free_pt(claimed, reserved), 96);
    // Odd numbers are claimed and even ones reserved, so moving on to 80 proves that either set
    // alone blocks a number.
    for (unsigned pt = 96; pt <= 127; ++pt) (pt % 2 ? claimed : reserved).set(pt);
    EXPECT_EQ(next_free_pt(claimed, reserved), 80);
    for (unsigned pt = 80; pt <= 95; ++pt) claimed.set(pt);
    EXPECT_EQ(next_free_pt(claimed, reserved), 77);
    claimed.set(77).set(78);
    EXPECT_EQ(next_free_pt(claimed, reserved), 35);
    for (unsigned pt = 35; pt <= 71; ++pt) claimed.set(pt);
    // 0-34, 72-76 and 79 are never handed out.
    EXPECT_EQ(next_free_pt(claimed, reserved), std::nullopt);
}

TEST(UpdatePayloadParams, AdoptsTheRemoteNumbersAndLocks) {
    CodecConfig config{vp8(96), h264(100, 101)};
    // H.264 comes back with other numbers; as neither 102 nor 103 is claimed, both are adopted
    // directly.
    const CodecConfig remote{vp8(96), h264(102, 103)};
    ASSERT_TRUE(update_payload_params(config, remote, false));
    EXPECT_EQ(config[0].pt, 96);
    EXPECT_TRUE(config[0].locked);
    EXPECT_EQ(config[1].pt, 102);
    EXPECT_EQ(config[1].resend, 103);
    EXPECT_TRUE(config[1].locked);
}

TEST(UpdatePayloadParams, TransportCcStaysOnlyWhenBothHaveIt) {
    CodecConfig config{vp8(96)};
    CodecConfig remote{vp8(98)};
    remote[0].fb_transport_cc = false;
    ASSERT_TRUE(update_payload_params(config, remote, false));
    EXPECT_FALSE(config[0].fb_transport_cc);
}

TEST(UpdatePayloadParams, EqualScoresTakeTheLaterRemoteEntry) {
    CodecConfig config{h264(100, 101)};
    // Levels 30 and 32 are each one position from the local 31, so both score 99 and the tie goes
    // to the second.
    const CodecConfig remote{h264(102, 103, 0x42e01e), h264(104, 105, 0x42e020)};  // one level below and above
    ASSERT_TRUE(update_payload_params(config, remote, false));
    EXPECT_EQ(config[0].pt, 104);
    EXPECT_EQ(config[0].resend, 105);
}

TEST(UpdatePayloadParams, UnmatchedEntryMovesOffATakenNumberAndMatchesLater) {
    halvern::log::ScopedCapture logs;
    CodecConfig config{vp8(100), h264(96, 97)};
    // VP8 takes 96 from the unmatched H.264 entry, which looks for a replacement after matching is
    // over.
    ASSERT_TRUE(update_payload_params(config, CodecConfig{vp8(96)}, false));
    EXPECT_EQ(config[0].pt, 96);
    EXPECT_FALSE(config[1].locked);
    EXPECT_EQ(config[1].pt, 98);  // 96 claimed, 97 its own RTX: reserved
    EXPECT_EQ(config[1].resend, 97);
    EXPECT_EQ(logs->find("pelago::format::codec_config", "Reassigned PT 96 => 98").size(), 1u);

    // H.264 was moved but not locked, so this later line can still match it and replace its
    // interim 98.
    ASSERT_TRUE(update_payload_params(config, CodecConfig{h264(110, 111)}, false));
    EXPECT_TRUE(config[1].locked);
    EXPECT_EQ(config[1].pt, 110);
    EXPECT_EQ(config[0].pt, 96);
}

TEST(UpdatePayloadParams, ReceiveOnlyRemapsAConflictingNumber) {
    halvern::log::ScopedCapture logs;
    CodecConfig config{vp8(96), h264(100, 101)};
    // Locks VP8 at 96; H.264 finds no match and stays unlocked at 100 with RTX 101.
    ASSERT_TRUE(update_payload_params(config, CodecConfig{vp8(96)}, true));
    // The remote now names 96 for H.264, which VP8 holds: H.264 keeps its own.
    ASSERT_TRUE(update_payload_params(config, CodecConfig{h264(96, 101)}, true));
    EXPECT_EQ(config[1].pt, 100);
    EXPECT_TRUE(config[1].locked);
    EXPECT_EQ(logs->count("Remapped conflicting PT 96 => 100 for codec H264"), 1u);

    // When its own number is taken too, the first free one.
    CodecConfig second{vp8(96), h264(96, 101)};
    second[0].locked = true;
    ASSERT_TRUE(update_payload_params(second, CodecConfig{h264(96, 97)}, true));
    EXPECT_EQ(second[1].pt, 97);  // 96 claimed by VP8; its RTX 97 not yet claimed
    // The remote's RTX 97 was just claimed as the payload type, so the entry keeps its own 101.
    EXPECT_NE(second[1].resend, second[1].pt);
}

TEST(UpdatePayloadParams, LockedEntriesWarnOnlyWhereWeSend) {
    halvern::log::ScopedCapture logs;
    CodecConfig config{h264(102, 103)};
    // The first call locks the entry at 102 with RTX 103; the two after it try to change those
    // numbers.
    ASSERT_TRUE(update_payload_params(config, CodecConfig{h264(102, 103)}, false));
    ASSERT_TRUE(update_payload_params(config, CodecConfig{h264(106, 107)}, true));
    // The searched text is the common start of the payload type, RTX and RED warnings, so none of
    // them may appear.
    EXPECT_TRUE(logs->containing("Ignore remote PT").empty());
    ASSERT_TRUE(update_payload_params(config, CodecConfig{h264(106, std::nullopt)}, false));
    EXPECT_EQ(logs->find("pelago::format::payload_params", "Ignore remote PT change 102 => 106").size(), 1u);
    // Dropping the RTX counts as a change too, and the missing number is printed as none.
    EXPECT_EQ(logs->count("Ignore remote PT RTX change 103 => none"), 1u);
    EXPECT_EQ(config[0].pt, 102);
    EXPECT_EQ(config[0].resend, 103);
}

TEST(UpdatePayloadParams, RedOnlyForAudio) {
    CodecConfig config{opus(111, 63), vp8(96)};
    // Both sides give VP8 a RED number and 120 is free, so the codec is the sole reason for losing
    // it.
    config[1].red = 120;
    CodecConfig remote{opus(111, 63), vp8(96)};
    remote[1].red = 120;
    ASSERT_TRUE(update_payload_params(config, remote, false));
    EXPECT_EQ(config[0].red, 63);
    EXPECT_EQ(config[1].red, std::nullopt);
}

// Remote input must never give one number to two entries nor stop anything.
TEST(UpdatePayloadParams, RemoteNumbersAlreadyTakenWhereWeSend) {
    CodecConfig config{vp8(96), h264(100, 101)};
    ASSERT_TRUE(update_payload_params(config, CodecConfig{vp8(96)}, false));

    // A later line names VP8's 96 for H.264: H.264 stays unmatched.
    ASSERT_TRUE(update_payload_params(config, CodecConfig{h264(96, 97)}, false));
    EXPECT_FALSE(config[1].locked);
    EXPECT_EQ(config[1].pt, 100);

    // Its RTX number taken: it keeps the match and drops only the RTX.
    ASSERT_TRUE(update_payload_params(config, CodecConfig{h264(102, 96)}, false));
    // 102 is free, so the match holds; 96 belongs to the locked VP8 entry, and in the sending
    // direction no substitute RTX is picked.
    EXPECT_TRUE(config[1].locked);
    EXPECT_EQ(config[1].pt, 102);
    EXPECT_EQ(config[1].resend, std::nullopt);

    // One remote number matched by two local entries in one line.
    CodecConfig twice{h264(100, 101), h264(104, 105)};
    // The first entry takes 110 with RTX 111. The second finds 110 claimed, stays unmatched and
    // keeps 104 with RTX 105.
    ASSERT_TRUE(update_payload_params(twice, CodecConfig{h264(110, 111)}, false));
    EXPECT_NE(twice[0].pt, twice[1].pt);
    // The first entry is locked now and keeps 110, which leaves 112 with RTX 113 for the second.
    ASSERT_TRUE(update_payload_params(twice, CodecConfig{h264(112, 113)}, false));
    EXPECT_TRUE(twice[0].locked && twice[1].locked);
    EXPECT_NE(twice[0].pt, twice[1].pt);
}

TEST(UpdatePayloadParams, FaultsAreValues) {
    CodecConfig shared{vp8(96), h264(96, 97)};
    shared[0].locked = shared[1].locked = true;
    // The remote list is empty because the check on locked numbers comes before any matching.
    const auto twice = update_payload_params(shared, CodecConfig{}, false);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "Pt locked multiple times: 96");

    // Every handed-out number locked: an unmatched entry has nowhere to go.
    CodecConfig full;
    for (unsigned pt = 35; pt <= 127; ++pt) {
        // Skips the numbers that are never handed out, leaving 37 + 2 + 48 = 87 locked entries.
        if ((pt > 71 && pt < 77) || pt == 79) continue;
        PayloadParams p = vp8(static_cast<Pt>(pt));
        p.spec.codec = Codec::Unknown;
        p.spec.format.profile_id = pt;
        p.locked = true;
        full.push_back(p);
    }
    // Unlocked and sitting on the claimed 100, so it has to move, but no number is left.
    full.push_back(h264(100, std::nullopt));
    const auto exhausted = update_payload_params(full, CodecConfig{}, false);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error(), "Exhausted all PT ranges, inconsistent PayloadParam state");
}

TEST(UpdatePayloadParams, NarrowsFormatParameters) {
    PayloadParams h265;
    h265.pt = 98;
    h265.spec = {Codec::H265, 90000, std::nullopt, {}};
    h265.spec.format.h265_ptl = ProfileTierLevel{0, 0, 150};
    PayloadParams remote = h265;
    remote.pt = 99;
    remote.spec.format.h265_ptl = ProfileTierLevel{0, 0, 120};
    remote.spec.format.sprop_max_don_diff = 2;
    PayloadParams dtmf;
    dtmf.pt = 101;
    dtmf.spec = {Codec::TelephoneEvent, 8000, std::nullopt, {}};
    PayloadParams remote_dtmf = dtmf;
    remote_dtmf.spec.format.max_event = 11;

    CodecConfig config{h265, dtmf};
    ASSERT_TRUE(update_payload_params(config, CodecConfig{remote, remote_dtmf}, false));
    // The remote's 120 is lower than the local 150 and replaces it.
    EXPECT_EQ(config[0].spec.format.h265_ptl, (ProfileTierLevel{0, 0, 120}));
    EXPECT_EQ(config[0].spec.format.sprop_max_don_diff, 2);
    // The local entry had no bound, which counts as 16, so the remote's 11 is the smaller.
    EXPECT_EQ(config[1].spec.format.max_event, 11);

    // A remote without a triple clears ours and hands over its profile-id.
    CodecConfig by_id{h265};
    // Profile 1 corresponds to the remote's profile-id 2. With the original profile 0 the id would
    // be 1 and the entries would not match.
    by_id[0].spec.format.h265_ptl = ProfileTierLevel{0, 1, 120};
    PayloadParams id_only = h265;
    id_only.spec.format.h265_ptl.reset();
    id_only.spec.format.profile_id = 2;
    ASSERT_TRUE(update_payload_params(by_id, CodecConfig{id_only}, false));
    // The triple goes and the id comes in, so the entry does not carry both forms at once.
    EXPECT_FALSE(by_id[0].spec.format.h265_ptl);
    EXPECT_EQ(by_id[0].spec.format.profile_id, 2u);
}

}  // namespace
}  // namespace pelago
