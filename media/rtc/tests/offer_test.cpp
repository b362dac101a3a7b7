// Offer and answer on a lone `Rtc`: the recorded browser offers, the
// refusals in their order, the DTLS and ICE roles, the media model and the
// payload numbers the answer carries.
#include <sstream>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/log/capture_sink.hpp"
#include "media/format/codec_match.hpp"
#include "media/rtc/tests/recorded_offers.hpp"
#include "media/rtc/tests/two_ends.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/payload.hpp"
#include "media/sdp/write.hpp"
#include "media/streams/stream_rx.hpp"

namespace pelago::test {
namespace {

// A parse failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The caller then goes on with an empty offer, so a later failure in the same test may
// only be a consequence of this one.
sdp::SdpOffer parse(const std::string& text) {
    auto offer = sdp::parse_sdp(text);
    EXPECT_TRUE(offer) << (offer ? "" : offer.error().text());
    return offer ? *offer : sdp::SdpOffer{};
}

// Drops every line that starts with `prefix`.
std::string without(std::string text, std::string_view prefix) {
    // getline removes only the line feed, so a carriage return stays on the line and the rebuilt
    // text keeps its CRLF endings. The prefix is matched on every line, so a session attribute and
    // its copies under the m-lines all go together.
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0) out += line + "\n";
    }
    return out;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so `to` may itself contain `from` without
    // looping; the tests use this to put new lines before or after a line they keep. When `from`
    // does not occur, the text comes back unchanged and nothing is reported.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// An `Rtc` with no network and no peer: the tests hand it offers directly and look at its state.
// The clock stands still unless a test moves it, and the fixed seed makes the random draws repeat
// from run to run. `rtc` is declared last so that it is destroyed before the clock and the random
// source it was made with.
struct Lone {
    explicit Lone(bool ice_lite = false, bool rtp_mode = false) {
        RtcConfig config;
        config.rtp_mode = rtp_mode;
        config.set_dtls_cert(shared_cert(0));
        config.ice_lite = ice_lite;
        retain_codec_config(config.codec_config);
        rtc.emplace(Rtc::make(config, clock, random).value());
    }
    halvern::base::ManualClock clock;
    halvern::base::SeededRandom random{7};
    std::optional<Rtc> rtc;
};

// Gives the first video line, or null when there is none. The pointer leads into `d`, so the
// description must outlive it.
const sdp::MediaLine* video_line(const sdp::SessionDescription& d) {
    for (const auto& l : d.media_lines) {
        if (l.typ.kind() == sdp::MediaType::Kind::Video) return &l;
    }
    return nullptr;
}

TEST(AcceptOffer, RecordedBrowserOffers) {
    for (const char* name : {"chromium_audio_video.sdp", "chromium_h264_only.sdp",
                             "chromium_recvonly_video_two_channels.sdp", "firefox_audio_video.sdp",
                             "firefox_recvonly_video_two_channels.sdp", "chromium_data_channel_only.sdp",
                             "firefox_data_channel_only.sdp"}) {
        SCOPED_TRACE(name);
        Lone lone;
        // Each recording gets an `Rtc` of its own, so nothing a former offer negotiated can carry
        // over into the next.
        const auto offer = parse(recorded(name));
        auto answer = lone.rtc->accept_offer(offer);
        ASSERT_TRUE(answer) << answer.error().text();
        const std::string text = sdp::write_sdp(answer->description);
        // What we answer parses back, line for line as many m-lines.
        auto back = sdp::parse_sdp(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->description.media_lines.size(), offer.description.media_lines.size());
        EXPECT_NE(text.find("a=setup:passive"), std::string::npos);
        // The two checks belong together: the passive side of a=setup waits for the handshake, so
        // an answer that says passive must go with an `Rtc` that is not the DTLS client.
        EXPECT_EQ(lone.rtc->dtls_client(), false);

        const auto* video = video_line(answer->description);
        // An offer without video is done here; this `continue` and the one for offers without
        // H.264 also skip the transport-wide feedback check at the loop's end.
        if (!video) continue;
        // Read from the recorded text and not from the parsed offer, so that the expectation does
        // not depend on the parser or the matcher under test.
        const bool has_h264 = recorded(name).find("H264/90000") != std::string::npos;
        const auto& medias = lone.rtc->session().medias;
        const auto vm = std::find_if(medias.begin(), medias.end(), [](const Media& m) { return m.kind == MediaKind::Video; });
        ASSERT_NE(vm, medias.end());
        // Without a codec of ours in the offer there is nothing to match.
        EXPECT_EQ(vm->remote_pts.empty(), !has_h264);
        if (!has_h264) continue;
        // The answer's H.264 numbers are the offer's, and each is one of ours
        // that matched.
        const auto offered = sdp::line_payload_params(*video_line(offer.description));
        // A number in the answer may be a codec's own or that of its RTX partner, so both fields
        // of each offered entry count as a match.
        for (Pt pt : video->pts) {
            const bool in_offer = std::any_of(offered.begin(), offered.end(),
                                              [&](const PayloadParams& p) { return p.pt == pt || p.resend == pt; });
            EXPECT_TRUE(in_offer) << int(pt);
        }
        const auto& config = lone.rtc->session().codec_config;
        // Taking over the offer's numbers can move one of our entries onto a number another still
        // holds. Main, RTX and RED numbers share one space on the wire, so all three go into the
        // same list, and each must be new when it is added.
        std::vector<Pt> taken;
        for (const auto& p : config) {
            for (auto pt : {std::optional<Pt>(p.pt), p.resend, p.red}) {
                if (!pt) continue;
                EXPECT_EQ(std::count(taken.begin(), taken.end(), *pt), 0) << "two entries share " << int(*pt);
                taken.push_back(*pt);
            }
        }
        // A receive-only viewer makes us send: one send stream with RTX.
        const auto& media = lone.rtc->session().medias;
        // The direction is seen from our side: the peer's recvonly is our SendOnly. Offers that
        // send and receive do not get into the block below.
        const auto sending = std::find_if(media.begin(), media.end(), [](const Media& m) {
            return m.kind == MediaKind::Video && m.direction == Direction::SendOnly;
        });
        if (sending != media.end()) {
            ASSERT_EQ(lone.rtc->session().streams_tx.size(), 1u);
            const auto& stream = lone.rtc->session().streams_tx.begin()->second;
            ASSERT_TRUE(stream.rtx);
            EXPECT_TRUE(sending->added_pending);
            // The answer pairs the two: both SSRCs named with the media's
            // cname and msid, and one FID group, the media's SSRC first.
            const std::string cname = " cname:" + sending->stream_id + "\r\n";
            for (Ssrc s : {stream.ssrc, *stream.rtx})
                EXPECT_NE(text.find(fmt::format("a=ssrc:{}{}", s, cname)), std::string::npos) << s << "\n" << text;
            EXPECT_NE(text.find(fmt::format("a=ssrc-group:FID {} {}\r\n", stream.ssrc, *stream.rtx)), std::string::npos)
                << text;
            // Its resend store: 10 slots to start, growing to the video limit.
            EXPECT_EQ(stream.rtx_cache.slot_count(), 10u);
            EXPECT_EQ(stream.rtx_cache.max_slots(), RtcConfig{}.rtx_cache_video);
        }
        // An offer with a single m-line is excused from having transport-wide feedback.
        EXPECT_TRUE(lone.rtc->session().twcc_feedback || offer.description.media_lines.size() == 1);
    }
}

TEST(AcceptOffer, UnknownExtmapsGetNoIdOfOurs) {
    Lone lone;
    // Puts a URI we do not know under id 5. The offer must still be accepted, and the answer must
    // leave the extension out instead of repeating it.
    const std::string text = replaced(recorded("chromium_recvonly_video_two_channels.sdp"),
                                      "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
                                      "a=extmap:5 urn:example:not-ours");
    auto answer = lone.rtc->accept_offer(parse(text));
    ASSERT_TRUE(answer) << answer.error().text();
    const std::string written = sdp::write_sdp(answer->description);
    EXPECT_EQ(written.find("urn:example:not-ours"), std::string::npos);
    // The transport-wide sequence number moved to the offer's id 4, locked.
    const auto& exts = lone.rtc->session().extensions;
    EXPECT_EQ(exts.id_of(Extension(ExtensionKind::TransportSequenceNumber)), 4);
    EXPECT_TRUE(exts.is_locked(4));
    EXPECT_NE(written.find("a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"),
              std::string::npos);
}

TEST(AcceptOffer, RefusalsInTheirOrder) {
    const std::string good = recorded("chromium_recvonly_video_two_channels.sdp");
    struct Case {
        const char* what;
        std::string text;
        bool ice_lite;
        RtcError::Kind kind;
        std::string message;
        bool closed;
    };
    const std::string no_lines = good.substr(0, good.find("m="));
    // Each case spoils one thing in an offer that is otherwise good, so the error names the step
    // that refused it. The a=extmap-allow-mixed line merely gives its place to a=ice-lite. Of
    // these refusals only the missing fingerprint closes the `Rtc`.
    const Case cases[] = {
        {"no m-line", no_lines, false, RtcError::Kind::RemoteSdp, "No m-lines in offer", false},
        {"both lite", replaced(good, "a=extmap-allow-mixed", "a=ice-lite"), true, RtcError::Kind::RemoteSdp,
         "Both peers being ICE-Lite not supported", false},
        {"no password", without(good, "a=ice-pwd"), false, RtcError::Kind::RemoteSdp, "missing a=ice-ufrag/pwd",
         false},
        {"no fingerprint", without(good, "a=fingerprint"), false, RtcError::Kind::RemoteSdp, "missing a=fingerprint",
         true},
        {"no group", without(good, "a=group"), false, RtcError::Kind::Sdp, "Session attribute a=group missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lone lone(c.ice_lite);
        auto parsed = sdp::parse_sdp(c.text);
        // Every spoiled text must still parse; otherwise the refusal would come from the parser
        // and say nothing about `accept_offer`.
        ASSERT_TRUE(parsed) << parsed.error().text();
        auto answer = lone.rtc->accept_offer(*parsed);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), c.kind);
        EXPECT_NE(answer.error().text().find(c.message), std::string::npos) << answer.error().text();
        EXPECT_EQ(lone.rtc->state() == RtcState::Closed, c.closed);
    }
    // The group check comes after the earlier steps took effect.
    Lone lone;
    auto parsed = sdp::parse_sdp(without(good, "a=group"));
    ASSERT_TRUE(parsed);
    ASSERT_FALSE(lone.rtc->accept_offer(*parsed));
    EXPECT_TRUE(lone.rtc->ice_agent().remote_credentials());
    EXPECT_EQ(lone.rtc->dtls_client(), false);
    // In the table above this same text closes a fresh `Rtc`. Here it is accepted, because the
    // offer refused for its group had already delivered the fingerprint.
    auto again = lone.rtc->accept_offer(parse(without(good, "a=fingerprint")));
    EXPECT_TRUE(again) << again.error().text();  // a re-offer needs none
}

