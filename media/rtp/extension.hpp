#pragma once
// RTP header extensions (RFC 8285): the kinds the stack knows with their
// URIs, the 16-slot map from id to kind, the per-packet values, and reading
// and writing the elements in the one-byte and two-byte forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/common/ids.hpp"
#include "media/common/media_time.hpp"
#include "media/common/time.hpp"
#include "media/rtp/time_base.hpp"

namespace pelago {

enum class ExtensionKind : std::uint8_t {
    AbsoluteSendTime,
    AbsoluteCaptureTime,
    AudioLevel,
    TransmissionTimeOffset,
    VideoOrientation,
    TransportSequenceNumber,
    PlayoutDelay,
    VideoContentType,
    VideoTimingExt,
    RtpStreamId,
    RepairedRtpStreamId,
    RtpMid,
    FrameMarking,
    ColorSpace,
    UnknownUri,
};

struct AbsCaptureTime {
    SystemTime capture_time;
    std::optional<std::int64_t> clock_offset;
    friend bool operator==(const AbsCaptureTime&, const AbsCaptureTime&) = default;
};

struct VideoTiming {
    std::uint8_t flags = 0;
    std::uint16_t encode_start = 0;
    std::uint16_t encode_finish = 0;
    std::uint16_t packetize_complete = 0;
    std::uint16_t last_left_pacer = 0;
    friend bool operator==(const VideoTiming&, const VideoTiming&) = default;
};

// The extension values of one packet; every field is optional.
struct ExtensionValues {
    std::optional<Mid> mid;
    std::optional<Rid> rid;
    std::optional<Rid> rid_repair;
    std::optional<Instant> abs_send_time;
    std::optional<AbsCaptureTime> abs_capture_time;
    std::optional<bool> voice_activity;
    std::optional<std::int8_t> audio_level;
    std::optional<std::uint32_t> tx_time_offs;
    std::optional<std::uint8_t> video_orientation;
    std::optional<std::uint16_t> transport_cc;
    std::optional<MediaTime> play_delay_min;
    std::optional<MediaTime> play_delay_max;
    std::optional<std::uint8_t> video_content_type;
    std::optional<VideoTiming> video_timing;
    std::optional<std::uint32_t> frame_mark;

    friend bool operator==(const ExtensionValues&, const ExtensionValues&) = default;
};

// "ExtensionValues {" then " name: value" for each present field, then " }".
[[nodiscard]] std::string to_string(const ExtensionValues& values);

// An application-defined extension. Must not re-enter the stack.
class ExtensionSerializer {
public:
    virtual ~ExtensionSerializer() = default;
    [[nodiscard]] virtual std::string debug() const = 0;
    // Bytes written into `out` (0 for nothing).
    virtual std::size_t write_to(std::span<std::uint8_t> out, const ExtensionValues& values) const = 0;
    // Whether the value was taken.
    virtual bool parse_value(std::span<const std::uint8_t> bytes, ExtensionValues& values) const = 0;
    [[nodiscard]] virtual bool is_video() const = 0;
    [[nodiscard]] virtual bool is_audio() const = 0;
    [[nodiscard]] virtual bool needs_two_byte_form(const ExtensionValues& values) const = 0;
};

// The placeholder given to a URI read from SDP that the stack does not know.
class SdpUnknownUri final : public ExtensionSerializer {
public:
    [[nodiscard]] std::string debug() const override { return "SdpUnknownUri"; }
    std::size_t write_to(std::span<std::uint8_t>, const ExtensionValues&) const override;
    bool parse_value(std::span<const std::uint8_t>, ExtensionValues&) const override;
    [[nodiscard]] bool is_video() const override;
    [[nodiscard]] bool is_audio() const override;
    [[nodiscard]] bool needs_two_byte_form(const ExtensionValues&) const override { return false; }
};

class Extension {
public:
    // A built-in kind (not `UnknownUri`).
    explicit Extension(ExtensionKind kind);
    // An extension of its own URI, handled by `serializer`.
    Extension(std::string uri, std::shared_ptr<const ExtensionSerializer> serializer);

    [[nodiscard]] ExtensionKind kind() const { return kind_; }
    // The built-in URI, or the unknown extension's own.
    [[nodiscard]] std::string_view uri() const;
    [[nodiscard]] const ExtensionSerializer* serializer() const { return serializer_.get(); }
    [[nodiscard]] bool is_audio() const;
    [[nodiscard]] bool is_video() const;

