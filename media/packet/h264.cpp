#include "media/packet/h264.hpp"

#include "media/common/bytes.hpp"

namespace pelago {

namespace {
constexpr std::uint8_t kFuA = 28;

// The low 16 bits of `n` (a NAL unit's size, checked against the MTU).
void put_size(Payload& p, std::size_t n) { be::Appender(p).u16(static_cast<std::uint16_t>(n)); }
}  // namespace

std::expected<std::vector<Payload>, PacketError> H264Packetizer::packetize(std::size_t mtu,
                                                                           std::span<const std::uint8_t> frame) {
    PayloadSpares none;
    return packetize_reusing(mtu, frame, none);
}

std::expected<std::vector<Payload>, PacketError> H264Packetizer::packetize_reusing(std::size_t mtu,
                                                                                   std::span<const std::uint8_t> frame,
                                                                                   PayloadSpares& spares) {
    std::vector<Payload> out;
    if (frame.empty() || mtu == 0) return out;
    // About one payload an MTU, plus the parameter sets: a keyframe's few
    // hundred payloads are not moved again and again as the list grows.
    out.reserve(frame.size() / (mtu > 2 ? mtu - 2 : 1) + 4);
    for (auto nalu : split_annex_b(frame)) packetize_nalu(nalu, mtu, out, spares);
    return out;
}

void H264Packetizer::packetize_nalu(std::span<const std::uint8_t> nalu, std::size_t mtu, std::vector<Payload>& out,
                                    PayloadSpares& spares) {
    if (nalu.empty()) return;
    std::uint8_t type = nalu[0] & 0x1F;
    // A set that comes with every keyframe keeps the room of the last.
    if (type == 7 || type == 8) {
        auto& set = type == 7 ? sps_ : pps_;
        set.bytes.assign(nalu.begin(), nalu.end());
        set.held = true;
        return;
    }
    if (type == 9 || type == 12) return;  // access unit delimiter, filler

    if (sps_.held && pps_.held) {
        const Payload& sps = sps_.bytes;
        const Payload& pps = pps_.bytes;
        std::size_t stap_size = 1 + 2 + sps.size() + 2 + pps.size();
        if (stap_size <= mtu) {
            Payload stap = take_spare(spares);
            stap.reserve(stap_size);
            stap.push_back(0x78);  // NRI 3, STAP-A
            put_size(stap, sps.size());
            stap.insert(stap.end(), sps.begin(), sps.end());
            put_size(stap, pps.size());
            stap.insert(stap.end(), pps.begin(), pps.end());
            out.push_back(std::move(stap));
        } else {
            // Too large to aggregate: each set goes alone, so that the
            // picture that follows can still be decoded.
            if (sps.size() <= mtu) out.push_back(sps);
            if (pps.size() <= mtu) out.push_back(pps);
        }
        sps_.held = false;
        pps_.held = false;
    }

    if (nalu.size() <= mtu) {
        out.push_back(take_spare(spares));
        out.back().assign(nalu.begin(), nalu.end());
        return;
    }
    if (mtu < 3) return;
    const std::uint8_t indicator = static_cast<std::uint8_t>((nalu[0] & 0x60) | kFuA);
    auto rest = nalu.subspan(1);
    const std::size_t piece = mtu - 2;
    for (std::size_t at = 0; at < rest.size(); at += piece) {
        std::size_t n = std::min(piece, rest.size() - at);
        Payload fu = take_spare(spares);
        fu.reserve(n + 2);
        fu.push_back(indicator);
        std::uint8_t header = type;
        if (at == 0) header |= 0x80;
        if (at + n == rest.size()) header |= 0x40;
        fu.push_back(header);
        fu.insert(fu.end(), rest.begin() + static_cast<std::ptrdiff_t>(at),
                  rest.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(std::move(fu));
    }
}

bool h264_payload_is_idr(std::span<const std::uint8_t> p) {
    constexpr std::uint8_t kIdr = 5;
    constexpr std::uint8_t kStapA = 24;
    constexpr std::uint8_t kFuA = 28;
    if (p.empty()) return false;
    const std::uint8_t type = p[0] & 0x1F;
    if (type == kFuA) return p.size() >= 2 && (p[1] & 0x1F) == kIdr;
    if (type != kStapA) return type == kIdr;
    for (std::size_t off = 1; off + 2 < p.size();) {
        const std::size_t size = (std::size_t{p[off]} << 8) | p[off + 1];
        if ((p[off + 2] & 0x1F) == kIdr) return true;
        off += 2 + size;
    }
    return false;
}

}  // namespace pelago
