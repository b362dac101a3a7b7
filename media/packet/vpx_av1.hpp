#pragma once
// VP8 (RFC 7741), VP9 (RFC 9628) and AV1 (the AV1 RTP payload format).

#include "media/packet/packetizer.hpp"

namespace pelago {

class Vp8Packetizer final : public Packetizer {
public:
    explicit Vp8Packetizer(bool picture_ids) : picture_ids_(picture_ids) {}
    [[nodiscard]] std::expected<std::vector<Payload>, PacketError> packetize(
        std::size_t mtu, std::span<const std::uint8_t> frame) override;
    [[nodiscard]] bool is_audio() const override { return false; }
    [[nodiscard]] MarkerRule marker_rule() const override { return MarkerRule::LastPayload; }

private:
    bool picture_ids_;
    std::uint16_t picture_id_ = 0;
};

class Vp9Packetizer final : public Packetizer {
public:
    Vp9Packetizer(bool layer_indices, std::uint16_t first_picture_id)
        : layer_indices_(layer_indices), picture_id_(first_picture_id & 0x7FFF) {}
    [[nodiscard]] std::expected<std::vector<Payload>, PacketError> packetize(
        std::size_t mtu, std::span<const std::uint8_t> frame) override;
    [[nodiscard]] bool is_audio() const override { return false; }
    [[nodiscard]] MarkerRule marker_rule() const override { return MarkerRule::LastPayload; }

private:
    bool layer_indices_;
    std::uint16_t picture_id_;
    std::uint8_t tl0_pic_idx_ = 0;
};

class Av1Packetizer final : public Packetizer {
public:
    [[nodiscard]] std::expected<std::vector<Payload>, PacketError> packetize(
        std::size_t mtu, std::span<const std::uint8_t> frame) override;
    [[nodiscard]] bool is_audio() const override { return false; }
    [[nodiscard]] MarkerRule marker_rule() const override { return MarkerRule::LastPayload; }
};

// The OBUs of an AV1 temporal unit, each as it goes into an RTP payload: its
// header without the size field, the extension byte, the payload. Temporal
// delimiters, tile lists and padding are left out.
struct Obu {
    std::uint8_t type = 0;
    Payload bytes;
};
[[nodiscard]] std::expected<std::vector<Obu>, PacketError> read_obus(std::span<const std::uint8_t> temporal_unit);

}  // namespace pelago