TEST(AcceptOffer, RolesAndReOffers) {
    const std::string good = recorded("chromium_recvonly_video_two_channels.sdp");
    {
        halvern::log::ScopedCapture logs;
        Lone lone;
        // With a=setup gone from the whole offer we still take the passive role, and the warning
        // is logged once for the offer, not once per m-line.
        auto answer = lone.rtc->accept_offer(parse(without(good, "a=setup")));
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(lone.rtc->dtls_client(), false);
        EXPECT_EQ(logs->count("Missing a=setup line"), 1u);
        // We answer, and neither side is lite, so the offerer controls ICE. The last block of this
        // test has the opposite case: a lite peer cannot control, so we do.
        EXPECT_FALSE(lone.rtc->ice_agent().controlling());
    }
    {
        Lone lone;
        auto answer = lone.rtc->accept_offer(parse(replaced(good, "a=setup:actpass", "a=setup:passive")));
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(lone.rtc->dtls_client(), true);
        EXPECT_NE(sdp::write_sdp(answer->description).find("a=setup:active"), std::string::npos);
        // A re-offer's setup changes nothing; the same credentials keep ours.
        const auto creds = lone.rtc->ice_agent().local_credentials();
        // This offer says actpass, which makes a fresh `Rtc` passive. Staying the client shows
        // that the first offer settled the role.
        auto again = lone.rtc->accept_offer(parse(good));
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(lone.rtc->dtls_client(), true);
        EXPECT_EQ(lone.rtc->ice_agent().local_credentials(), creds);
        // The re-offer finds the media and the send stream it made before; a second entry in
        // either would mean the m-line was taken for a new one.
        EXPECT_EQ(lone.rtc->session().medias.size(), 1u);
        EXPECT_EQ(lone.rtc->session().streams_tx.size(), 1u);
        // New remote credentials restart ICE: the answer has new ones.
        auto restarted = lone.rtc->accept_offer(parse(replaced(good, "a=ice-ufrag:jpEt", "a=ice-ufrag:zzzz")));
        ASSERT_TRUE(restarted) << restarted.error().text();
        EXPECT_NE(lone.rtc->ice_agent().local_credentials(), creds);
    }
    {
        Lone lone;
        auto answer = lone.rtc->accept_offer(parse(replaced(good, "a=extmap-allow-mixed", "a=ice-lite")));
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_TRUE(lone.rtc->ice_agent().controlling());
    }
}

