#pragma once
// Payload depacketizers: the payloads of one frame's RTP packets, fed in
// sequence order, become the codec's bitstream again. One depacketizer lives
// per (payload type, rid) of a receiving media and keeps its reassembly state
// from frame to frame; the per-frame facts go into a `CodecInfo`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "media/common/ids.hpp"
#include "media/packet/codec.hpp"
#include "media/packet/packet_error.hpp"

namespace pelago {

struct RtpHeader;

struct H264Info {
    bool is_keyframe = false;
    friend bool operator==(const H264Info&, const H264Info&) = default;
};
struct H265Info {
    bool is_keyframe = false;
    friend bool operator==(const H265Info&, const H265Info&) = default;
};
struct H266Info {
    bool is_keyframe = false;
    friend bool operator==(const H266Info&, const H266Info&) = default;
};
struct TelephoneInfo {
    std::uint64_t duration_secs = 0;
    std::uint32_t duration_nanos = 0;
    bool end = false;
    std::uint8_t event = 0;
    std::uint8_t volume = 0;  // 6 bits
    friend bool operator==(const TelephoneInfo&, const TelephoneInfo&) = default;
};

struct Vp8Info {
    std::optional<std::uint64_t> picture_id;  // extended
    std::optional<std::uint64_t> tl0_pic_idx;  // extended
    bool non_reference = false;                // N
    bool layer_sync = false;                   // Y
    bool is_keyframe = false;
    std::uint8_t tid = 0;
    friend bool operator==(const Vp8Info&, const Vp8Info&) = default;
};
struct Vp9Info {
    std::uint16_t picture_id = 0;
    std::optional<std::uint8_t> tl0_pic_idx;
    std::optional<std::uint8_t> tid;
    // Where each spatial layer's bytes end in the frame's output.
    std::array<std::optional<std::size_t>, 3> layer_end{};
    std::array<std::optional<std::uint16_t>, 3> width{};
    std::array<std::optional<std::uint16_t>, 3> height{};
    bool is_keyframe = false;
    friend bool operator==(const Vp9Info&, const Vp9Info&) = default;
};
struct Av1Info {
    bool is_keyframe = false;
    friend bool operator==(const Av1Info&, const Av1Info&) = default;
};

// `std::monostate` is "no information" (plain audio, null); every frame
// starts there.
using CodecInfo =
    std::variant<std::monostate, H264Info, H265Info, H266Info, Vp8Info, Vp9Info, Av1Info, TelephoneInfo>;

class Depacketizer {
public:
    virtual ~Depacketizer() = default;
    // Appends the bitstream of one payload to `out` and updates `info`. On an
    // error `out` may hold part of the frame; the caller drops the frame.
    // `now` paces the warnings a peer can cause with every packet.
    [[nodiscard]] virtual std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> payload,
                                                                       std::vector<std::uint8_t>& out,
                                                                       CodecInfo& info, halvern::base::Instant now) = 0;
    [[nodiscard]] virtual bool is_frame_start(std::span<const std::uint8_t> payload) const = 0;
    [[nodiscard]] virtual bool is_frame_end(bool marker, std::span<const std::uint8_t> payload) const = 0;
};

struct DepacketizerSettings {
    // The format parameter; present and above 0 means DONL fields (H.265, H.266).
    std::optional<std::uint16_t> sprop_max_don_diff;
    // Telephone events: the RTP clock in Hz, never zero.
    std::uint32_t clock_rate = 8000;
};

// The depacketizer of a receiving codec. Asking for rtx, red or an unknown
// codec is a programming error and stops the program.
[[nodiscard]] std::unique_ptr<Depacketizer> make_depacketizer(Codec codec, const DepacketizerSettings& settings = {});

// A unit being reassembled from fragments (H.264, H.265, H.266) or an AV1
// OBU element gathered over packets never grows past this many bytes: past
// it the frame fails and the buffer is dropped.
inline constexpr std::size_t kMaxReassemblyBytes = 4 * 1024 * 1024;

class H264Depacketizer final : public Depacketizer {
public:
    [[nodiscard]] std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> payload,
                                                               std::vector<std::uint8_t>& out, CodecInfo& info,
                                                               halvern::base::Instant now) override;
    [[nodiscard]] bool is_frame_start(std::span<const std::uint8_t> payload) const override;
    [[nodiscard]] bool is_frame_end(bool marker, std::span<const std::uint8_t> payload) const override;
    // Bytes of the unit being reassembled, if one is open.
    [[nodiscard]] const std::optional<std::vector<std::uint8_t>>& fragment() const { return fua_; }

private:
    std::optional<std::vector<std::uint8_t>> fua_;
};

struct RedBlock {
    Pt payload_type = 0;             // 7 bits
    std::uint16_t timestamp_offset = 0;  // 14 bits
    std::span<const std::uint8_t> data;
};

struct RedPayload {
    std::span<const std::uint8_t> primary;
    std::vector<RedBlock> redundant;
};

// Splits a RED payload (RFC 2198). Nothing comes back when it is malformed or
// its primary block is not of `primary_pt`; on success `header`'s payload
// type becomes `primary_pt`.
[[nodiscard]] std::optional<RedPayload> red_depacketize(std::span<const std::uint8_t> payload, Pt primary_pt,
                                                        RtpHeader& header);

// Writes the 4-byte Annex B start code.
void append_start_code(std::vector<std::uint8_t>& out);

}  // namespace pelago
