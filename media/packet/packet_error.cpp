/*
 * Turns a stored error kind into display text, adding the numbers or the reason saved beside it
 * for the three kinds that carry details.
 */
#include "media/packet/packet_error.hpp"

#include <fmt/format.h>

namespace pelago {

std::string PacketError::text() const {
    // There is no default label, so a compiler with switch warnings on can point out an enumerator
    // that has no text here.
    switch (kind_) {
    case Kind::ErrShortPacket: return "Packet is too short";
    case Kind::ErrPayloadTooLarge: return "Payload exceeds the MTU";
    case Kind::ErrTooManySpatialLayers: return "Too many spatial layers";
    case Kind::ErrTooManyPDiff: return "Too many P-Diff";
    case Kind::ErrH265CorruptedPacket: return "H265 corrupted packet";
    case Kind::ErrH266CorruptedPacket: return "H266 corrupted packet";
    case Kind::ErrInvalidH265PacketType: return "H265 invalid packet type";
    case Kind::ErrH265PACIPHESTooLong: return "H265 PACI PHES field exceeds maximum size of 31 bytes";
    // a_ is the unit's size and b_ the bytes that were left, so 9 and 2 end the text with "9 > 2".
    case Kind::StapASizeLargerThanBuffer: return fmt::format("H264 StapA size larger than buffer: {} > {}", a_, b_);
    case Kind::NaluTypeIsNotHandled: return fmt::format("H264 NALU type is not handled: {}", a_);
    case Kind::ErrVP8CorruptedPacket: return "VP8 corrupted packet";
    case Kind::ErrVP9CorruptedPacket: return "VP9 corrupted packet";
    case Kind::ErrAv1CorruptedPacket: return "AV1 corrupted packet";
    case Kind::ErrRedCorruptedPacket: return "RED corrupted packet";
    case Kind::InvalidTelephoneEvent: return fmt::format("Invalid telephone event: {}", reason_);
    case Kind::NoPacketizer: return "No packetizer for the payload type's codec";
    }
    // Reached only when kind_ holds a value outside the enumerators; the text is then empty.
    return {};
}

}  // namespace pelago
