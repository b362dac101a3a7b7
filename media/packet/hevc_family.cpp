/*
 * Turns H.265 and H.266 frames into RTP payloads no larger than the MTU, which is itself capped.
 * Each frame is split at its start codes and its units pass one by one through packetize_nalu,
 * which holds parameter sets, drops delimiters and filler, and sends other units whole or in
 * fragments. Held sets are members and go out ahead of a later unit, possibly in the next frame.
 * With DONL on, a 16-bit decoding order number also runs on from frame to frame, so units must
 * come in decoding order and each stream needs its own packetizer.
 */
#include "media/packet/hevc_family.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "media/common/bytes.hpp"
#include "media/packet/payload_bytes.hpp"

namespace pelago {

namespace {

constexpr const char* kLog = "pelago::packet::h26x";
// Larger MTUs are cut down to this. It also keeps the sizes written into an aggregation packet
// well inside their 16-bit fields.
constexpr std::size_t kMaxPacketSize = 1200;

// The low 16 bits of `v` (a size checked against the MTU, or a wrapping DON).
void put16(Payload& p, std::size_t v) { be::Appender(p).u16(static_cast<std::uint16_t>(v)); }

// The usable MTU, or nothing when no payload can be made.
std::optional<std::size_t> usable_mtu(std::size_t mtu, const char* codec, bool h265) {
    if (mtu == 0) {
        if (h265) {
            HLOG_WARN(kLog, "MTU is 0, cannot packetize H.265 - this indicates a programming bug");
        } else {
            HLOG_WARN(kLog, "MTU is 0, cannot packetize H.266");
        }
        return std::nullopt;
    }
    if (mtu > kMaxPacketSize) {
        if (h265) {
            HLOG_WARN(kLog, halvern::log::format("MTU {} exceeds MAX_PACKET_SIZE {}, clamping to {}", mtu, kMaxPacketSize,
                                        kMaxPacketSize));
        } else {
            HLOG_WARN(kLog, halvern::log::format("MTU {} exceeds MAX_PACKET_SIZE {}, clamping", mtu, kMaxPacketSize));
        }
        mtu = kMaxPacketSize;
    }
    // Four bytes are the smallest useful fragment: a 2-byte payload header, the FU header and one
    // byte of content. Below that the whole frame gives no payloads, even units that would have
    // fitted. `h265` changes only the wording of the warnings, not the limits.
    if (mtu < 4) {
        if (h265) {
            HLOG_WARN(kLog, halvern::log::format("MTU {} too small for H.265 fragmentation (min {}) - cannot fragment", mtu, 4));
        } else {
            HLOG_WARN(kLog, halvern::log::format("MTU {} too small for H.266 fragmentation", mtu));
        }
        (void)codec;
        return std::nullopt;
    }
    return mtu;
}

// Fragments `nalu` behind a 2-byte payload header and a 1-byte FU header;
// with DONL the first fragment carries the DON after its FU header.
template <class PutDon>
void fragment(std::span<const std::uint8_t> nalu, std::size_t mtu, std::uint8_t h0, std::uint8_t h1,
              std::uint8_t fu_type, bool donl, bool mark_last, PutDon put_don, std::vector<Payload>& out) {
    // The unit's own 2-byte header is not sent; the receiver rebuilds it from `h0`, `h1` and the
    // type in the FU header. Callers come here only with units too large for one payload, so there
    // are at least two fragments and the start and end bits never meet in one.
    auto rest = nalu.subspan(2);
    std::size_t at = 0;
    bool first = true;
    while (at < rest.size()) {
        // Must stay above zero or the loop would not advance: callers guarantee an MTU of 4, or 6
        // with DONL. For a 3000-byte unit and an MTU of 1200 the 2998 bytes split into 1197, 1197
        // and 604; with DONL into 1195, 1197 and 606.
        std::size_t room = mtu - 3 - (first && donl ? 2 : 0);
        std::size_t n = std::min(room, rest.size() - at);
        Payload p;
        p.reserve(n + 5);
        p.push_back(h0);
        p.push_back(h1);
        std::uint8_t fu = fu_type;
        if (first) fu |= 0x80;
        bool last = at + n == rest.size();
        if (last) fu |= 0x40;
        // 0x20 marks the last fragment of a picture in H.266. In H.265 the same bit belongs to the
        // 6-bit type, so that caller passes false.
        if (last && mark_last) fu |= 0x20;
        p.push_back(fu);
        if (first && donl) put_don(p);
        append(p, rest.subspan(at, n));
        out.push_back(std::move(p));
        at += n;
        first = false;
    }
}

// The parameter sets as one aggregation packet under `header` when
// `aggregate`, else each set that fits the MTU on its own. With decoding
// order numbers every set takes the next one; gives the number after them.
std::uint16_t send_sets(const std::vector<const Payload*>& sets, const std::uint8_t (&header)[2], bool aggregate,
                        std::size_t size, std::size_t mtu, bool donl, std::uint16_t don, std::vector<Payload>& out) {
    if (aggregate) {
        Payload ap;
        ap.reserve(size);
        ap.push_back(header[0]);
        ap.push_back(header[1]);
        if (donl) put16(ap, don);
        for (std::size_t i = 0; i < sets.size(); ++i) {
            // The receiver adds DOND plus one to the previous number, so 0 means the very next.
            // The first set has its full number in the DONL instead.
            if (i > 0 && donl) ap.push_back(0);  // DOND: the next number
            put16(ap, sets[i]->size());
            append(ap, *sets[i]);
        }
        out.push_back(std::move(ap));
        // Wraps at 16 bits: three sets from 65534 take 65534, 65535 and 0, and the next number is
        // 1.
        return static_cast<std::uint16_t>(don + sets.size());
    }
    for (const Payload* set : sets) {
        // A set that does not fit is left out and uses up no number, so the numbers sent stay
        // consecutive. Parameter sets are never fragmented.
        if (set->size() + (donl ? 2 : 0) > mtu) continue;
        // Copying two bytes is sound because packetize_nalu refuses units shorter than that before
        // it stores a set.
        Payload p(set->begin(), set->begin() + 2);
        if (donl) put16(p, don++);
        p.insert(p.end(), set->begin() + 2, set->end());
        out.push_back(std::move(p));
    }
    return don;
}

}  // namespace

// ---- H.265

void H265Packetizer::put_don(Payload& p) {
    put16(p, don_);
    // Called once for each unit sent, not for each payload: in a fragmented unit only the first
    // fragment calls it.
    ++don_;
}

std::expected<std::vector<Payload>, PacketError> H265Packetizer::packetize(std::size_t mtu,
                                                                           std::span<const std::uint8_t> frame) {
    std::vector<Payload> out;
    auto usable = usable_mtu(mtu, "H.265", true);
    if (!usable || frame.empty()) return out;
    for (auto nalu : split_annex_b(frame)) packetize_nalu(nalu, *usable, out);
    return out;
}

void H265Packetizer::send_parameter_sets(std::span<const std::uint8_t> trigger, std::size_t mtu,
                                         std::vector<Payload>& out) {
    // The caller must hold both an SPS and a PPS, which are dereferenced unchecked; only the VPS
    // is optional. The order is fixed, whatever order the sets arrived in, because an SPS may
    // refer to the VPS and a PPS to the SPS.
    std::vector<const Payload*> sets;
    if (vps_) sets.push_back(&*vps_);
    sets.push_back(&*sps_);
    sets.push_back(&*pps_);
    std::size_t size = 2 + (donl_ ? 2 : 0);
    // Must match byte for byte what send_sets writes, as it decides whether the packet fits. Sets
    // of 24, 40 and 8 bytes give 2 + 26 + 42 + 10 = 80, or 84 with DONL: 2 for the first number
    // and 1 for each of two DONDs.
    for (std::size_t i = 0; i < sets.size(); ++i) size += (i > 0 && donl_ ? 1 : 0) + 2 + sets[i]->size();
    // Type 48 with the F bit, layer id and temporal id of the unit that follows: a first byte of
    // 0x26 becomes 0x60.
    const std::uint8_t header[2] = {static_cast<std::uint8_t>((trigger[0] & 0x81) | (48 << 1)), trigger[1]};
    don_ = send_sets(sets, header, size <= mtu, size, mtu, donl_, don_, out);
    // Only now, since `sets` points into these members. Clearing them keeps the same sets from
    // going out again before the next picture.
    vps_.reset();
    sps_.reset();
    pps_.reset();
}

void H265Packetizer::packetize_nalu(std::span<const std::uint8_t> nalu, std::size_t mtu, std::vector<Payload>& out) {
    if (nalu.size() < 2) return;
    std::uint8_t type = (nalu[0] >> 1) & 0x3F;
    switch (type) {
    // A newer set of the same kind replaces one still waiting.
    case 32: vps_.emplace(nalu.begin(), nalu.end()); return;
    case 33: sps_.emplace(nalu.begin(), nalu.end()); return;
    case 34: pps_.emplace(nalu.begin(), nalu.end()); return;
    case 35:
    case 38: return;  // access unit delimiter, filler
    default: break;
    }
    // Nothing is sent until an SPS and a PPS are both held; until then a lone set stays and other
    // units go out without it.
    if (sps_ && pps_) send_parameter_sets(nalu, mtu, out);
    std::size_t single = nalu.size() + (donl_ ? 2 : 0);
    if (single <= mtu) {
        Payload p(nalu.begin(), nalu.begin() + 2);
        if (donl_) put_don(p);
        p.insert(p.end(), nalu.begin() + 2, nalu.end());
        out.push_back(std::move(p));
        return;
    }
    // The first fragment needs 5 bytes of headers and number plus one of content. With less, its
    // room would be zero or wrap around, so the unit is dropped.
    if (donl_ && mtu < 6) return;
    // 0x62 is type 49 shifted into place; the F bit and the top bit of the layer id are kept from
    // the unit.
    auto h0 = static_cast<std::uint8_t>((nalu[0] & 0x81) | 0x62);
    fragment(nalu, mtu, h0, nalu[1], type, donl_, false, [this](Payload& p) { put_don(p); }, out);
}

// ---- H.266

void H266Packetizer::put_don(Payload& p) {
    put16(p, don_);
    ++don_;
}

std::expected<std::vector<Payload>, PacketError> H266Packetizer::packetize(std::size_t mtu,
                                                                           std::span<const std::uint8_t> frame) {
    std::vector<Payload> out;
    auto usable = usable_mtu(mtu, "H.266", false);
    if (!usable || frame.empty()) return out;
    auto units = split_annex_b(frame);
    for (std::size_t i = 0; i < units.size(); ++i) packetize_nalu(units[i], *usable, i + 1 == units.size(), out);
    return out;
}

void H266Packetizer::send_parameter_sets(std::size_t mtu, std::vector<Payload>& out) {
    std::vector<const Payload*> sets;
    if (vps_) sets.push_back(&*vps_);
    if (sps_) sets.push_back(&*sps_);
    if (pps_) sets.push_back(&*pps_);
    std::size_t size = 2 + (donl_ ? 2 : 0);
    bool each_fits = true;
    // Layer and temporal id start at their largest values so that the minimum over the sets wins,
    // while `f` becomes set if it is set in one of them.
    std::uint8_t layer = 0x3F, tid = 7, f = 0;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const Payload& s = *sets[i];
        each_fits = each_fits && s.size() <= 65535;
        size += (i > 0 && donl_ ? 1 : 0) + 2 + s.size();
        layer = std::min<std::uint8_t>(layer, s[0] & 0x3F);
        tid = std::min<std::uint8_t>(tid, s[1] & 0x07);
        f |= s[0] & 0x80;
    }
    // The field holds the temporal id plus one, so zero is not a valid value.
    tid = std::max<std::uint8_t>(tid, 1);
    // H.266 has the layer id in the first byte and the type above the temporal id in the second.
    // Sets of layer 0 with the field at 1 give 0x00 0xE1.
    const std::uint8_t header[2] = {static_cast<std::uint8_t>(f | layer), static_cast<std::uint8_t>((28 << 3) | tid)};
    don_ = send_sets(sets, header, each_fits && size <= mtu, size, mtu, donl_, don_, out);
    vps_.reset();
    sps_.reset();
    pps_.reset();
}