TEST(AcceptOffer, ReOfferDirectionAndRejection) {
    const std::string good = recorded("chromium_recvonly_video_two_channels.sdp");
    Lone lone;
    ASSERT_TRUE(lone.rtc->accept_offer(parse(good)));
    Media& video = lone.rtc->session().medias.at(0);
    // Cleared by hand, so that a flag found set further down can only come from a re-offer.
    video.added_pending = video.changed_pending = false;

    ASSERT_TRUE(lone.rtc->accept_offer(parse(good)));
    EXPECT_FALSE(video.changed_pending);
    ASSERT_TRUE(lone.rtc->accept_offer(parse(replaced(good, "a=recvonly", "a=inactive"))));
    EXPECT_EQ(video.direction, Direction::Inactive);
    EXPECT_TRUE(video.changed_pending);

    // Port 0 outside the group rejects the known media.
    halvern::log::ScopedCapture logs;
    // Both edits are needed: a bundled m-line may have port 0 without being rejected, so the line
    // must leave the group as well. The text is built from `good`, whose direction is recvonly
    // again, so the Inactive expected below comes from the rejection and not from the earlier
    // re-offer.
    std::string rejected = replaced(good, "a=group:BUNDLE 0 1", "a=group:BUNDLE 1");
    rejected = replaced(rejected, "m=video 34169", "m=video 0");
    auto answer = lone.rtc->accept_offer(parse(rejected));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(video.rejected);
    EXPECT_EQ(video.direction, Direction::Inactive);
    EXPECT_EQ(logs->count("Mid (0) is rejected (port=0, not in BUNDLE), setting to Inactive"), 1u);
}

