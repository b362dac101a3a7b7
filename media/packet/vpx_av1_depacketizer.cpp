// VP8 (RFC 7741), VP9 (RFC 9628) and AV1 depacketizers: a payload
// descriptor or aggregation header is read and kept, the rest of the payload
// becomes the frame's bitstream (for AV1, OBUs that each carry a size).

#include "media/common/ids.hpp"
#include "media/packet/depack_util.hpp"
#include "media/packet/depacketizer.hpp"

namespace pelago {

namespace {

// A byte reader over one payload: every read checks the end first.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
    [[nodiscard]] bool byte(std::uint8_t& v) {
        if (at_ >= p_.size()) return false;
        v = p_[at_++];
        return true;
    }
    [[nodiscard]] bool be16(std::uint16_t& v) {
        // at_ never passes the end, so this subtraction cannot wrap.
        if (p_.size() - at_ < 2) return false;
        v = static_cast<std::uint16_t>((p_[at_] << 8) | p_[at_ + 1]);
        at_ += 2;
        return true;
    }
    // LEB128, low group first, of at most 10 bytes.
    [[nodiscard]] bool leb128(std::uint64_t& v) {
        v = 0;
        for (unsigned i = 0; i < 10; ++i) {
            std::uint8_t b = 0;
            if (!byte(b)) return false;
            if (7 * i < 64) v |= std::uint64_t{b & 0x7Fu} << (7 * i);
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }
    // A VP8 or VP9 picture id: 7 bits, or 15 when the first byte's top bit
    // (M) is set.
    [[nodiscard]] bool picture_id(std::uint16_t& v, bool& wide) {
        std::uint8_t m = 0, low = 0;
        if (!byte(m)) return false;
        wide = (m & 0x80) != 0;
        if (!wide) {
            v = m;
            return true;
        }
        if (!byte(low)) return false;
        v = static_cast<std::uint16_t>(((m & 0x7F) << 8) | low);
        return true;
    }
    [[nodiscard]] std::size_t pos() const { return at_; }
    [[nodiscard]] std::size_t left() const { return p_.size() - at_; }
    [[nodiscard]] std::span<const std::uint8_t> take(std::size_t n) {
        // Does no check of its own: n must not exceed left(), which callers establish before the
        // call.
        auto s = p_.subspan(at_, n);
        at_ += n;
        return s;
    }
    [[nodiscard]] std::span<const std::uint8_t> rest() const { return p_.subspan(at_); }

private:
    std::span<const std::uint8_t> p_;
    std::size_t at_ = 0;
};

// Reads the VP8 payload descriptor and appends what follows it to the frame. The picture id and
// TL0 counters are extended across payloads from their previous values, so one instance must see
// one stream's payloads in order.
class Vp8Depacketizer final : public Depacketizer {
public:
    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out,
                                                 CodecInfo& info, halvern::base::Instant) override {
        constexpr auto kShort = PacketError::Kind::ErrShortPacket;
        Reader r(p);
        std::uint8_t b0 = 0;
        if (!r.byte(b0)) return fail(kShort);
        const bool s = (b0 & 0x10) != 0;
        const std::uint8_t partition = b0 & 0x07;
        // Filled when this payload carries the fields, so the info reports them as absent
        // otherwise, even though the members still remember earlier values for extension.
        std::optional<std::uint64_t> pid, tl0;
        if ((b0 & 0x80) != 0) {
            std::uint8_t x = 0;
            if (!r.byte(x)) return fail(kShort);
            const bool i = (x & 0x80) != 0, l = (x & 0x40) != 0, t = (x & 0x20) != 0, k = (x & 0x10) != 0;
            // A TL0 index has no meaning without the temporal layer id, so L without T is refused.
            if (l && !t) return fail(PacketError::Kind::ErrVP8CorruptedPacket);
            if (i) {
                std::uint16_t id = 0;
                bool wide = false;
                if (!r.picture_id(id, wide)) return fail(kShort);
                picture_id_ = wide ? extend_seq_no(picture_id_, id) : extend_counter<7>(picture_id_, id);
                pid = picture_id_;
            }
            if (l) {
                std::uint8_t v = 0;
                if (!r.byte(v)) return fail(kShort);
                tl0_ = extend_counter<8>(tl0_, v);
                tl0 = tl0_;
            }
            if (t || k) {
                // The temporal id and the key index share this byte. It must be consumed even when
                // K alone is set, or it would be taken for frame data.
                std::uint8_t v = 0;
                if (!r.byte(v)) return fail(kShort);
                if (t) {
                    tid_ = v >> 6;
                    layer_sync_ = (v & 0x20) != 0;
                }
            }
        }
        // A descriptor with nothing behind it is an error; this also guarantees that data[0]
        // exists below.
        if (r.left() == 0) return fail(kShort);
        const auto data = r.rest();
        bool keyframe = false;
        // The key frame bit is present in the first payload of partition 0 alone, where a clear
        // low bit means key frame. Later payloads carry the answer over through info, so the
        // caller must pass the same info for the whole frame.
        if (const auto* old = std::get_if<Vp8Info>(&info)) keyframe = old->is_keyframe;
        if (s && partition == 0) keyframe = (data[0] & 0x01) == 0;
        append(out, data);
        info = Vp8Info{pid, tl0, (b0 & 0x20) != 0, layer_sync_, keyframe, tid_};
        return {};
    }
    bool is_frame_start(std::span<const std::uint8_t> p) const override { return !p.empty() && (p[0] & 0x10) != 0; }
    bool is_frame_end(bool marker, std::span<const std::uint8_t>) const override { return marker; }

private:
    std::optional<std::uint64_t> picture_id_;
    std::optional<std::uint64_t> tl0_;
    std::uint8_t tid_ = 0;
    bool layer_sync_ = false;
};

// Reads the VP9 payload descriptor, including the optional scalability structure, and appends the
// rest to the frame. Picture id, layer ids and sizes stay in members, so a payload that omits them
// reports the last ones seen. Every failure returns before the append, leaving out untouched.
class Vp9Depacketizer final : public Depacketizer {
public:
    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out,
                                                 CodecInfo& info, halvern::base::Instant) override {
        constexpr auto kShort = PacketError::Kind::ErrShortPacket;
        Reader r(p);
        std::uint8_t b0 = 0;
        if (!r.byte(b0)) return fail(kShort);
        const bool i = (b0 & 0x80) != 0, pflag = (b0 & 0x40) != 0, l = (b0 & 0x20) != 0, f = (b0 & 0x10) != 0,
                   b = (b0 & 0x08) != 0, v = (b0 & 0x02) != 0;
        if (i) {
            bool wide = false;
            if (!r.picture_id(picture_id_, wide)) return fail(kShort);
        }
        if (l) {
            std::uint8_t layer = 0;
            if (!r.byte(layer)) return fail(kShort);
            tid_ = layer >> 5;
            sid_ = (layer >> 1) & 0x07;
            // sid_ indexes per-layer storage, and the width and height arrays have three entries,
            // so it must be 0 to 2.
            if (sid_ > 2) return fail(PacketError::Kind::ErrTooManySpatialLayers);
            // TL0PICIDX is present in non-flexible mode only; in flexible mode the reference
            // differences below take its role.
            if (!f) {
                std::uint8_t t = 0;
                if (!r.byte(t)) return fail(kShort);
                tl0_ = t;
            }
        }
        if (pflag && f) {
            for (int n = 0;; ++n) {
                std::uint8_t d = 0;
                if (!r.byte(d)) return fail(kShort);
                if ((d & 0x01) == 0) break;
                // Each difference byte uses its low bit to announce another, and at most three are
                // allowed. The bytes 0x03 0x05 0x02 pass, while a third byte with the low bit set
                // fails.
                if (n == 2) return fail(PacketError::Kind::ErrTooManyPDiff);
            }
        }
        if (v) {
            if (auto ss = read_scalability(r); !ss) return ss;
        }
        if (!std::holds_alternative<Vp9Info>(info)) info = Vp9Info{};
        auto& vi = std::get<Vp9Info>(info);
        const auto data = r.rest();
        if (l) {
            auto& end = vi.layer_end[sid_];
            // A layer's bytes must be contiguous in out. If layer 0 ended at 1500 and layer 1 then
            // grew out to 1800, another layer 0 payload is refused, since one end offset could no
            // longer describe the layer.
            if (end && *end != out.size()) return fail(PacketError::Kind::ErrVP9CorruptedPacket);
            end = out.size() + data.size();
            vi.tid = tid_;
            if (!f) vi.tl0_pic_idx = tl0_;
        }
        vi.picture_id = picture_id_;
        vi.width = width_;
        vi.height = height_;
        // Once set, the flag holds for the rest of the frame. It is decided at the beginning of a
        // layer frame that is not inter-predicted, and with layers present by spatial layer 0
        // alone.
        vi.is_keyframe = vi.is_keyframe || (!pflag && b && (!l || sid_ == 0));
        append(out, data);
        return {};
    }
    bool is_frame_start(std::span<const std::uint8_t> p) const override { return !p.empty() && (p[0] & 0x08) != 0; }
    bool is_frame_end(bool marker, std::span<const std::uint8_t>) const override { return marker; }

private:
    std::expected<void, PacketError> read_scalability(Reader& r) {
        constexpr auto kShort = PacketError::Kind::ErrShortPacket;
        std::uint8_t head = 0;
        if (!r.byte(head)) return fail(kShort);
        const unsigned ns = head >> 5;
        // The field holds the layer count minus one, so 2 is the largest value the three-entry
        // arrays can take. A head of 0x50 means three layers with sizes, 12 bytes of width and
        // height pairs.
        if (ns >= 3) return fail(PacketError::Kind::ErrVP9CorruptedPacket);
        if ((head & 0x10) != 0) {
            for (unsigned s = 0; s <= ns; ++s) {
                std::uint16_t w = 0, h = 0;
                if (!r.be16(w) || !r.be16(h)) return fail(kShort);
                width_[s] = w;
                height_[s] = h;
            }
        }
        if ((head & 0x08) != 0) {
            std::uint8_t groups = 0;
            if (!r.byte(groups)) return fail(kShort);
            // The picture group is not stored, but it has to be walked to its end because the
            // bitstream begins right after it. Each entry is one byte plus 0 to 3 reference bytes.
            for (unsigned g = 0; g < groups; ++g) {
                std::uint8_t pic = 0;
                if (!r.byte(pic)) return fail(kShort);
                const unsigned refs = (pic >> 2) & 0x03;
                if (r.left() < refs) return fail(kShort);
                (void)r.take(refs);
            }
        }
        return {};
    }