void H266Packetizer::packetize_nalu(std::span<const std::uint8_t> nalu, std::size_t mtu, bool last_of_frame,
                                    std::vector<Payload>& out) {
    if (nalu.size() < 2) return;
    std::uint8_t type = nalu[1] >> 3;
    switch (type) {
    case 14: vps_.emplace(nalu.begin(), nalu.end()); return;
    case 15: sps_.emplace(nalu.begin(), nalu.end()); return;
    case 16: pps_.emplace(nalu.begin(), nalu.end()); return;
    case 20:
    case 25: return;  // access unit delimiter, filler
    // RTP uses these two types for aggregation packets and fragments, so a receiver would misread
    // such a unit if it were sent as it is.
    case 28:
    case 29:
        HLOG_WARN(kLog, halvern::log::format("H266-PKT skipping reserved NAL type {} in input bitstream", type));
        return;
    default: break;
    }
    if (vps_ || sps_ || pps_) send_parameter_sets(mtu, out);
    std::size_t single = nalu.size() + (donl_ ? 2 : 0);
    if (single <= mtu) {
        Payload p(nalu.begin(), nalu.begin() + 2);
        if (donl_) put_don(p);
        p.insert(p.end(), nalu.begin() + 2, nalu.end());
        out.push_back(std::move(p));
        return;
    }
    if (donl_ && mtu < 6) return;
    // Only the type is replaced, by 29: a second byte of 0x39 (type 7) becomes 0xE9, and the 7
    // travels in the FU header. The first byte goes out unchanged.
    auto h1 = static_cast<std::uint8_t>((29 << 3) | (nalu[1] & 0x07));
    fragment(nalu, mtu, nalu[0], h1, type, donl_, last_of_frame, [this](Payload& p) { put_don(p); }, out);
}

}  // namespace pelago
