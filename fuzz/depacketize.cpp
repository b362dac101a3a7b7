// Every depacketizer on arbitrary payloads: the first byte picks the codec
// and its settings, the rest is cut into payloads by a length byte each, and
// a marker bit in that byte closes the frame. Nothing may read past a
// payload (the sanitizers see to that), a frame's output is bounded by what
// came in, and the H.264 reassembly buffer stays under its cap. The same
// bytes also go through the RED split, whose blocks must lie in the payload.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/quiet_log.hpp"
#include "media/packet/depacketizer.hpp"
#include "media/rtp/header.hpp"

namespace {

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    using namespace pelago;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> in(data, size);

    RtpHeader header;
    if (auto red = red_depacketize(in.subspan(1), in[0] & 0x7F, header)) {
        if (header.payload_type != (in[0] & 0x7F) || !inside(red->primary, in) || red->redundant.size() > 32) {
            std::abort();
        }
        for (const RedBlock& b : red->redundant) {
            if (!inside(b.data, in) || b.payload_type > 127 || b.timestamp_offset >= (1u << 14)) std::abort();
        }
    }

    constexpr Codec kCodecs[] = {Codec::H264, Codec::H265, Codec::H266, Codec::Vp8,  Codec::Vp9,
                                 Codec::Av1,  Codec::Opus, Codec::Cn,   Codec::Null, Codec::TelephoneEvent};
    const Codec codec = kCodecs[(in[0] & 0x7F) % std::size(kCodecs)];
    DepacketizerSettings settings;
    if ((in[0] & 0x80) != 0) settings.sprop_max_don_diff = 1;
    settings.clock_rate = 1 + in[0];
    auto d = make_depacketizer(codec, settings);
    auto* h264 = dynamic_cast<H264Depacketizer*>(d.get());

    const halvern::base::Instant kT0{};
    std::vector<std::uint8_t> out;
    CodecInfo info;
    std::size_t taken = 0;    // payload bytes of the frame, and open fragments before it
    std::size_t payloads = 0;
    std::size_t at = 1;
    while (at < size) {
        const std::uint8_t len = in[at] & 0x7F;
        const bool marker = (in[at] & 0x80) != 0;
        ++at;
        const auto p = in.subspan(at, std::min<std::size_t>(len, size - at));
        at += p.size();
        (void)d->is_frame_start(p);
        const bool end = d->is_frame_end(marker, p);
        taken += p.size();
        ++payloads;
        auto r = d->depacketize(p, out, info, kT0);
        // Start codes and rebuilt headers aside, nothing is made up.
        if (out.size() > taken + 6 * (taken + payloads)) std::abort();
        if (h264 && h264->fragment() && h264->fragment()->size() > kMaxReassemblyBytes) std::abort();
        if (!r || end) {
            out.clear();
            info = CodecInfo{};
            payloads = 0;
            if (!h264 && codec != Codec::H265 && codec != Codec::H266 && codec != Codec::Av1) taken = 0;
        }
    }
    return 0;
}
