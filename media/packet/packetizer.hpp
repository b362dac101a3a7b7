#pragma once
// Payload packetizers: an encoded frame becomes RTP payloads of at most MTU
// bytes each. The caller adds the RTP header and sets the marker bit by the
// packetizer's rule.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "media/packet/codec.hpp"
#include "media/packet/packet_error.hpp"

namespace pelago {

using Payload = std::vector<std::uint8_t>;

// Payloads no packet needs any more, kept for their room: a packetizer that
// takes one fills it instead of allocating a new payload.
using PayloadSpares = std::vector<Payload>;

// An empty payload, with the room of the last spare when there is one.
[[nodiscard]] inline Payload take_spare(PayloadSpares& spares) {
    if (spares.empty()) return {};
    Payload p = std::move(spares.back());
    spares.pop_back();
    p.clear();
    return p;
}

enum class MarkerRule : std::uint8_t {
    FromFrame,    // the frame's own marker (audio)
    LastPayload,  // on the frame's last payload (video)
    Never,
};

class Packetizer {
public:
    virtual ~Packetizer() = default;
    // An empty frame or an MTU of 0 gives no payloads.
    [[nodiscard]] virtual std::expected<std::vector<Payload>, PacketError> packetize(
        std::size_t mtu, std::span<const std::uint8_t> frame) = 0;
    // The same payloads, built in spares taken from the back of `spares`
    // where the packetizer can (else as `packetize`).
    [[nodiscard]] virtual std::expected<std::vector<Payload>, PacketError> packetize_reusing(
        std::size_t mtu, std::span<const std::uint8_t> frame, PayloadSpares& spares) {
        (void)spares;
        return packetize(mtu, frame);
    }
    [[nodiscard]] virtual bool is_audio() const = 0;
    [[nodiscard]] virtual MarkerRule marker_rule() const = 0;
};

struct PacketizerSettings {
    // From the format parameters; above 0 turns on DONL fields (H.265, H.266).
    std::optional<std::uint16_t> sprop_max_don_diff;
    // VP8: whether picture ids are sent.
    bool vp8_picture_ids = false;
    // VP9: the mode with layer indices (else the flexible 3-byte descriptor),
    // and the first picture id (random in use).
    bool vp9_layer_indices = true;
    std::uint16_t vp9_first_picture_id = 0;
};

// The packetizer of a sending codec. Asking for rtx, red or an unknown codec
// is a programming error and stops the program.
[[nodiscard]] std::unique_ptr<Packetizer> make_packetizer(Codec codec, const PacketizerSettings& settings = {});

// The NAL units of an Annex B byte stream: each runs from the byte after a
// start code (a 0x01 behind at least two 0x00, all those zeros belonging to
// the start code) to the first zero of the next, or to the end. A stream
// without a start code is one NAL unit.
[[nodiscard]] std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream);

}  // namespace pelago
