#pragma once
// `RtcError`: the one error the session object's fallible calls give their
// owner (`poll_output`, `handle_input`, the offer step, the media writer,
// the channel writes, the SCTP start), with the errors it nests.
//
// Every type has a text form (the one-line message logs show and the owner
// may pass on) and a debug form (the variant name with its payload in
// parentheses). A variant that wraps another error adds nothing to the
// text: the message is the wrapped error's own. The wrapped error is the
// cause, reached through the typed accessors (null for other variants).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "media/common/ids.hpp"
#include "media/dtls/error.hpp"
#include "media/ice/candidate.hpp"
#include "media/ice/stun_message.hpp"
#include "media/packet/packet_error.hpp"
#include "media/rtp/ids.hpp"
#include "media/sctp/error.hpp"
#include "media/sdp/error.hpp"
#include "media/sdp/session_state.hpp"

namespace pelago {

using IoError = halvern::base::Error;
using Direction = sdp::Direction;
using MediaKind = sdp::MediaKind;

enum class KeyframeRequestKind : std::uint8_t { Pli, Fir };

// "Pli" or "Fir".
[[nodiscard]] std::string_view to_debug(KeyframeRequestKind kind);
// The SDP spelling: "sendonly", "recvonly", "sendrecv", "inactive".
[[nodiscard]] std::string_view sdp_spelling(Direction d);
// "SendOnly", "RecvOnly", "SendRecv", "Inactive".
[[nodiscard]] std::string_view to_debug(Direction d);
// "Audio", "Video".
[[nodiscard]] std::string_view to_debug(MediaKind k);
// The variant name of a payload-format error ("ErrShortPacket").
[[nodiscard]] std::string_view variant_name(const PacketError& e);

// The data-channel error of the session: the SCTP implementation's refusal
// (`Proto`, which also carries the wrapper's own free-text messages), or one
// of the channel layer's own.
class SctpError {
public:
    enum class Kind : std::uint8_t {
        Proto,
        WriteBeforeEstablished,
        DcepOpenTooSmall,
        DcepIncorrectMessageType,
        DcepBadUtf8,
        InvalidSnap,
    };

    [[nodiscard]] static SctpError proto(sctp::SctpError e);
    // A refusal the SCTP layer words itself ("SNAP requires both local and
    // remote INIT chunks").
    [[nodiscard]] static SctpError proto_text(std::string text);
    explicit SctpError(Kind kind) : kind_(kind) {}

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::string debug() const;
    // The SCTP implementation's error, for `Proto` holding one.
    [[nodiscard]] std::optional<sctp::SctpError> cause() const { return proto_; }

    friend bool operator==(const SctpError&, const SctpError&) = default;

private:
    Kind kind_ = Kind::Proto;
    std::optional<sctp::SctpError> proto_;
    std::string text_;
};

// A network-level error: the STUN parser's, or an I/O error.
class NetError {
public:
    [[nodiscard]] static NetError stun(ice::StunError e) { return NetError(std::move(e)); }
    [[nodiscard]] static NetError io(IoError e) { return NetError(std::move(e)); }

    [[nodiscard]] const ice::StunError* stun_error() const { return std::get_if<ice::StunError>(&value_); }
    [[nodiscard]] const IoError* io_error() const { return std::get_if<IoError>(&value_); }
    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const NetError&, const NetError&) = default;

private:
    explicit NetError(std::variant<ice::StunError, IoError> v) : value_(std::move(v)) {}
    std::variant<ice::StunError, IoError> value_;
};

class RtcError {
public:
    // In declaration order.
    enum class Kind : std::uint8_t {
        RemoteSdp,
        Sdp,
        Rtp,
        Io,
        Dtls,
        Packet,
        UnknownPt,
        UnknownRid,
        NoSenderSource,
        ResendRequiresRtxPt,
        NotSendingDirection,
        NotReceivingDirection,
        NoReceiverSource,
        FeedbackNotEnabled,
        Net,
        Ice,
        Sctp,
        ChangesOutOfOrder,
        WriteWithoutPoll,
    };

