/*
 * Turns enums and errors into strings in two forms: text() gives a message for people, debug() the
 * name of the kind with its payload in parentheses. An RtcError pairs a kind with a variant
 * payload, and both functions switch on the kind to decide which alternative to read. Kind and
 * payload must therefore agree, since std::get throws std::bad_variant_access when they do not.
 * Wrapped errors format themselves or go through the small helpers here, so the debug form nests,
 * as in Sctp(WriteBeforeEstablished).
 */
#include "media/rtc/error.hpp"

#include <fmt/format.h>

namespace pelago {

namespace {

// Adds the quotation marks and leaves the content as it is; the debug forms use it to set free
// text apart from names.
std::string quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

std::string io_debug(const IoError& e) { return quoted(e.display()); }

// Keeps a missing rid apart from a present one: None against Some(...).
std::string rid_debug(const std::optional<Rid>& rid) {
    return rid ? fmt::format("Some({})", rid->debug()) : std::string("None");
}

// Knows two kinds: whatever is not BadCandidate prints as BothLite, so a third kind would need a
// case of its own.
std::string ice_debug(const ice::IceError& e) {
    return fmt::format("{}({})", e.kind == ice::IceError::Kind::BadCandidate ? "BadCandidate" : "BothLite",
                       quoted(e.detail));
}

}  // namespace

// Anything other than Pli prints as Fir, so a new kind has to be added here by hand.
std::string_view to_debug(KeyframeRequestKind kind) { return kind == KeyframeRequestKind::Pli ? "Pli" : "Fir"; }

// The lower-case words are the direction attributes as SDP writes them. RtcError::text() uses
// them, while debug() takes the names from to_debug below.
std::string_view sdp_spelling(Direction d) {
    switch (d) {
        case Direction::SendOnly: return "sendonly";
        case Direction::RecvOnly: return "recvonly";
        case Direction::SendRecv: return "sendrecv";
        case Direction::Inactive: return "inactive";
    }
    return "inactive";
}

// As with the other switches here, the return at the end is reached only by a value outside the
// enum.
std::string_view to_debug(Direction d) {
    switch (d) {
        case Direction::SendOnly: return "SendOnly";
        case Direction::RecvOnly: return "RecvOnly";
        case Direction::SendRecv: return "SendRecv";
        case Direction::Inactive: return "Inactive";
    }
    return "Inactive";
}

std::string_view to_debug(MediaKind k) { return k == MediaKind::Audio ? "Audio" : "Video"; }

// Gives the bare name of the kind, without any detail the error carries. RtcError::debug() uses it
// for packet failures. A kind added without a case here would print as ErrShortPacket.
std::string_view variant_name(const PacketError& e) {
    using K = PacketError::Kind;
    switch (e.kind()) {
        case K::ErrShortPacket: return "ErrShortPacket";
        case K::ErrPayloadTooLarge: return "ErrPayloadTooLarge";
        case K::ErrTooManySpatialLayers: return "ErrTooManySpatialLayers";
        case K::ErrTooManyPDiff: return "ErrTooManyPDiff";
        case K::ErrH265CorruptedPacket: return "ErrH265CorruptedPacket";
        case K::ErrH266CorruptedPacket: return "ErrH266CorruptedPacket";
        case K::ErrInvalidH265PacketType: return "ErrInvalidH265PacketType";
        case K::ErrH265PACIPHESTooLong: return "ErrH265PACIPHESTooLong";
        case K::StapASizeLargerThanBuffer: return "StapASizeLargerThanBuffer";
        case K::NaluTypeIsNotHandled: return "NaluTypeIsNotHandled";
        case K::ErrVP8CorruptedPacket: return "ErrVP8CorruptedPacket";
        case K::ErrVP9CorruptedPacket: return "ErrVP9CorruptedPacket";
        case K::ErrAv1CorruptedPacket: return "ErrAv1CorruptedPacket";
        case K::ErrRedCorruptedPacket: return "ErrRedCorruptedPacket";
        case K::InvalidTelephoneEvent: return "InvalidTelephoneEvent";
        case K::NoPacketizer: return "NoPacketizer";
    }
    return "ErrShortPacket";
}

// --- SctpError ------------------------------------------------------------

SctpError SctpError::proto(sctp::SctpError e) {
    SctpError s(Kind::Proto);
    s.proto_ = e;
    return s;
}

// For a protocol failure that has no code of its own, such as the check for empty INIT chunks in
// SctpTransport::start. The string appears unchanged in text() and quoted in debug().
SctpError SctpError::proto_text(std::string text) {
    SctpError s(Kind::Proto);
    s.text_ = std::move(text);
    return s;
}

std::string SctpError::text() const {
    switch (kind_) {
        case Kind::Proto: return proto_ ? std::string(sctp::to_string(*proto_)) : text_;
        case Kind::WriteBeforeEstablished: return "Write on a stream before it was established";
        case Kind::DcepOpenTooSmall: return "DCEP open message too small";
        case Kind::DcepIncorrectMessageType: return "DCEP incorrect message type";
        case Kind::DcepBadUtf8: return "DCEP bad UTF-8 string";
        case Kind::InvalidSnap: return "Invalid SNAP token";
    }
    return {};
}

std::string SctpError::debug() const {
    switch (kind_) {
        // A code appears without quotes and free text with them, so the two origins of a Proto
        // error can be told apart in a log.
        case Kind::Proto: return fmt::format("Proto({})", proto_ ? sctp::to_string(*proto_) : quoted(text_));
        case Kind::WriteBeforeEstablished: return "WriteBeforeEstablished";
        case Kind::DcepOpenTooSmall: return "DcepOpenTooSmall";
        case Kind::DcepIncorrectMessageType: return "DcepIncorrectMessageType";
        case Kind::DcepBadUtf8: return "DcepBadUtf8";
        case Kind::InvalidSnap: return "InvalidSnap";
    }
    return {};
}

// --- NetError -------------------------------------------------------------

std::string NetError::text() const {
    if (const auto* s = stun_error()) return s->text();
    return io_error()->display();
}

std::string NetError::debug() const {
    if (const auto* s = stun_error()) return fmt::format("Stun(Parse({}))", quoted(s->text()));
    return fmt::format("Io({})", io_debug(*io_error()));
}

// --- RtcError -------------------------------------------------------------

RtcError RtcError::plain(Kind kind) { return {kind, std::monostate{}}; }

// The pointer leads into this error's own payload, so it is valid only as long as the error lives
// and is not assigned to. Null means that the error holds no packet failure.
const PacketError* RtcError::packet_error() const {
    const auto* p = std::get_if<PacketFailure>(&payload_);
    return p ? &p->error : nullptr;
}

// True for the kinds that wrap an error of another type. RemoteSdp is not among them, because its
// payload is a plain string. The default answers false, so a new wrapping kind must be listed
// here, and no compiler warning will ask for it.
bool RtcError::has_cause() const {
    switch (kind_) {
        case Kind::Sdp:
        case Kind::Rtp:
        case Kind::Io:
        case Kind::Dtls:
        case Kind::Packet:
        case Kind::Net:
        case Kind::Ice:
        case Kind::Sctp: return true;
        default: return false;
    }
}

// Some wrapped errors supply the whole message, while other kinds add a prefix or build a sentence
// from the payload.
std::string RtcError::text() const {
    switch (kind_) {
        case Kind::RemoteSdp: return "remote sdp: " + std::get<std::string>(payload_);
        case Kind::Sdp: return std::get<sdp::SdpError>(payload_).display();
        case Kind::Rtp: return std::get<RtpError>(payload_).text();
        case Kind::Io: return std::get<IoError>(payload_).display();
        case Kind::Dtls: return std::get<dtls::DtlsError>(payload_).text();
        case Kind::Packet: {
            // The media id, payload type and reason are joined by spaces, so a failure on payload
            // type 96 has 96 in the middle.
            const auto& p = std::get<PacketFailure>(payload_);
            return fmt::format("{} {} {}", p.mid.text(), p.pt, p.error.text());
        }
        case Kind::UnknownPt: return fmt::format("PT is unknown {}", std::get<Pt>(payload_));
        case Kind::UnknownRid: return fmt::format("RID is unknown {}", std::get<Rid>(payload_).text());
        case Kind::NoSenderSource: return "No sender source";
        case Kind::ResendRequiresRtxPt:
            return "When outgoing stream has RTX, write_rtp must be called with rtp_pt set";
        case Kind::NotSendingDirection:
            // For RecvOnly this ends in "recvonly", while debug() gives
            // NotSendingDirection(RecvOnly).
            return fmt::format("Direction does not allow sending: {}", sdp_spelling(std::get<Direction>(payload_)));
        // Reads no payload, unlike the sending case above, so the direction is not part of the
        // message.
        case Kind::NotReceivingDirection: return "Direction does not allow receiving";
        case Kind::NoReceiverSource:
            // The message for people uses the debug form of the rid too, so a missing one reads
            // "(rid: None)".
            return fmt::format("No receiver source (rid: {})", rid_debug(std::get<std::optional<Rid>>(payload_)));
        case Kind::FeedbackNotEnabled:
            return fmt::format("Requested feedback is not enabled: {}",
                               to_debug(std::get<KeyframeRequestKind>(payload_)));
        case Kind::Net: return std::get<NetError>(payload_).text();
        case Kind::Ice: return std::get<ice::IceError>(payload_).text();
        case Kind::Sctp: return std::get<SctpError>(payload_).text();
        case Kind::ChangesOutOfOrder: return "Changes made out of order";
        case Kind::WriteWithoutPoll: return "Consecutive calls to write() without poll_output() in between";
    }
    return {};
}

// Follows the same pairing of kind and payload as text(), so a new kind needs a case in both
// functions, and in has_cause() if it wraps an error.
std::string RtcError::debug() const {
    switch (kind_) {
        case Kind::RemoteSdp: return fmt::format("RemoteSdp({})", quoted(std::get<std::string>(payload_)));
        case Kind::Sdp: return fmt::format("Sdp({})", std::get<sdp::SdpError>(payload_).debug());
        case Kind::Rtp: {
            const auto& e = std::get<RtpError>(payload_);
            // RtpError is taken apart here: two of its kinds show their text in quotes, and
            // ParseHeader shows its name alone.
            switch (e.kind()) {
                case RtpError::Kind::CryptoError: return fmt::format("Rtp(CryptoError({}))", quoted(e.text()));
                case RtpError::Kind::Io: return fmt::format("Rtp(Io({}))", quoted(e.text()));
                case RtpError::Kind::ParseHeader: return "Rtp(ParseHeader)";
            }
            return "Rtp";
        }
        case Kind::Io: return fmt::format("Io({})", io_debug(std::get<IoError>(payload_)));
        case Kind::Dtls: return fmt::format("Dtls({})", std::get<dtls::DtlsError>(payload_).debug());
        case Kind::Packet: {
            const auto& p = std::get<PacketFailure>(payload_);
            // Shows only the name of the packet error, for example ErrShortPacket; its full
            // message comes from text().
            return fmt::format("Packet({}, Pt({}), {})", p.mid.debug(), p.pt, variant_name(p.error));
        }
        case Kind::UnknownPt: return fmt::format("UnknownPt(Pt({}))", std::get<Pt>(payload_));
        case Kind::UnknownRid: return fmt::format("UnknownRid({})", std::get<Rid>(payload_).debug());
        case Kind::NoSenderSource: return "NoSenderSource";
        case Kind::ResendRequiresRtxPt: return "ResendRequiresRtxPt";
        case Kind::NotSendingDirection:
            return fmt::format("NotSendingDirection({})", to_debug(std::get<Direction>(payload_)));
        case Kind::NotReceivingDirection: return "NotReceivingDirection";
        case Kind::NoReceiverSource:
            return fmt::format("NoReceiverSource({})", rid_debug(std::get<std::optional<Rid>>(payload_)));
        case Kind::FeedbackNotEnabled:
            return fmt::format("FeedbackNotEnabled({})", to_debug(std::get<KeyframeRequestKind>(payload_)));
        case Kind::Net: return fmt::format("Net({})", std::get<NetError>(payload_).debug());
        case Kind::Ice: return fmt::format("Ice({})", ice_debug(std::get<ice::IceError>(payload_)));
        case Kind::Sctp: return fmt::format("Sctp({})", std::get<SctpError>(payload_).debug());
        case Kind::ChangesOutOfOrder: return "ChangesOutOfOrder";
        case Kind::WriteWithoutPoll: return "WriteWithoutPoll";
    }
    // Reached only by a kind outside the enum, which gives an empty string.
    return {};
}

}  // namespace pelago
