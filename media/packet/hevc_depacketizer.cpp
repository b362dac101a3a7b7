// H.265 (RFC 7798) and H.266 (RFC 9328) depacketizers: aggregation packets,
// fragmentation units, PACI (H.265) and single NAL unit packets, decoding
// order numbers skipped when the session signals them.

#include "base/log/log.hpp"
#include "base/log/rate_limit.hpp"
#include "media/packet/depacketizer.hpp"
#include "media/packet/depack_util.hpp"

namespace pelago {

namespace {

// Room reserved once when the first fragmented unit starts, so that appending its pieces does not
// move the bytes again and again. It is no limit: a longer unit still grows, up to
// kMaxReassemblyBytes.
constexpr std::size_t kFragmentCapacity = 131'072;

// Big-endian 16-bit read without a bounds check: the caller must have made sure that at + 1 lies
// inside `p`.
std::size_t be16(std::span<const std::uint8_t> p, std::size_t at) {
    return (std::size_t{p[at]} << 8) | p[at + 1];
}

// One class serves both codecs because they share fragment reassembly and single-unit output; the
// header layouts differ and have a method each. The only reassembly state carried between payloads
// is `fu_`, so payloads of one stream must arrive in sequence order and two streams must not share
// an object.
class HevcDepacketizer final : public Depacketizer {
public:
    HevcDepacketizer(bool h266, bool donl) : h266_(h266), donl_(donl) {}

    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out,
                                                 CodecInfo& info, halvern::base::Instant now) override {
        return h266_ ? depacketize_h266(p, out, info, now) : depacketize_h265(p, out, info);
    }

    bool is_frame_start(std::span<const std::uint8_t> p) const override {
        if (p.size() < 2) return false;
        if (h266_) {
            if ((p[0] & 0x80) != 0) return true;
            // A fragment starts a frame only if its FU header, the third byte, has the start bit
            // 0x80; a middle fragment would otherwise look like a new frame. H.266 keeps the type
            // in the upper five bits of the second byte, H.265 in bits 1 to 6 of the first.
            if ((p[1] >> 3) == 29) return p.size() > 2 && (p[2] & 0x80) != 0;
            return true;
        }
        if ((p[0] >> 1) == 49) return p.size() > 2 && (p[2] & 0x80) != 0;
        return true;
    }

    bool is_frame_end(bool marker, std::span<const std::uint8_t> p) const override {
        if (p.size() < 2) return false;
        const bool fu = h266_ ? (p[1] >> 3) == 29 : ((p[0] >> 1) & 0x3F) == 49;
        // For a fragment the end bit 0x40 decides and the marker is not consulted.
        if (fu) return p.size() > 2 && (p[2] & 0x40) != 0;
        return marker;
    }

private:
    // Empties the buffer but keeps its allocation for the next unit. A unit still open from an
    // earlier start fragment is thereby discarded, as happens when its end was lost.
    void start_fragment() {
        if (!fu_) {
            fu_.emplace();
            fu_->reserve(kFragmentCapacity);
        } else {
            fu_->clear();
        }
    }

    // Takes one fragment into the reassembly buffer; true when it ends a unit
    // that has a buffer. A start fragment with decoding order numbers needs
    // `donl_start_min` bytes.
    std::expected<bool, PacketError> gather_fragment(std::span<const std::uint8_t> p, std::size_t donl_start_min) {
        // Both codecs put the FU header right after the 2-byte payload header, so fragment bytes
        // begin at 3, or at 5 in a start fragment that carries a 2-byte DONL. Later fragments
        // carry no DONL, hence the check inside the start branch.
        const std::uint8_t fu = p[2];
        std::size_t off = 3;
        if ((fu & 0x80) != 0) {
            if (donl_) {
                if (p.size() < donl_start_min) return fail(PacketError::Kind::ErrShortPacket);
                off = 5;
            }
            start_fragment();
        }
        // With no start fragment seen, a continuation has nothing to extend. It is skipped without
        // an error, and the caller sees an unfinished unit.
        if (!fu_) return false;
        // Checked before the append, so the buffer never exceeds the limit. Dropping it also makes
        // the following continuation fragments be ignored until a new start fragment arrives.
        if (fu_->size() + (p.size() - off) > kMaxReassemblyBytes) {
            fu_.reset();
            return fail(h266_ ? PacketError::Kind::ErrH266CorruptedPacket : PacketError::Kind::ErrH265CorruptedPacket);
        }
        append(*fu_, p.subspan(off));
        return (fu & 0x40) != 0;
    }

