/*
 * Turns RTP payloads back into frame bytes, one packet at a time, appending to the caller's buffer
 * and recording codec details beside it. `make_depacketizer` picks the implementation for a codec.
 * The copying and telephone-event ones keep nothing between packets, while H.264 holds a partly
 * received unit; it sees no sequence numbers, so packets must reach it in order. RED is handled
 * apart, by a free function that splits a payload into its redundant blocks and the primary one.
 */
#include "media/packet/depacketizer.hpp"

#include "media/packet/depack_util.hpp"
#include "media/rtp/assert.hpp"
#include "media/rtp/header.hpp"

namespace pelago {

// `make_depacketizer` calls these; their parameter lists must match the definitions or the link
// fails.
std::unique_ptr<Depacketizer> make_hevc_depacketizer(bool h266, bool donl);
std::unique_ptr<Depacketizer> make_vp8_depacketizer();
std::unique_ptr<Depacketizer> make_vp9_depacketizer();
std::unique_ptr<Depacketizer> make_av1_depacketizer();

void append_start_code(std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {0, 0, 0, 1});
}

namespace {

// G.7xx, Opus and null: the payload is the frame's bytes, an empty one too;
// comfort noise must carry at least its level byte.
class CopyDepacketizer final : public Depacketizer {
public:
    explicit CopyDepacketizer(bool refuse_empty) : refuse_empty_(refuse_empty) {}
    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out,
                                                 CodecInfo&, halvern::base::Instant) override {
        if (refuse_empty_ && payload.empty()) return std::unexpected(PacketError(PacketError::Kind::ErrShortPacket));
        append(out, payload);
        return {};
    }
    // A packet is a complete frame here, so both the start and the end test hold without looking
    // at the marker.
    bool is_frame_start(std::span<const std::uint8_t>) const override { return true; }
    bool is_frame_end(bool, std::span<const std::uint8_t>) const override { return true; }

private:
    bool refuse_empty_;
};

// RFC 4733 events: the first 4-byte report of a packet makes the frame.
class TelephoneEventDepacketizer final : public Depacketizer {
public:
    explicit TelephoneEventDepacketizer(std::uint32_t clock_rate) : clock_(clock_rate) {
        // The clock rate is a divisor in `depacketize`.
        PELAGO_ASSERT(clock_ != 0, "telephone-event clock rate of 0");
    }
    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out,
                                                 CodecInfo& info, halvern::base::Instant) override {
        if (p.empty() || p.size() % 4 != 0) {
            return std::unexpected(
                PacketError::invalid_telephone_event("payload must contain one or more complete 4-byte reports"));
        }
        // The duration is a big-endian count of clock ticks: bytes 0x03 0x20 are 800 ticks, 100 ms
        // at 8,000 Hz. Adding half the clock rounds to the nearest nanosecond, and 65,535 ticks
        // times a billion still fits 64 bits.
        const std::uint64_t ticks = (std::uint64_t{p[2]} << 8) | p[3];
        const std::uint64_t nanos = (ticks * 1'000'000'000ULL + clock_ / 2) / clock_;
        TelephoneInfo t;
        t.event = p[0];
        t.end = (p[1] & 0x80) != 0;
        t.volume = p[1] & 0x3F;
        t.duration_secs = nanos / 1'000'000'000ULL;
        t.duration_nanos = static_cast<std::uint32_t>(nanos % 1'000'000'000ULL);
        append(out, p.first(4));
        info = t;
        return {};
    }
    bool is_frame_start(std::span<const std::uint8_t>) const override { return true; }
    bool is_frame_end(bool, std::span<const std::uint8_t>) const override { return true; }

private:
    std::uint64_t clock_;
};

}  // namespace

// RFC 6184: single NAL unit packets, STAP-A and FU-A.
std::expected<void, PacketError> H264Depacketizer::depacketize(std::span<const std::uint8_t> p,
                                                               std::vector<std::uint8_t>& out, CodecInfo& info,
                                                               halvern::base::Instant) {
    const std::size_t n = p.size();
    if (n == 0) return std::unexpected(PacketError(PacketError::Kind::ErrShortPacket));
    const std::uint8_t t = p[0] & 0x1F;
    // Types 1 to 23 are whole units, copied with their header byte; type 5 is an IDR slice and
    // makes the frame a keyframe.
    if (t >= 1 && t <= 23) {
        mark_keyframe<H264Info>(info, t == 5);
        append_start_code(out);
        append(out, p);
        return {};
    }
    if (t == 24) {
        // Skips the STAP-A header byte; after it come pairs of a 16-bit size and a unit. In an
        // 8-byte payload with sizes 2 and 1, `off` goes from 1 to 5 to 8 and the loop ends.
        std::size_t off = 1;
        if (n < 3) return {};
        while (off + 2 <= n) {
            const std::size_t s = (std::size_t{p[off]} << 8) | p[off + 1];
            // The size comes from the packet, so it is checked before the copy. Units ahead of a
            // bad size have already been appended to `out`.
            if (off + 2 + s > n) return std::unexpected(PacketError::stap_a_size_larger_than_buffer(s, n - off - 2));
            if (off + 2 < n) {
                mark_keyframe<H264Info>(info, (p[off + 2] & 0x1F) == 5);
                append_start_code(out);
                append(out, p.subspan(off + 2, s));
            }
            off += 2 + s;
        }
        return {};
    }
    if (t == 28) {
        if (n == 1) return std::unexpected(PacketError(PacketError::Kind::ErrShortPacket));
        const std::uint8_t fu = p[1];
        // A start fragment begins a new unit and drops an unfinished one; a
        // continuation of a unit that never began has nothing to join.
        if ((fu & 0x80) != 0) {
            fua_.emplace();
        } else if (!fua_) {
            return {};
        }
        // At least two bytes are present by now, so this is valid, though it may be empty.
        const auto data = p.subspan(2);
        // Bounds the memory a unit without an end fragment can take. Dropping it also makes its
        // later fragments be ignored until a new start arrives.
        if (fua_->size() + data.size() > kMaxReassemblyBytes) {
            fua_.reset();
            return std::unexpected(PacketError(PacketError::Kind::ErrPayloadTooLarge));
        }
        append(*fua_, data);
        // Nothing reaches `out`, and no keyframe is marked, until the end fragment completes the
        // unit.
        if ((fu & 0x40) != 0) {
            mark_keyframe<H264Info>(info, (fu & 0x1F) == 5);
            std::vector<std::uint8_t> unit = std::move(*fua_);
            fua_.reset();
            append_start_code(out);
            // Rebuilds the unit's header byte, which fragments do not carry: the importance bits
            // come from the indicator and the type from the fragment header. Indicator 0x7C with
            // fragment header 0x45 gives 0x60 | 0x05 = 0x65, an IDR slice.
            out.push_back(static_cast<std::uint8_t>((p[0] & 0x60) | (fu & 0x1F)));
            append(out, unit);
        }
        return {};
    }
    return std::unexpected(PacketError::nalu_type_is_not_handled(t));
}