TEST(AcceptOffer, PeerMaximumMessageSize) {
    const std::string good = recorded("chromium_recvonly_video_two_channels.sdp");
    // Zero means no limit and becomes the largest 32-bit value; 70000 is taken as it is;
    // 5000000000 does not fit in 32 bits and is held at 4294967295, where plain truncation would
    // give 705032704.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"0", 4294967295u}, {"70000", 70000u}, {"5000000000", 4294967295u}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        Lone lone;
        const auto text = replaced(good, "a=max-message-size:262144", std::string("a=max-message-size:") + value);
        ASSERT_TRUE(lone.rtc->accept_offer(parse(text)));
        EXPECT_EQ(lone.rtc->sctp().max_message_size(), expected);
    }
}

TEST(AcceptOffer, SctpInit) {
    const std::string good = recorded("chromium_recvonly_video_two_channels.sdp");
    // The new attribute goes directly behind a=max-message-size, in the data channel's section. It
    // brings the line break before it and uses the replaced line's own break as its end.
    const auto with_init = [&](std::string_view value) {
        return replaced(good, "a=max-message-size:262144",
                        std::string("a=max-message-size:262144\r\na=sctp-init:") + std::string(value));
    };
    // Not a multiple of 4, outside the alphabet, spare bits set.
    for (const char* bad : {"abc", "ab!=", "QUJDRB=="}) {
        SCOPED_TRACE(bad);
        halvern::log::ScopedCapture logs;
        Lone lone;
        // A malformed value does not refuse the offer: it is treated as absent, the answer carries
        // no a=sctp-init, and the association starts in band.
        auto answer = lone.rtc->accept_offer(parse(with_init(bad)));
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(logs->count("Ignoring malformed a=sctp-init"), 1u);
        EXPECT_EQ(sdp::write_sdp(answer->description).find("a=sctp-init"), std::string::npos);
        EXPECT_NE(lone.rtc->sctp().state(), SctpTransportState::Uninited);  // started in band
    }

    halvern::base::SeededRandom random(3);
    // A real INIT built from the browser peer's configuration, so it passes both the base64
    // decoding and the SCTP parsing. Its random source is separate from the one inside `Lone`.
    const auto init = halvern::base::base64_encode(sctp::build_snap_init(BrowserPeer::sctp_config(), random).value());
    Lone lone;
    auto answer = lone.rtc->accept_offer(parse(with_init(init)));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_NE(sdp::write_sdp(answer->description).find("a=sctp-init:"), std::string::npos);
    {
        halvern::log::ScopedCapture logs;
        auto same = lone.rtc->accept_offer(parse(with_init(init)));
        EXPECT_TRUE(same) << same.error().text();
        EXPECT_EQ(logs->count("Remote re-sent expected a=sctp-init for established association"), 1u);
    }
    // From here the association exists through a=sctp-init, and each later offer must repeat the
    // same value. Both refusals run on the same `Rtc`: the second still finds the association, so
    // the first did not tear it down.
    auto missing = lone.rtc->accept_offer(parse(good));
    ASSERT_FALSE(missing);
    EXPECT_EQ(*missing.error().remote_sdp_text(), "Missing a=sctp-init for established SNAP SCTP association");
    // Well-formed base64, unlike the values in the loop above, so it is compared with the stored
    // value instead of being ignored as malformed.
    auto other = lone.rtc->accept_offer(parse(with_init("QUJDRA==")));
    ASSERT_FALSE(other);
    EXPECT_EQ(*other.error().remote_sdp_text(), "Changed a=sctp-init for existing SCTP association");

    // An association made in band ignores a later a=sctp-init.
    halvern::log::ScopedCapture logs;
    Lone plain;
    ASSERT_TRUE(plain.rtc->accept_offer(parse(good)));
    EXPECT_TRUE(plain.rtc->accept_offer(parse(with_init(init))));
    EXPECT_EQ(logs->count("Ignoring a=sctp-init for non-SNAP established SCTP association"), 1u);
}