    // A single NAL unit packet: the unit behind a start code, its decoding
    // order number left out.
    std::expected<void, PacketError> write_single(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out) const {
        // Two header bytes, two for the number and at least one of content. Without numbers the
        // callers' own minimum of 3 bytes is enough.
        if (donl_ && p.size() < 5) return fail(PacketError::Kind::ErrShortPacket);
        append_start_code(out);
        if (donl_) {
            // The number sits between header and body: bytes 0 and 1 are kept, 2 and 3 left out,
            // and the rest follows from 4.
            append(out, p.first(2));
            append(out, p.subspan(4));
        } else {
            append(out, p);
        }
        return {};
    }

    // The random access pictures: BLA (16 to 18), IDR (19 and 20) and CRA (21).
    static bool h265_key(std::uint8_t type) { return type >= 16 && type <= 21; }
    // IDR (7 and 8) and CRA (9).
    static bool h266_key(std::uint8_t type) { return type >= 7 && type <= 9; }

    std::expected<void, PacketError> depacketize_h265(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out,
                                                      CodecInfo& info) {
        const std::size_t n = p.size();
        if (n < 3) return fail(PacketError::Kind::ErrShortPacket);
        if ((p[0] & 0x80) != 0) return fail(PacketError::Kind::ErrH265CorruptedPacket);
        const std::uint8_t type = (p[0] >> 1) & 0x3F;
        if (type == 48) {
            // The first unit's size field follows the payload header and, with DONL, the 2-byte
            // number. With DONL and a first unit of 10 bytes, its size is at 4, its data at 6, and
            // the next unit's fields begin at 16.
            std::size_t off = donl_ ? 4 : 2;
            if (off + 2 > n) return fail(PacketError::Kind::ErrShortPacket);
            const std::size_t first = be16(p, off);
            if (off + 2 + first > n) return fail(PacketError::Kind::ErrShortPacket);
            std::size_t units = 0;
            auto write_unit = [&](std::span<const std::uint8_t> u) {
                // The size field may announce 0 or 1 byte, too few for a NAL header, so the type
                // is read only from longer units.
                if (u.size() >= 2) mark_keyframe<H265Info>(info, h265_key((u[0] >> 1) & 0x3F));
                else mark_keyframe<H265Info>(info, false);
                append_start_code(out);
                append(out, u);
                ++units;
            };
            write_unit(p.subspan(off + 2, first));
            off += 2 + first;
            for (;;) {
                // Units after the first have a 1-byte DOND ahead of the size when numbers are on.
                // In the example above the DOND is at 16, the size at 17 and the data at 19.
                const std::size_t head = donl_ ? 3 : 2;
                if (off + head > n) break;
                const std::size_t size = be16(p, off + head - 2);
                // A tail that does not hold a whole unit ends the loop without an error; the units
                // already written stay, and the count below decides.
                if (off + head + size > n) break;
                write_unit(p.subspan(off + head, size));
                off += head + size;
            }
            if (units < 2) return fail(PacketError::Kind::ErrShortPacket);
            return {};
        }
        if (type == 49) {
            // Three bytes are the headers alone, with no fragment content. The minimum of 6 passed
            // below is for a start fragment: 3 header bytes, 2 of DONL and 1 of content.
            if (n == 3) return fail(PacketError::Kind::ErrShortPacket);
            auto ended = gather_fragment(p, 6);
            if (!ended) return std::unexpected(ended.error());
            const std::uint8_t fu = p[2];
            if (*ended) {
                const std::uint8_t fu_type = fu & 0x3F;
                mark_keyframe<H265Info>(info, h265_key(fu_type));
                append_start_code(out);
                // The fragments leave out the unit's own header, so it is rebuilt: the type comes
                // from the FU header, the low bit of the first byte (top bit of the layer id) and
                // the whole second byte from the payload header. With type 19 and p[0] = 0x62 this
                // gives 0x26.
                out.push_back(static_cast<std::uint8_t>((fu_type << 1) | (p[0] & 0x01)));
                out.push_back(p[1]);
                append(out, *fu_);
            }
            return {};
        }
        if (type == 50) {
            if (n < 5) return fail(PacketError::Kind::ErrShortPacket);
            const std::size_t phs = (be16(p, 2) >> 3) & 0x1F;
            // `n` is at least 5 here, so the subtraction cannot wrap, and `rest` keeps at least
            // one byte.
            if (phs >= n - 4) return fail(PacketError::Kind::ErrShortPacket);
            const auto rest = p.subspan(4 + phs);
            mark_keyframe<H265Info>(info, rest.size() >= 2 && h265_key((rest[0] >> 1) & 0x3F));
            append_start_code(out);
            append(out, rest);
            return {};
        }
        mark_keyframe<H265Info>(info, h265_key(type));
        return write_single(p, out);
    }