// Of a fragmented unit, just the fragment with the start bit qualifies. Any other packet of two or
// more bytes does, even one in the middle of a picture, so a true result does not prove a new
// frame.
bool H264Depacketizer::is_frame_start(std::span<const std::uint8_t> p) const {
    if (p.size() < 2) return false;
    const std::uint8_t t = p[0] & 0x1F;
    if (t == 28 || t == 29) return (p[1] & 0x80) != 0;
    return true;
}

bool H264Depacketizer::is_frame_end(bool marker, std::span<const std::uint8_t>) const {
    return marker;
}

std::unique_ptr<Depacketizer> make_depacketizer(Codec codec, const DepacketizerSettings& s) {
    // An absent value counts as 0; the flag matters to H.265 and H.266 alone.
    const bool donl = s.sprop_max_don_diff.value_or(0) != 0;
    switch (codec) {
    case Codec::Pcmu:
    case Codec::Pcma:
    case Codec::G722:
    case Codec::Opus:
    case Codec::Null: return std::make_unique<CopyDepacketizer>(false);
    case Codec::Cn: return std::make_unique<CopyDepacketizer>(true);
    case Codec::TelephoneEvent: return std::make_unique<TelephoneEventDepacketizer>(s.clock_rate);
    case Codec::H264: return std::make_unique<H264Depacketizer>();
    case Codec::H265: return make_hevc_depacketizer(false, donl);
    case Codec::H266: return make_hevc_depacketizer(true, donl);
    case Codec::Vp8: return make_vp8_depacketizer();
    case Codec::Vp9: return make_vp9_depacketizer();
    case Codec::Av1: return make_av1_depacketizer();
    case Codec::Rtx: halvern::base::fatal("pelago", "Cant instantiate depacketizer for RTX codec");
    case Codec::Red: halvern::base::fatal("pelago", "Cant instantiate depacketizer for RED codec");
    // Leaves the switch for the fatal call below. With no default case, a compiler can warn when a
    // new codec lacks one here.
    case Codec::Unknown: break;
    }
    halvern::base::fatal("pelago", "Cant instantiate depacketizer for unknown codec");
}

// Reads all block headers first, since the data blocks follow in the same order after the last
// header. Gives nullopt on a truncated payload, too many headers or a primary type other than
// `primary_pt`.
std::optional<RedPayload> red_depacketize(std::span<const std::uint8_t> p, Pt primary_pt, RtpHeader& header) {
    constexpr std::size_t kMaxRedundantHeaders = 32;
    struct Head {
        Pt pt;
        std::uint16_t ts_offset;
        std::size_t len;
    };
    std::vector<Head> heads;
    std::size_t off = 0;
    for (;;) {
        if (off >= p.size()) return std::nullopt;
        // A clear top bit marks the final, one-byte header, that of the primary block.
        if ((p[off] & 0x80) == 0) break;
        if (heads.size() == kMaxRedundantHeaders || off + 4 > p.size()) return std::nullopt;
        // The four bytes pack a 7-bit type, a 14-bit timestamp offset and a 10-bit length. Bytes
        // 0x0F 0x01 0x2C after the type give an offset of 15 * 64 = 960 and a length of 256 + 44 =
        // 300.
        heads.push_back(Head{
            static_cast<Pt>(p[off] & 0x7F),
            static_cast<std::uint16_t>((std::uint16_t{p[off + 1]} << 6) | (p[off + 2] >> 2)),
            (std::size_t{p[off + 2] & 0x03u} << 8) | p[off + 3],
        });
        off += 4;
    }
    if ((p[off] & 0x7F) != primary_pt) return std::nullopt;
    ++off;
    RedPayload result;
    for (const Head& h : heads) {
        // `off` never passes the end of the payload, so the subtraction cannot wrap.
        if (h.len > p.size() - off) return std::nullopt;
        result.redundant.push_back(RedBlock{h.pt, h.ts_offset, p.subspan(off, h.len)});
        off += h.len;
    }
    // The primary block has no length field: it is whatever remains, possibly nothing.
    result.primary = p.subspan(off);
    // Set after the last check, so a refused payload leaves the header as it was.
    header.payload_type = primary_pt;
    return result;
}

}  // namespace pelago