TEST(AcceptOffer, AnnouncedSsrcsAndRids) {
    const std::string offer = recorded("chromium_audio_video.sdp");
    // Lists the receive streams as pairs of SSRC and RTX SSRC, sorted so that the comparisons do
    // not depend on the container's order.
    const auto streams = [](Rtc& rtc) {
        std::vector<std::pair<Ssrc, std::optional<Ssrc>>> out;
        for (const auto& [main, s] : rtc.session().rx.streams) out.emplace_back(s.ssrc, s.rtx);
        std::sort(out.begin(), out.end());
        return out;
    };
    using Streams = std::vector<std::pair<Ssrc, std::optional<Ssrc>>>;
    {
        Lone lone;
        ASSERT_TRUE(lone.rtc->accept_offer(parse(offer)));
        // The FID pair is one stream with its RTX; audio's SSRC its own.
        EXPECT_EQ(streams(*lone.rtc), (Streams{{91677045, 2447817853}, {1577096781, std::nullopt}}));
    }
    {
        // A group of three SSRCs repairs nothing.
        Lone lone;
        // With the group unusable, the former RTX SSRC becomes a stream of its own. The added 7
        // gets none, because it stands only in the group and has no a=ssrc line.
        ASSERT_TRUE(lone.rtc->accept_offer(
            parse(replaced(offer, "a=ssrc-group:FID 91677045 2447817853", "a=ssrc-group:FID 91677045 2447817853 7"))));
        EXPECT_EQ(streams(*lone.rtc),
                  (Streams{{91677045, std::nullopt}, {1577096781, std::nullopt}, {2447817853, std::nullopt}}));
    }
    {
        // Announced streams stop at the receive side's cap.
        std::string many;
        // These 40 join the offer's own two streams, 42 in all. The check needs more announced
        // than the cap allows, so a cap raised to 42 or above needs a longer loop.
        for (Ssrc ssrc = 1; ssrc <= 40; ++ssrc) many += fmt::format("a=ssrc:{} cname:x\r\n", ssrc);
        Lone lone;
        ASSERT_TRUE(lone.rtc->accept_offer(parse(replaced(offer, "a=ssrc-group:FID", many + "a=ssrc-group:FID"))));
        EXPECT_EQ(streams(*lone.rtc).size(), streams::kMaxStreamsRx);
    }
    {
        // A line we only send on announces nothing we receive; its rids are
        // the layers we send.
        Lone lone;
        std::string text = replaced(offer, "a=mid:1\r\n", "a=mid:1\r\na=rid:h send\r\na=rid:l send\r\n");
        // Changes every m-line, audio's too, which is why the stream list below is empty and not
        // merely without video.
        text = replaced(text, "a=sendrecv", "a=recvonly");
        ASSERT_TRUE(lone.rtc->accept_offer(parse(text)));
        EXPECT_TRUE(streams(*lone.rtc).empty());
        const Media& video = lone.rtc->session().medias.at(1);
        ASSERT_TRUE(video.send_rids);
        EXPECT_EQ(*video.send_rids, (std::vector<Rid>{Rid::from_str("h"), Rid::from_str("l")}));
        EXPECT_FALSE(video.recv_rids);
    }
}