    // Same kind; two unknown extensions are equal when their URIs are.
    friend bool operator==(const Extension& a, const Extension& b);

private:
    ExtensionKind kind_;
    std::string uri_;
    std::shared_ptr<const ExtensionSerializer> serializer_;
};

// The built-in kind whose URI equals `uri` exactly, else `UnknownUri` with a
// copy of the text and the `SdpUnknownUri` placeholder. Never fails.
[[nodiscard]] Extension extension_from_uri(std::string_view uri);
// The URI of a built-in kind (empty for `UnknownUri`).
[[nodiscard]] std::string_view extension_uri(ExtensionKind kind);

// Slot i holds the extension of id i + 1, with a lock flag set once
// negotiation has confirmed the id.
class ExtensionMap {
public:
    static constexpr std::uint8_t kMaxId = 16;

    ExtensionMap() = default;
    // Id 1 AudioLevel, 2 AbsoluteSendTime, 3 TransportSequenceNumber,
    // 4 RtpMid, 10 RtpStreamId, 11 RepairedRtpStreamId, 13 VideoOrientation.
    [[nodiscard]] static ExtensionMap standard();
    [[nodiscard]] static ExtensionMap empty() { return {}; }

    // Stores at `id`, unlocked; an id outside 1 to 16 is refused with a log line.
    void set(std::uint8_t id, Extension ext);
    [[nodiscard]] const Extension* lookup(std::uint8_t id) const;
    [[nodiscard]] bool is_locked(std::uint8_t id) const;
    // The id that holds an equal extension.
    [[nodiscard]] std::optional<std::uint8_t> id_of(const Extension& ext) const;
    // Whether a built-in kind (not `UnknownUri`) has an id; the send path
    // asks for every packet, without making an `Extension` to compare.
    [[nodiscard]] bool has_kind(ExtensionKind kind) const;
    // Renumbers from the remote's (id, extension) pairs; see the .cpp.
    void remap(std::span<const std::pair<std::uint8_t, Extension>> remote);

    // Two-byte form needed: anything mapped at id 15 or 16, or an unknown
    // extension whose serializer asks for it for these values.
    [[nodiscard]] bool needs_two_byte_form(const ExtensionValues& values) const;

    struct Slot {
        std::optional<Extension> ext;
        bool locked = false;
    };
    [[nodiscard]] const std::array<Slot, kMaxId>& slots() const { return slots_; }
    // Bit i set when id i + 1 holds an extension: the header writer visits
    // only those, for every packet sent.
    [[nodiscard]] std::uint16_t used_ids() const { return used_ids_; }

private:
    // Brings the summaries below in line with the slots after a change.
    void index();

    std::array<Slot, kMaxId> slots_{};
    std::uint16_t used_ids_ = 0;
    // Bit k set when a slot holds the built-in kind k.
    std::uint32_t kinds_ = 0;
    bool any_unknown_ = false;
};

// Free-function spellings used across the stack.
inline void set_extension(ExtensionMap& map, std::uint8_t id, Extension ext) { map.set(id, std::move(ext)); }
[[nodiscard]] inline const Extension* lookup_extension(const ExtensionMap& map, std::uint8_t id) {
    return map.lookup(id);
}
inline void remap_extensions(ExtensionMap& map, std::span<const std::pair<std::uint8_t, Extension>> remote) {
    map.remap(remote);
}

enum class ExtensionForm { OneByte, TwoByte };

// Reads the element bytes after the 4-byte extension header into `values`.
// Malformed or truncated elements end the reading; what was read stays.
void parse_rtp_extensions(const ExtensionMap& map, std::span<const std::uint8_t> bytes, ExtensionForm form,
                          ExtensionValues& values);

// Writes the value of `ext` from `values` into `out` when there is one and it
// fits; gives its length. Instants become wall-clock time on the session's
// `time_base`.
[[nodiscard]] std::optional<std::size_t> write_extension_value(const Extension& ext, std::span<std::uint8_t> out,
                                                               const ExtensionValues& values,
                                                               const BeginningOfTime& time_base);

// Writes the elements of every mapped extension with a value, padded to a
// multiple of 4. Gives the padded length, or nothing when `out` is too small.
[[nodiscard]] std::optional<std::size_t> write_rtp_extensions(const ExtensionMap& map, ExtensionForm form,
                                                              std::span<std::uint8_t> out,
                                                              const ExtensionValues& values,
                                                              const BeginningOfTime& time_base);

}  // namespace pelago