    std::expected<void, PacketError> depacketize_h266(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out,
                                                      CodecInfo& info, halvern::base::Instant now) {
        const std::size_t n = p.size();
        if (n < 3) return fail(PacketError::Kind::ErrShortPacket);
        if ((p[0] & 0x80) != 0) return fail(PacketError::Kind::ErrH266CorruptedPacket);
        if ((p[0] & 0x40) != 0) {
            HLOG_LIMITED(z_bit_log_, now, ::halvern::log::Level::Warn, "pelago::packet::h266",
                         "H266-DEPKT NAL with reserved Z bit set (ignored)");
        }
        const std::uint8_t type = p[1] >> 3;
        if (type == 28) {
            if (donl_ && n < 5) return fail(PacketError::Kind::ErrShortPacket);
            const std::size_t before = out.size();
            // Takes back the units this packet has already added, so a malformed packet leaves
            // `out` as it was before the call.
            auto cut = [&](PacketError::Kind k) {
                out.resize(before);
                return fail(k);
            };
            std::size_t off = donl_ ? 4 : 2;
            std::size_t units = 0;
            while (off < n) {
                // As in RFC 9328, each unit after the first carries a
                // 1-byte DOND ahead of its size when decoding order
                // numbers are on (our packetizer writes it).
                if (donl_ && units > 0) ++off;
                // Stepping over the DOND can bring `off` up to `n`; comparing the remainder `n -
                // off` rather than adding to `off` keeps the arithmetic from wrapping.
                if (off > n || n - off < 2) return cut(PacketError::Kind::ErrShortPacket);
                const std::size_t size = be16(p, off);
                off += 2;
                // Two bytes are the smallest unit with a full header, and the type is read from
                // the second one just below.
                if (size < 2 || size > n - off) return cut(PacketError::Kind::ErrShortPacket);
                const auto u = p.subspan(off, size);
                const std::uint8_t ut = u[1] >> 3;
                // Aggregation packets and fragments may not be nested inside an aggregation
                // packet.
                if (ut == 28 || ut == 29) return cut(PacketError::Kind::ErrH266CorruptedPacket);
                mark_keyframe<H266Info>(info, h266_key(ut));
                append_start_code(out);
                append(out, u);
                ++units;
                off += size;
            }
            if (units < 2) return fail(PacketError::Kind::ErrShortPacket);
            return {};
        }
        if (type == 29) {
            auto ended = gather_fragment(p, 5);
            if (!ended) return std::unexpected(ended.error());
            const std::uint8_t fu = p[2];
            if (*ended) {
                const std::uint8_t fu_type = fu & 0x1F;
                mark_keyframe<H266Info>(info, h266_key(fu_type));
                append_start_code(out);
                out.push_back(p[0]);
                // As in H.265 the unit's header is rebuilt, but here the first byte is kept whole
                // and the type goes into the second above the 3-bit temporal id: type 7 with p[1]
                // = 0xE9 gives 0x39.
                out.push_back(static_cast<std::uint8_t>((fu_type << 3) | (p[1] & 0x07)));
                append(out, *fu_);
            }
            return {};
        }
        mark_keyframe<H266Info>(info, h266_key(type));
        return write_single(p, out);
    }

    bool h266_;
    bool donl_;
    // A peer may set the bit on every packet: one line, then one per interval.
    halvern::log::RateLimit z_bit_log_{std::chrono::seconds(10)};
    // The open unit's bytes without its header, which is rebuilt from the packet that ends it.
    // Empty until the first start fragment and again after an oversized unit.
    std::optional<std::vector<std::uint8_t>> fu_;
};

}  // namespace

// Both choices hold for the object's life. `donl` must match what the session signalled, since the
// payload bytes do not show whether the number fields are there.
std::unique_ptr<Depacketizer> make_hevc_depacketizer(bool h266, bool donl) {
    return std::make_unique<HevcDepacketizer>(h266, donl);
}

}  // namespace pelago