    std::uint16_t picture_id_ = 0;
    std::uint8_t tid_ = 0;
    std::uint8_t sid_ = 0;
    std::uint8_t tl0_ = 0;
    std::array<std::optional<std::uint16_t>, 3> width_{};
    std::array<std::optional<std::uint16_t>, 3> height_{};
};

// Rebuilds OBUs from AV1 payloads. Elements collect in element_, possibly over several payloads,
// and write_obus puts each completed one into out with a size field. Payloads must arrive in
// order, since a continuation is simply appended to what is held.
class Av1Depacketizer final : public Depacketizer {
public:
    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out,
                                                 CodecInfo& info, halvern::base::Instant) override {
        constexpr auto kCorrupt = PacketError::Kind::ErrAv1CorruptedPacket;
        if (p.empty()) return fail(PacketError::Kind::ErrShortPacket);
        const bool z = (p[0] & 0x80) != 0, y = (p[0] & 0x40) != 0, n = (p[0] & 0x08) != 0;
        const unsigned w = (p[0] >> 4) & 0x03;
        // A payload that does not continue an element, or that starts a new sequence, makes any
        // held fragment useless, so it is dropped before new bytes are added.
        if (!z || n) element_.clear();
        mark_keyframe<Av1Info>(info, n);
        Reader r(p.subspan(1));
        for (unsigned index = 1; r.left() > 0; ++index) {
            std::span<const std::uint8_t> element;
            bool last = false;
            // With a count of w, the last element has no length and takes the rest. For an
            // aggregation header of 0x20 the first element has a length prefix and the second has
            // none.
            if (w != 0 && index == w) {
                element = r.rest();
                (void)r.take(r.left());
                last = true;
            } else {
                std::uint64_t len = 0;
                if (!r.leb128(len) || len == 0 || len > r.left()) return fail(kCorrupt);
                // With a count of 0 every element has a length, so the last is recognised by
                // ending exactly at the end of the payload.
                last = w == 0 && len == r.left();
                element = r.take(static_cast<std::size_t>(len));
            }
            // A continuation whose beginning never arrived cannot be used.
            if (!(index == 1 && z && element_.empty())) {
                // Caps what a chain of continuations can gather in memory; going over discards the
                // fragment as well as failing.
                if (element_.size() + element.size() > kMaxReassemblyBytes) {
                    element_.clear();
                    return fail(kCorrupt);
                }
                append(element_, element);
            }
            // The element goes on in the next payload, so element_ is kept instead of being
            // written and cleared.
            if (last && y) return {};
            if (auto written = write_obus(out); !written) return written;
            element_.clear();
        }
        return {};
    }
    bool is_frame_start(std::span<const std::uint8_t> p) const override { return !p.empty() && (p[0] & 0x80) == 0; }
    bool is_frame_end(bool marker, std::span<const std::uint8_t>) const override { return marker; }

