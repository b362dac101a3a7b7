/*
 * Holds one error value for packetizing and depacketizing: a kind plus details that only some
 * kinds use. Three factories fill the details, the constructor serves the other kinds, and callers
 * read the kind or the text, or compare whole values.
 */
#pragma once
// The payload-format error of the packetizers and depacketizers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace pelago {

class PacketError {
public:
    enum class Kind : std::uint8_t {
        ErrShortPacket,
        ErrPayloadTooLarge,
        ErrTooManySpatialLayers,
        ErrTooManyPDiff,
        ErrH265CorruptedPacket,
        ErrH266CorruptedPacket,
        ErrInvalidH265PacketType,
        ErrH265PACIPHESTooLong,
        StapASizeLargerThanBuffer,
        NaluTypeIsNotHandled,
        ErrVP8CorruptedPacket,
        ErrVP9CorruptedPacket,
        ErrAv1CorruptedPacket,
        ErrRedCorruptedPacket,
        InvalidTelephoneEvent,
        NoPacketizer,
    };

    // Leaves the numbers at 0 and the reason empty, so a kind with details should come from its
    // factory; StapASizeLargerThanBuffer built here would read "0 > 0".
    explicit PacketError(Kind kind) : kind_(kind) {}
    [[nodiscard]] static PacketError stap_a_size_larger_than_buffer(std::size_t nal_size, std::size_t left) {
        PacketError e(Kind::StapASizeLargerThanBuffer);
        e.a_ = nal_size;
        e.b_ = left;
        return e;
    }
    [[nodiscard]] static PacketError nalu_type_is_not_handled(std::uint8_t type) {
        PacketError e(Kind::NaluTypeIsNotHandled);
        e.a_ = type;
        return e;
    }
    [[nodiscard]] static PacketError invalid_telephone_event(std::string reason) {
        PacketError e(Kind::InvalidTelephoneEvent);
        e.reason_ = std::move(reason);
        return e;
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The display text, e.g. "Packet is too short".
    [[nodiscard]] std::string text() const;

    // Compares the details too: two StapA errors with sizes 9 and 8 differ although their kinds
    // match.
    friend bool operator==(const PacketError&, const PacketError&) = default;

private:
    Kind kind_;
    // The unit's size or the NAL unit type, depending on kind_.
    std::size_t a_ = 0;
    std::size_t b_ = 0;
    std::string reason_;
};

}  // namespace pelago
