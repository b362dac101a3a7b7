/*
 * Declares two packetizers that turn H.265 and H.266 frames into RTP payloads through the shared
 * Packetizer interface. Both carry the same state from call to call: a flag set at construction, a
 * 16-bit number and three optional parameter-set payloads. A call can therefore depend on the
 * frames before it, so an instance has to stay with one stream and see its frames in sending
 * order.
 */
#pragma once
// H.265 (RFC 7798) and H.266 (RFC 9328): parameter sets kept and sent ahead
// of the next picture (aggregated when they fit), single NAL unit packets,
// fragmentation units, and the optional DONL fields.

#include <optional>

#include "media/packet/packetizer.hpp"

namespace pelago {

class H265Packetizer final : public Packetizer {
public:
    // A missing value and 0 both leave DONL off: nullopt becomes 0, and 0 > 0 is false, while 2
    // turns it on.
    explicit H265Packetizer(std::optional<std::uint16_t> sprop_max_don_diff)
        : donl_(sprop_max_don_diff.value_or(0) > 0) {}
    [[nodiscard]] std::expected<std::vector<Payload>, PacketError> packetize(
        std::size_t mtu, std::span<const std::uint8_t> frame) override;
    [[nodiscard]] bool is_audio() const override { return false; }
    [[nodiscard]] MarkerRule marker_rule() const override { return MarkerRule::LastPayload; }
    void packetize_nalu(std::span<const std::uint8_t> nalu, std::size_t mtu, std::vector<Payload>& out);

private:
    void send_parameter_sets(std::span<const std::uint8_t> trigger, std::size_t mtu, std::vector<Payload>& out);
    void put_don(Payload& p);

    bool donl_;
    // Sixteen bits wide, so a count past 65535 starts again at 0.
    std::uint16_t don_ = 0;
    std::optional<Payload> vps_, sps_, pps_;
};

class H266Packetizer final : public Packetizer {
public:
    explicit H266Packetizer(std::optional<std::uint16_t> sprop_max_don_diff)
        : donl_(sprop_max_don_diff.value_or(0) > 0) {}
    [[nodiscard]] std::expected<std::vector<Payload>, PacketError> packetize(
        std::size_t mtu, std::span<const std::uint8_t> frame) override;
    [[nodiscard]] bool is_audio() const override { return false; }
    [[nodiscard]] MarkerRule marker_rule() const override { return MarkerRule::LastPayload; }

private:
    void packetize_nalu(std::span<const std::uint8_t> nalu, std::size_t mtu, bool last_of_frame,
                        std::vector<Payload>& out);
    void send_parameter_sets(std::size_t mtu, std::vector<Payload>& out);
    void put_don(Payload& p);

    bool donl_;
    std::uint16_t don_ = 0;
    std::optional<Payload> vps_, sps_, pps_;
};

}  // namespace pelago