    struct PacketFailure {
        Mid mid;
        Pt pt = 0;
        PacketError error;
        friend bool operator==(const PacketFailure&, const PacketFailure&) = default;
    };

    [[nodiscard]] static RtcError remote_sdp(std::string text) { return {Kind::RemoteSdp, std::move(text)}; }
    [[nodiscard]] static RtcError sdp(sdp::SdpError e) { return {Kind::Sdp, std::move(e)}; }
    [[nodiscard]] static RtcError rtp(RtpError e) { return {Kind::Rtp, std::move(e)}; }
    [[nodiscard]] static RtcError io(IoError e) { return {Kind::Io, std::move(e)}; }
    [[nodiscard]] static RtcError dtls(dtls::DtlsError e) { return {Kind::Dtls, std::move(e)}; }
    [[nodiscard]] static RtcError packet(Mid mid, Pt pt, PacketError e) {
        return {Kind::Packet, PacketFailure{mid, pt, std::move(e)}};
    }
    [[nodiscard]] static RtcError unknown_pt(Pt pt) { return {Kind::UnknownPt, pt}; }
    [[nodiscard]] static RtcError unknown_rid(Rid rid) { return {Kind::UnknownRid, rid}; }
    [[nodiscard]] static RtcError not_sending_direction(Direction d) { return {Kind::NotSendingDirection, d}; }
    [[nodiscard]] static RtcError no_receiver_source(std::optional<Rid> rid) { return {Kind::NoReceiverSource, rid}; }
    [[nodiscard]] static RtcError feedback_not_enabled(KeyframeRequestKind k) { return {Kind::FeedbackNotEnabled, k}; }
    [[nodiscard]] static RtcError net(NetError e) { return {Kind::Net, std::move(e)}; }
    [[nodiscard]] static RtcError ice(ice::IceError e) { return {Kind::Ice, std::move(e)}; }
    [[nodiscard]] static RtcError sctp(SctpError e) { return {Kind::Sctp, std::move(e)}; }
    // NoSenderSource, ResendRequiresRtxPt, NotReceivingDirection,
    // ChangesOutOfOrder and WriteWithoutPoll, which carry nothing.
    [[nodiscard]] static RtcError plain(Kind kind);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::string debug() const;

    // The nested error: null unless this is its variant.
    [[nodiscard]] const std::string* remote_sdp_text() const { return std::get_if<std::string>(&payload_); }
    [[nodiscard]] const sdp::SdpError* sdp_error() const { return std::get_if<sdp::SdpError>(&payload_); }
    [[nodiscard]] const RtpError* rtp_error() const { return std::get_if<RtpError>(&payload_); }
    [[nodiscard]] const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
    [[nodiscard]] const dtls::DtlsError* dtls_error() const { return std::get_if<dtls::DtlsError>(&payload_); }
    [[nodiscard]] const PacketError* packet_error() const;
    [[nodiscard]] const NetError* net_error() const { return std::get_if<NetError>(&payload_); }
    [[nodiscard]] const ice::IceError* ice_error() const { return std::get_if<ice::IceError>(&payload_); }
    [[nodiscard]] const SctpError* sctp_error() const { return std::get_if<SctpError>(&payload_); }
    // Whether the variant nests an error of a layer below.
    [[nodiscard]] bool has_cause() const;

    friend bool operator==(const RtcError&, const RtcError&) = default;

private:
    using Payload = std::variant<std::monostate, std::string, sdp::SdpError, RtpError, IoError, dtls::DtlsError,
                                 PacketFailure, Pt, Rid, Direction, std::optional<Rid>, KeyframeRequestKind, NetError,
                                 ice::IceError, SctpError>;
    RtcError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

}  // namespace pelago