TEST(MediaWriter, OnlyForAKnownMediaOfAnOpenRtc) {
    const auto offer = parse(recorded("chromium_recvonly_video_two_channels.sdp"));
    Lone lone;
    ASSERT_TRUE(lone.rtc->accept_offer(offer));
    // The offer has no mid 7, so there is no writer, although the `Rtc` is open.
    EXPECT_FALSE(lone.rtc->media_writer(Mid::from_str("7")));
    auto writer = lone.rtc->media_writer(Mid::from_str("0"));
    ASSERT_TRUE(writer);
    const Pt h264 = lone.rtc->session().medias[0].remote_pts.at(0);
    // The smallest frame that will do: an Annex B start code and the header byte of an IDR slice.
    // Nothing polls this `Rtc`, so the written frame stays in the media's queue, where it can be
    // counted.
    const std::uint8_t frame[] = {0, 0, 0, 1, 0x65};
    ASSERT_TRUE(write_media(*writer, h264, lone.clock.now(), MediaTime(0, 90000), frame));
    EXPECT_EQ(lone.rtc->session().medias[0].payload_queue.size(), 1u);
    lone.rtc->force_close();
    EXPECT_FALSE(lone.rtc->media_writer(Mid::from_str("0")));

    halvern::log::ScopedCapture logs;
    // In RTP mode the offer is still accepted and the media exists, but the frame-level writer is
    // withheld, with a log line that points to the packet-level call.
    Lone raw(false, true);
    ASSERT_TRUE(raw.rtc->accept_offer(offer));
    EXPECT_FALSE(raw.rtc->media_writer(Mid::from_str("0")));
    EXPECT_EQ(logs->count("In rtp_mode use direct_api().stream_tx().write_rtp()"), 1u);
}

}  // namespace
}  // namespace pelago::test
