// The RTP header reader on arbitrary datagrams, with every built-in
// extension kind mapped: a header it reads must lie within the datagram, and
// written out again it must read back with the same fixed fields.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/quiet_log.hpp"
#include "media/rtp/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    using namespace pelago;
    static const ExtensionMap map = [] {
        ExtensionMap m = ExtensionMap::standard();
        m.set(5, Extension(ExtensionKind::PlayoutDelay));
        m.set(6, Extension(ExtensionKind::VideoContentType));
        m.set(7, Extension(ExtensionKind::AbsoluteCaptureTime));
        m.set(8, Extension(ExtensionKind::VideoTimingExt));
        m.set(9, Extension(ExtensionKind::TransmissionTimeOffset));
        m.set(12, Extension(ExtensionKind::FrameMarking));
        m.set(14, Extension(ExtensionKind::ColorSpace));
        m.set(16, Extension(ExtensionKind::AbsoluteSendTime));
        return m;
    }();
    auto h = parse_rtp_header(std::span<const std::uint8_t>(data, size), map);
    if (!h) return 0;
    if (h->header_len > size) std::abort();
    (void)to_string(h->ext_vals);
    (void)unpadded_payload_len(*h, std::span<const std::uint8_t>(data, size).subspan(h->header_len));

    // Every value written back fits: 16 elements of at most 2 + 16 bytes.
    std::array<std::uint8_t, 12 + 4 * 15 + 4 + 16 * 18 + 3> out{};
    static const BeginningOfTime time_base = beginning_of_time(halvern::base::ManualClock{});
    std::size_t n = write_rtp_header(*h, out, map, time_base);
    auto back = parse_rtp_header(std::span<const std::uint8_t>(out.data(), n), map);
    if (!back || back->header_len != n || back->sequence_number != h->sequence_number ||
        back->timestamp != h->timestamp || back->ssrc != h->ssrc || back->marker != h->marker ||
        back->payload_type != h->payload_type || back->csrc != h->csrc)
        std::abort();
    return 0;
}
