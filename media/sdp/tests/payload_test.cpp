/*
 * Checks how payload records are gathered from an m-line's attributes and how a record's format
 * turns back into a list of fmtp parameters. The table test parses one m-line with its attributes,
 * runs line_payload_params on it and compares the result with hand-built records, so number, order
 * and content must all match. The second test hands records to format_params_of and checks which
 * parameters come back and in what order. The expected records grow from a few base values that
 * are copied and then altered, so a change to a base reaches the rows built from it.
 */
#include "media/sdp/payload.hpp"

#include <gtest/gtest.h>

#include "media/sdp/tests/offer_text.hpp"

namespace pelago::sdp {
namespace {

using testing::parsed_line;

// The four feedback flags are set here because line_payload_params is expected to turn them on for
// video even when the offer has no rtcp-fb line. Transport-cc is not among them: a row that
// expects it sets it by hand, as its offer carries the line.
PayloadParams video(Pt pt, Codec codec = Codec::H264) {
    PayloadParams p;
    p.pt = pt;
    p.spec = {codec, 90000, std::nullopt, {}};
    p.fb_nack = p.fb_pli = p.fb_fir = p.fb_remb = true;
    return p;
}

TEST(LinePayloadParams, Records) {
    struct Row {
        const char* name;
        std::string mline, attrs;
        std::vector<PayloadParams> expected;
    };
    PayloadParams opus;
    opus.pt = 111;
    opus.spec = {Codec::Opus, 48000, 2, {}};
    PayloadParams pcmu;
    pcmu.pt = 0;
    pcmu.spec = {Codec::Pcmu, 8000, std::nullopt, {}};
    // The RTP clock of G722 is written as 8000 although the codec samples at 16000. The record
    // made from "G722/8000/1" therefore holds 16000, and a channel count of 1 reads as no count.
    PayloadParams g722;
    g722.pt = 9;
    g722.spec = {Codec::G722, 16000, std::nullopt, {}};
    // Payload type 9 is static, so an m-line that lists it without an rtpmap must give the same
    // record as one that maps it.
    PayloadParams g722_static = g722;
    PayloadParams h264 = video(96);
    h264.spec.format.level_asymmetry_allowed = true;
    h264.spec.format.packetization_mode = 1;
    h264.spec.format.profile_level_id = 0x42e01f;
    h264.fb_transport_cc = true;
    // Payload 97 is rtx with apt=96, so its number ends up here in the record of 96.
    h264.resend = 97;
    PayloadParams opus_red = opus;
    // The fmtp 111/111 of payload 63 names opus, so 63 is kept on the opus record and gets no
    // record of its own.
    opus_red.red = 63;
    opus_red.spec.format.min_p_time = 20;
    opus_red.spec.format.use_inband_fec = true;
    PayloadParams te;
    te.pt = 101;
    te.spec = {Codec::TelephoneEvent, 8000, std::nullopt, {}};
    // The plain te has no max_event and serves only as a base; the parsed records carry the end of
    // the range, 15 for "0-15" and 16 when no fmtp gives one.
    PayloadParams te16 = te, te15 = te;
    te16.spec.format.max_event = 16;
    te15.spec.format.max_event = 15;
    PayloadParams h265 = video(45, Codec::H265);
    // The triple does not copy the fmtp numbers: profile-id=1 in the offer is held as 0.
    h265.spec.format.h265_ptl = ProfileTierLevel{0, 0, 93};

    const Row rows[] = {
        {"opus then the static PCMU", "m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "a=rtpmap:111 opus/48000/2\r\n",
         {opus, pcmu}},
        {"G722 holds 16000 and no single channel", "m=audio 9 UDP/TLS/RTP/SAVPF 9", "a=rtpmap:9 G722/8000/1\r\n",
         {g722}},
        {"static G722 without rtpmap", "m=audio 9 UDP/TLS/RTP/SAVPF 9", "", {g722_static}},
        {"video starts with four feedback flags", "m=video 9 UDP/TLS/RTP/SAVPF 96",
         "a=rtpmap:96 H264/90000\r\n", {video(96)}},
        {"fmtp, rtcp-fb and rtx fold in; rtx gives no record", "m=video 9 UDP/TLS/RTP/SAVPF 96 97",
         "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 x-own\r\n"
         "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n",
         {h264}},
        {"apt of a payload that is not rtx attaches nothing", "m=video 9 UDP/TLS/RTP/SAVPF 96 98",
         "a=rtpmap:96 VP8/90000\r\na=rtpmap:98 VP9/90000\r\na=fmtp:98 apt=96\r\n",
         {video(96, Codec::Vp8), video(98, Codec::Vp9)}},
        {"red attaches to audio", "m=audio 9 UDP/TLS/RTP/SAVPF 111 63",
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=20;useinbandfec=1\r\na=rtpmap:63 red/48000/2\r\n"
         "a=fmtp:63 111/111\r\n",
         {opus_red}},
        {"red naming a video payload does not attach", "m=video 9 UDP/TLS/RTP/SAVPF 96 63",
         "a=rtpmap:96 VP8/90000\r\na=rtpmap:63 red/90000\r\na=fmtp:63 96/96\r\n", {video(96, Codec::Vp8)}},
        {"telephone-event without fmtp ends at 16", "m=audio 9 UDP/TLS/RTP/SAVPF 101",
         "a=rtpmap:101 telephone-event/8000\r\n", {te16}},
        {"telephone-event range", "m=audio 9 UDP/TLS/RTP/SAVPF 101",
         "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n", {te15}},
        {"telephone-event with two fmtp lines", "m=audio 9 UDP/TLS/RTP/SAVPF 101",
         "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=fmtp:101 0-16\r\n", {}},
        {"telephone-event whose list is not one range", "m=audio 9 UDP/TLS/RTP/SAVPF 101",
         "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 x=1;y=2\r\n", {}},
        {"telephone-event outside the m-line list", "m=audio 9 UDP/TLS/RTP/SAVPF 0",
         "a=rtpmap:101 telephone-event/8000\r\n", {pcmu}},
        {"H.265 triple holds the profile number", "m=video 9 UDP/TLS/RTP/SAVPF 45",
         "a=rtpmap:45 H265/90000\r\na=fmtp:45 profile-id=1;tier-flag=0;level-id=93\r\n", {h265}},
        {"unknown codec and unmapped dynamic type give nothing", "m=video 9 UDP/TLS/RTP/SAVPF 100",
         "a=rtpmap:100 x-own/90000\r\n", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // EXPECT lets the remaining rows run after a mismatch, and the trace names the row that
        // failed.
        EXPECT_EQ(line_payload_params(parsed_line(row.mline, row.attrs)), row.expected);
    }
}

TEST(FormatParamsOf, FieldOrderAndTelephoneEvents) {
    // Line order in, field order out.
    auto line = parsed_line("m=video 9 UDP/TLS/RTP/SAVPF 96",
                            "a=rtpmap:96 H264/90000\r\n"
                            "a=fmtp:96 packetization-mode=1;profile-level-id=42E01F;level-asymmetry-allowed=1\r\n");
    auto records = line_payload_params(line);
    // Ends the test before records[0] is read from an empty list.
    ASSERT_EQ(records.size(), 1u);
    // The offer puts packetization-mode first and level-asymmetry-allowed last, yet the list leads
    // with level asymmetry. The upper-case 42E01F reads as the same number as 42e01f.
    std::vector<FormatParam> expected{fmtp::LevelAsymmetryAllowed{true}, fmtp::PacketizationMode{1},
                                      fmtp::ProfileLevelId{0x42e01f}};
    EXPECT_EQ(format_params_of(records[0]), expected);

    PayloadParams all;
    all.spec.codec = Codec::Unknown;
    auto& f = all.spec.format;
    // Several fields are set to false or 0 and are still expected in the list, so it is the
    // presence of a value that counts, not its truth.
    f.min_p_time = 10, f.stereo = true, f.sprop_stereo = false, f.use_inband_fec = true, f.use_dtx = false;
    f.level_asymmetry_allowed = true, f.packetization_mode = 0, f.profile_level_id = 0x1f, f.profile_id = 2;
    // The two triples change on the way out: {1, 2, 120} for H.265 is expected as {3, 1, 120},
    // while {0, 1, 51} for H.266 is expected as {1, 0, 51}. The conversions differ, so one cannot
    // stand in for the other.
    f.av1_profile = 1, f.av1_level_idx = 5, f.av1_tier = 0, f.h265_ptl = ProfileTierLevel{1, 2, 120};
    f.h266_ptl = ProfileTierLevel{0, 1, 51}, f.sprop_max_don_diff = 3, f.max_event = 9;
    std::vector<FormatParam> every{fmtp::MinPTime{10},       fmtp::Stereo{true},
                                   fmtp::SpropStereo{false}, fmtp::UseInbandFec{true},
                                   fmtp::UseDtx{false},      fmtp::LevelAsymmetryAllowed{true},
                                   fmtp::PacketizationMode{0}, fmtp::ProfileLevelId{0x1f},
                                   fmtp::ProfileId{2},       fmtp::Profile{1},
                                   fmtp::LevelIdx{5},        fmtp::Tier{0},
                                   fmtp::H265ProfileTierLevel{3, 1, 120}, fmtp::H266ProfileTierLevel{1, 0, 51},
                                   fmtp::SpropMaxDonDiff{3}, fmtp::EventRange{9}};
    EXPECT_EQ(format_params_of(all), every);

    PayloadParams te;
    te.spec.codec = Codec::TelephoneEvent;
    te.spec.format.min_p_time = 10;  // a telephone-event list is its range alone
    // With no max_event the range still appears and ends at 16, the same end that parsing gives a
    // telephone-event without fmtp.
    EXPECT_EQ(format_params_of(te), std::vector<FormatParam>{fmtp::EventRange{16}});
    te.spec.format.max_event = 15;
    EXPECT_EQ(format_params_of(te), std::vector<FormatParam>{fmtp::EventRange{15}});
    // A default record gives no parameters, so the fallback range depends on the codec being
    // telephone-event.
    EXPECT_TRUE(format_params_of(PayloadParams{}).empty());
}

}  // namespace
}  // namespace pelago::sdp