private:
    // The gathered element as OBUs, each written with a size field; those
    // the decoder needs no copy of are dropped.
    std::expected<void, PacketError> write_obus(std::vector<std::uint8_t>& out) const {
        constexpr auto kCorrupt = PacketError::Kind::ErrAv1CorruptedPacket;
        Reader r(element_);
        while (r.left() > 0) {
            std::uint8_t header = 0;
            (void)r.byte(header);
            std::uint8_t ext = 0;
            const bool has_ext = (header & 0x04) != 0;
            if (has_ext && !r.byte(ext)) return fail(kCorrupt);
            const std::size_t size_at = r.pos();
            // Default for an OBU without a size field, which fills the rest of the element; leb128
            // overwrites it when the field is present.
            std::uint64_t size = r.left();
            const bool has_size = (header & 0x02) != 0;
            if (has_size && (!r.leb128(size) || size > r.left())) return fail(kCorrupt);
            // The size bytes as received, copied verbatim on output so that a padded LEB128
            // encoding keeps its length. The span is empty when there was no field.
            const auto size_field = std::span<const std::uint8_t>(element_).subspan(size_at, r.pos() - size_at);
            const auto body = r.take(static_cast<std::size_t>(size));
            const unsigned type = (header >> 3) & 0x0F;
            // Keeps types 1 and 3 to 7. The check comes after take, so a dropped OBU has already
            // been stepped over.
            if (type < 1 || type > 7 || type == 2) continue;
            // Sets the has-size bit, reversing what read_obus does when sending: 0x08 with 11
            // bytes becomes 0x0A 0x0B and those bytes.
            out.push_back(header | 0x02);
            if (has_ext) out.push_back(ext);
            if (has_size) append(out, size_field);
            else put_leb128(out, body.size());
            append(out, body);
        }
        return {};
    }

    // The element gathered so far; it is non-empty between payloads while a continuation is
    // awaited.
    std::vector<std::uint8_t> element_;
};

}  // namespace

// The classes are local to this file, so other code gets them through these factories. Each
// instance carries stream state and should not be shared between streams.
std::unique_ptr<Depacketizer> make_vp8_depacketizer() {
    return std::make_unique<Vp8Depacketizer>();
}
std::unique_ptr<Depacketizer> make_vp9_depacketizer() {
    return std::make_unique<Vp9Depacketizer>();
}
std::unique_ptr<Depacketizer> make_av1_depacketizer() {
    return std::make_unique<Av1Depacketizer>();
}

}  // namespace pelago
