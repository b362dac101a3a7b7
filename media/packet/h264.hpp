#pragma once
// H.264 (RFC 6184, packetization mode 1): single NAL unit packets, a STAP-A
// of SPS and PPS ahead of the next picture, FU-A fragments for larger units.

#include <optional>

#include "media/packet/packetizer.hpp"

namespace pelago {

class H264Packetizer final : public Packetizer {
public:
    [[nodiscard]] std::expected<std::vector<Payload>, PacketError> packetize(
        std::size_t mtu, std::span<const std::uint8_t> frame) override;
    [[nodiscard]] std::expected<std::vector<Payload>, PacketError> packetize_reusing(
        std::size_t mtu, std::span<const std::uint8_t> frame, PayloadSpares& spares) override;
    [[nodiscard]] bool is_audio() const override { return false; }
    [[nodiscard]] MarkerRule marker_rule() const override { return MarkerRule::LastPayload; }

    // One NAL unit: parameter sets are kept until the next other unit, which
    // they then precede. New payloads are built in `spares` first.
    void packetize_nalu(std::span<const std::uint8_t> nalu, std::size_t mtu, std::vector<Payload>& out,
                        PayloadSpares& spares);

private:
    // A parameter set waiting for the next other unit. It keeps its room
    // once sent: one comes with every keyframe.
    struct HeldSet {
        Payload bytes;
        bool held = false;
    };
    HeldSet sps_;
    HeldSet pps_;
};

// Whether a payload as the packetizer makes it carries (a part of) an IDR
// picture: a single unit, a unit in a STAP-A, or an FU-A fragment of one.
[[nodiscard]] bool h264_payload_is_idr(std::span<const std::uint8_t> payload);

}  // namespace pelago
