// The text and debug forms of the session's errors, and the data-channel
// message that must not reach a log.

#include <gtest/gtest.h>

#include "media/rtc/error.hpp"
#include "media/rtc/event.hpp"

namespace pelago {
namespace {

// Each row pins both forms of one error. text() prints values bare, while debug() wraps them in
// their type's name: mid 0 and payload type 96 read "0 96 Packet is too short" in one and
// "Packet(Mid(0), Pt(96), ErrShortPacket)" in the other.
TEST(RtcError, TextAndDebugForms) {
    struct Row {
        const char* name;
        RtcError error;
        std::string text;
        std::string debug;
    };
    // In debug(), strings are quoted and optional values read Some(...) or None, which is why the
    // missing receiver has a row with a rid and one without. A direction differs by form as well:
    // "recvonly" in text, "RecvOnly" in debug.
    const Row rows[] = {
        {"remote sdp", RtcError::remote_sdp("no a=fingerprint before dtls"), "remote sdp: no a=fingerprint before dtls",
         "RemoteSdp(\"no a=fingerprint before dtls\")"},
        {"sdp parse", RtcError::sdp(sdp::SdpError::parse_error("line 3")), "SDP parse: line 3",
         "Sdp(ParseError(\"line 3\"))"},
        {"rtp", RtcError::rtp(RtpError::parse_header()), "Failed to parse RTP header", "Rtp(ParseHeader)"},
        {"packet", RtcError::packet(Mid::from_str("0"), 96, PacketError(PacketError::Kind::ErrShortPacket)),
         "0 96 Packet is too short", "Packet(Mid(0), Pt(96), ErrShortPacket)"},
        {"unknown pt", RtcError::unknown_pt(111), "PT is unknown 111", "UnknownPt(Pt(111))"},
        {"unknown rid", RtcError::unknown_rid(Rid::from_str("hi")), "RID is unknown hi", "UnknownRid(Rid(hi))"},
        {"no sender", RtcError::plain(RtcError::Kind::NoSenderSource), "No sender source", "NoSenderSource"},
        {"resend", RtcError::plain(RtcError::Kind::ResendRequiresRtxPt),
         "When outgoing stream has RTX, write_rtp must be called with rtp_pt set", "ResendRequiresRtxPt"},
        {"not sending", RtcError::not_sending_direction(Direction::RecvOnly),
         "Direction does not allow sending: recvonly", "NotSendingDirection(RecvOnly)"},
        {"not receiving", RtcError::plain(RtcError::Kind::NotReceivingDirection), "Direction does not allow receiving",
         "NotReceivingDirection"},
        {"no receiver, rid", RtcError::no_receiver_source(Rid::from_str("h")), "No receiver source (rid: Some(Rid(h)))",
         "NoReceiverSource(Some(Rid(h)))"},
        {"no receiver", RtcError::no_receiver_source(std::nullopt), "No receiver source (rid: None)",
         "NoReceiverSource(None)"},
        {"feedback", RtcError::feedback_not_enabled(KeyframeRequestKind::Fir), "Requested feedback is not enabled: Fir",
         "FeedbackNotEnabled(Fir)"},
        {"ice", RtcError::ice(ice::IceError{ice::IceError::Kind::BadCandidate, "x"}), "ICE bad candidate: x",
         "Ice(BadCandidate(\"x\"))"},
        {"sctp utf8", RtcError::sctp(SctpError(SctpError::Kind::DcepBadUtf8)), "DCEP bad UTF-8 string",
         "Sctp(DcepBadUtf8)"},
        {"sctp small", RtcError::sctp(SctpError(SctpError::Kind::DcepOpenTooSmall)), "DCEP open message too small",
         "Sctp(DcepOpenTooSmall)"},
        {"sctp write", RtcError::sctp(SctpError(SctpError::Kind::WriteBeforeEstablished)),
         "Write on a stream before it was established", "Sctp(WriteBeforeEstablished)"},
        {"sctp snap text", RtcError::sctp(SctpError::proto_text("SNAP requires both local and remote INIT chunks")),
         "SNAP requires both local and remote INIT chunks",
         "Sctp(Proto(\"SNAP requires both local and remote INIT chunks\"))"},
        {"out of order", RtcError::plain(RtcError::Kind::ChangesOutOfOrder), "Changes made out of order",
         "ChangesOutOfOrder"},
        {"write without poll", RtcError::plain(RtcError::Kind::WriteWithoutPoll),
         "Consecutive calls to write() without poll_output() in between", "WriteWithoutPoll"},
    };
    for (const auto& row : rows) {
        // Puts the row's name in a failure message, as the two checks below are shared by all
        // rows.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.text(), row.text);
        EXPECT_EQ(row.error.debug(), row.debug);
    }
}

// Wraps errors of the DTLS, SCTP and network layers and checks two things: text() comes from the
// inner error, and the typed accessors still lead to it, so a caller can decide by kind instead of
// matching strings.
TEST(RtcError, WrappedErrorsShowTheInnermostTextAndStayReachable) {
    // The glue's would-block: only the I/O error's own text.
    const auto would_block = RtcError::dtls(dtls::DtlsError::io(dtls::would_block_error()));
    // Compared with the inner error's own display() and not with a literal, so rewording it there
    // doesn't break this test, but a prefix added by either wrapper does.
    EXPECT_EQ(would_block.text(), dtls::would_block_error().display());
    // ASSERT, not EXPECT: the next check dereferences the pointer, and a null one would crash the
    // test program instead of failing this test.
    ASSERT_NE(would_block.dtls_error(), nullptr);
    EXPECT_TRUE(would_block.dtls_error()->is_would_block());
    EXPECT_TRUE(would_block.has_cause());

    // In contrast to would-block, a handshake failure does get the "DTLS error: " prefix before
    // its message.
    const auto refused = RtcError::dtls(dtls::DtlsError::from_impl({dtls::DtlsImplError::Kind::Handshake, "bad mac"}));
    EXPECT_EQ(refused.text(), "DTLS error: bad mac");

    // Two levels deep: the outer RtcError gives the session's SctpError, whose cause() gives the
    // protocol's enum value. The text is that of the enum value alone.
    const auto proto = RtcError::sctp(SctpError::proto(sctp::SctpError::StreamNotFound));
    ASSERT_NE(proto.sctp_error(), nullptr);
    EXPECT_EQ(proto.sctp_error()->cause(), sctp::SctpError::StreamNotFound);
    EXPECT_EQ(proto.text(), sctp::to_string(sctp::SctpError::StreamNotFound));

    // Three levels deep: StunError in NetError in RtcError. The expected text comes from an equal
    // StunError built on the spot, so neither wrapper may add to it.
    const auto stun = RtcError::net(NetError::stun({ice::StunParseError::BadMagicCookie, 4}));
    EXPECT_EQ(stun.text(), (ice::StunError{ice::StunParseError::BadMagicCookie, 4}.text()));
    ASSERT_NE(stun.net_error(), nullptr);
    EXPECT_NE(stun.net_error()->stun_error(), nullptr);

    // Variants of their own have no cause.
    EXPECT_FALSE(RtcError::remote_sdp("x").has_cause());
    EXPECT_FALSE(RtcError::unknown_pt(1).has_cause());
    // Asking for another layer's error gives null, so callers can probe the accessors one after
    // another.
    EXPECT_EQ(RtcError::unknown_pt(1).dtls_error(), nullptr);
}

// Looks for the content and for the length, because a text that simply left the message out would
// pass the first check alone.
TEST(EventText, ChannelDataShowsOnlyItsLength) {
    const std::string secret = "hunter2";
    Event e = event::ChannelData{3, false, {secret.begin(), secret.end()}};
    const auto text = to_string(e);
    // The text is streamed into the message, so a failure shows what was printed.
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_NE(text.find("len 7"), std::string::npos) << text;
    // Even the redacted line is kept to TRACE.
    EXPECT_TRUE(logs_at_trace(e));

    // Raw RTP copies carry the screen's video: only the payload's length.
    RawPacket tx{RawPacket::RtpTx{RtpHeader{}, {secret.begin(), secret.end()}}};
    // The payload starts with 0x68, which is 104 and also the ASCII code of the "h" that starts
    // `secret`; one search for "104" thus serves both packets and catches a payload printed as a
    // list of numbers.
    RawPacket rx{RawPacket::RtpRx{RtpHeader{}, {0x68, 0x75, 0x6e}}};
    // Holds pointers because a braced list copies its elements, and a copy of the packets is
    // neither needed nor asked of their type.
    for (const auto& [packet, len] : {std::pair{&tx, "len 7"}, std::pair{&rx, "len 3"}}) {
        const auto raw = to_string(*packet);
        EXPECT_EQ(raw.find("104"), std::string::npos) << raw;  // the first byte as a number
        EXPECT_NE(raw.find(len), std::string::npos) << raw;
    }
}

// Pins the shape for variants with no fields, with positional fields and with named fields. Names
// go in quotes only where they are strings: the label "input" is quoted, the mid v is not.
TEST(EventText, NamesTheVariantAndItsFields) {
    EXPECT_EQ(to_string(Event{event::Connected{}}), "Connected");
    EXPECT_EQ(to_string(Event{event::ChannelOpen{2, "input"}}), "ChannelOpen(2, \"input\")");
    EXPECT_EQ(to_string(Event{event::IceConnectionStateChange{IceConnectionState::Checking}}),
              "IceConnectionStateChange(Checking)");
    // The estimate is given as 1e6 and must print as 1000000; default stream formatting of a
    // double would give 1e+06.
    EXPECT_EQ(to_string(Event{event::EgressBitrateEstimate{event::EgressBitrateEstimate::Twcc{1e6, true}}}),
              "EgressBitrateEstimate(Twcc { estimate: 1000000, can_probe: true })");
    EXPECT_EQ(to_string(Event{event::MediaChanged{Mid::from_str("v"), Direction::RecvOnly}}),
              "MediaChanged(MediaChanged { mid: v, direction: RecvOnly })");
    // Raw copies are per packet: never above TRACE.
    EXPECT_TRUE(logs_at_trace(Event{event::Raw{std::make_unique<RawPacket>()}}));
    // The counterpart to the checks above: without these two, a logs_at_trace that returned true
    // for everything would pass.
    EXPECT_FALSE(logs_at_trace(Event{event::Closed{}}));
    EXPECT_FALSE(logs_at_trace(Event{event::ChannelOpen{0, "x"}}));
}

// Pins the variant's numbering at both ends and at points between. A variant inserted at position
// 7, for example, would move PeerStats from 9 to 10 and Closed from 18 to 19, and those lines
// would fail.
TEST(EventOrder, VariantsInDeclarationOrder) {
    EXPECT_EQ(Event{event::Connected{}}.index(), 0u);
    EXPECT_EQ(Event{event::ChannelData{}}.index(), 6u);
    EXPECT_EQ(Event{PeerStats{}}.index(), 9u);
    EXPECT_EQ(Event{event::Closed{}}.index(), 18u);
    EXPECT_EQ(Event{event::Raw{}}.index(), 19u);
    // Raw at 19 is the last of 20. The size check catches a variant appended after it, which would
    // leave the indices above unchanged.
    EXPECT_EQ(std::variant_size_v<Event>, 20u);
}

}  // namespace
}  // namespace pelago
