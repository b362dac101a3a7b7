/*
 * Splits encoded VP8, VP9 and AV1 frames into RTP payloads of at most mtu bytes. The VP8 and VP9
 * packetizers slice the frame through cut, which puts a descriptor before each slice, while AV1
 * first parses the temporal unit with read_obus and then packs whole or split OBUs behind an
 * aggregation header. VP8 and VP9 hold picture counters that move on once per non-empty frame, so
 * one instance serves one stream and gets its frames in sending order. The AV1 packetizer keeps
 * nothing between calls.
 */
#include "media/packet/vpx_av1.hpp"

#include "media/packet/payload_bytes.hpp"

namespace pelago {

namespace {

// Cuts `frame` into pieces of at most `room` bytes, each behind the
// descriptor `make(first, last)` gives.
template <class Make>
std::vector<Payload> cut(std::span<const std::uint8_t> frame, std::size_t room, Make make) {
    std::vector<Payload> out;
    // room must be above zero or the loop would not advance; the callers check mtu against their
    // descriptor size first. A 3000-byte frame with room 1196 gives slices of 1196, 1196 and 608
    // bytes.
    for (std::size_t at = 0; at < frame.size(); at += room) {
        std::size_t n = std::min(room, frame.size() - at);
        Payload p = make(at == 0, at + n == frame.size());
        append(p, frame.subspan(at, n));
        out.push_back(std::move(p));
    }
    return out;
}

// Whether a VP9 frame's uncompressed header says key frame.
bool vp9_keyframe(std::span<const std::uint8_t> frame) {
    // The fields needed take at most seven bits, so the first byte is enough, but the frame must
    // not be empty. For example 0x82 (1000 0010) is a key frame, while 0x84 has the frame type bit
    // set and is not.
    std::uint8_t b = frame[0];
    int bit = 7;
    auto next = [&] { return (b >> bit--) & 1; };
    if (next() != 1 || next() != 0) return false;  // frame marker
    int low = next();
    int high = next();
    if (((high << 1) | low) == 3) next();  // reserved zero
    if (next() == 1) return false;         // show existing frame
    return next() == 0;                    // frame type 0 = key frame
}

}  // namespace

std::expected<std::vector<Payload>, PacketError> Vp8Packetizer::packetize(std::size_t mtu,
                                                                          std::span<const std::uint8_t> frame) {
    if (frame.empty() || mtu == 0) return std::vector<Payload>{};
    std::uint16_t pid = picture_id_;
    // One flag byte, or with picture ids also an extension byte and an id of one or two bytes. Id
    // 100 makes 3 bytes; id 300 makes 4 and is written as 0x81 0x2C, the top bit marking the
    // 15-bit form.
    std::size_t descriptor = !picture_ids_ ? 1 : pid < 128 ? 3 : 4;
    std::vector<Payload> out;
    if (mtu > descriptor) {
        out = cut(frame, mtu - descriptor, [&](bool first, bool) {
            Payload p;
            p.push_back(static_cast<std::uint8_t>((picture_ids_ ? 0x80 : 0) | (first ? 0x10 : 0)));
            if (picture_ids_) {
                p.push_back(0x80);
                if (descriptor == 3) {
                    p.push_back(static_cast<std::uint8_t>(pid));
                } else {
                    p.push_back(static_cast<std::uint8_t>(0x80 | (pid >> 8)));
                    p.push_back(static_cast<std::uint8_t>(pid));
                }
            }
            return p;
        });
    }
    // Advances even when mtu left no room and nothing was produced. The mask wraps 32767 to 0,
    // keeping the top bit free for the wide-id mark.
    if (picture_ids_) picture_id_ = static_cast<std::uint16_t>((picture_id_ + 1) & 0x7FFF);
    return out;
}

std::expected<std::vector<Payload>, PacketError> Vp9Packetizer::packetize(std::size_t mtu,
                                                                          std::span<const std::uint8_t> frame) {
    if (frame.empty() || mtu == 0) return std::vector<Payload>{};
    std::uint16_t pid = picture_id_;
    std::vector<Payload> out;
    if (layer_indices_) {
        bool key = vp9_keyframe(frame);
        std::uint8_t tl0 = tl0_pic_idx_;
        if (mtu > 8) {
            // The descriptor built here is 5 bytes, or 6 on the first payload of a key frame, so
            // setting 8 aside keeps each payload within mtu.
            out = cut(frame, mtu - 8, [&](bool first, bool last) {
                Payload p;
                std::uint8_t flags = 0x80 | 0x20;  // I, L
                if (!key) flags |= 0x40;           // P
                if (first) flags |= 0x08;          // B
                if (last) flags |= 0x04;           // E
                if (first && key) flags |= 0x02;   // V
                p.push_back(flags);
                p.push_back(static_cast<std::uint8_t>(0x80 | (pid >> 8)));
                p.push_back(static_cast<std::uint8_t>(pid));
                // Temporal layer 0 and spatial layer 0, with the switching-up bit set. F is clear
                // in the flags, so a TL0PICIDX byte has to follow.
                p.push_back(0x10);
                p.push_back(tl0);
                if (first && key) p.push_back(0x00);  // scalability structure
                return p;
            });
        }
        tl0_pic_idx_ = static_cast<std::uint8_t>(tl0_pic_idx_ + 1);
    } else if (mtu > 3) {
        out = cut(frame, mtu - 3, [&](bool first, bool last) {
            Payload p;
            p.push_back(static_cast<std::uint8_t>(0x90 | (first ? 0x08 : 0) | (last ? 0x04 : 0)));
            p.push_back(static_cast<std::uint8_t>(0x80 | (pid >> 8)));
            p.push_back(static_cast<std::uint8_t>(pid));
            return p;
        });
    }
    picture_id_ = static_cast<std::uint16_t>((picture_id_ + 1) & 0x7FFF);
    return out;
}

std::expected<std::vector<Obu>, PacketError> read_obus(std::span<const std::uint8_t> tu) {
    std::vector<Obu> obus;
    std::size_t at = 0;
    while (at < tu.size()) {
        std::uint8_t header = tu[at];
        if (header & 0x80) return std::unexpected(PacketError(PacketError::Kind::ErrAv1CorruptedPacket));
        bool ext = (header & 0x04) != 0;
        bool has_size = (header & 0x02) != 0;
        std::size_t head = 1 + (ext ? 1 : 0);
        if (tu.size() - at < head) return std::unexpected(PacketError(PacketError::Kind::ErrShortPacket));
        std::size_t pos = at + head;
        // Without a size field the OBU runs to the end of the temporal unit, so it is the last one
        // read.
        std::size_t size = tu.size() - pos;
        if (has_size) {
            std::uint64_t v = 0;
            std::size_t i = 0;
            for (;; ++i) {
                if (i == 8) return std::unexpected(PacketError(PacketError::Kind::ErrAv1CorruptedPacket));
                if (pos + i >= tu.size()) return std::unexpected(PacketError(PacketError::Kind::ErrShortPacket));
                v |= std::uint64_t{tu[pos + i] & 0x7Fu} << (7 * i);
                if (!(tu[pos + i] & 0x80)) break;
            }
            pos += i + 1;
            // Compared against what is left rather than added to pos, so a huge size cannot
            // overflow. The bytes 0xAC 0x02 decode to 44 + 256 = 300.
            if (v > tu.size() - pos) return std::unexpected(PacketError(PacketError::Kind::ErrShortPacket));
            size = static_cast<std::size_t>(v);
        }
        std::uint8_t type = (header >> 3) & 0x0F;
        if (type != 2 && type != 8 && type != 15) {
            Obu obu{type, {}};
            obu.bytes.reserve(head + size);
            // Clears the has-size bit because the size bytes are not copied. An input of 0x0A 0x0B
            // and 11 bytes becomes 0x08 and the same 11 bytes.
            obu.bytes.push_back(static_cast<std::uint8_t>(header & ~0x02));
            if (ext) obu.bytes.push_back(tu[at + 1]);
            append(obu.bytes, tu.subspan(pos, size));
            obus.push_back(std::move(obu));
        }
        at = pos + size;
    }
    return obus;
}

std::expected<std::vector<Payload>, PacketError> Av1Packetizer::packetize(std::size_t mtu,
                                                                          std::span<const std::uint8_t> frame) {
    std::vector<Payload> out;
    if (frame.empty() || mtu < 2) return out;
    auto obus = read_obus(frame);
    if (!obus) return std::unexpected(obus.error());
    if (obus->empty()) return out;

    // Elements of the payload being filled: (obu index, offset, length).
    struct Piece {
        std::size_t obu, offset, length;
    };
    std::vector<Piece> pieces;
    bool continues = false;  // the first piece continues an OBU of the previous payload
    std::size_t used = 1;
    auto flush = [&](bool last_continues) {
        Payload p;
        // The count field has two bits, so more than three elements are signalled as 0, and then
        // the last element needs a length prefix too.
        std::size_t w = pieces.size() <= 3 ? pieces.size() : 0;
        std::uint8_t agg = static_cast<std::uint8_t>(w << 4);
        if (continues) agg |= 0x80;
        if (last_continues) agg |= 0x40;
        // An empty out means this is the first payload; a leading sequence header (type 1) there
        // marks the start of a new coded video sequence.
        if (out.empty() && (*obus)[0].type == 1) agg |= 0x08;
        p.push_back(agg);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const auto& pc = pieces[i];
            if (w == 0 || i + 1 < pieces.size()) put_leb128(p, pc.length);
            append(p, std::span((*obus)[pc.obu].bytes).subspan(pc.offset, pc.length));
        }
        out.push_back(std::move(p));
        pieces.clear();
        used = 1;
        continues = last_continues;
    };
    for (std::size_t i = 0; i < obus->size(); ++i) {
        const auto& bytes = (*obus)[i].bytes;
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            std::size_t left = bytes.size() - offset;
            std::size_t n = 0;
            if (pieces.empty()) {
                // Alone in its payload an element needs no length prefix.
                n = std::min(left, mtu - 1);
            } else {
                // Sized as if every element carried its prefix.
                if (used + 2 > mtu) {
                    // Another element needs at least a length byte and a data byte. The loop then
                    // retries the same offset in an empty payload.
                    flush(false);
                    continue;
                }
                std::size_t room = mtu - used;
                // Reserves the prefix for the largest length that could fit, so n is at least 1
                // and the total stays within mtu. With mtu 100 and OBUs of 10 and 200 bytes, used
                // is 12 after the first, room is 88 and n is 87.
                n = std::min(left, room - leb128_size(room));
            }
            pieces.push_back({i, offset, n});
            used += leb128_size(n) + n;
            offset += n;
            // The rest of this OBU did not fit, so the payload is closed as continuing and the
            // next one starts with the remainder.
            if (offset < bytes.size()) flush(true);
        }
    }
    if (!pieces.empty()) flush(false);
    return out;
}

}  // namespace pelago
