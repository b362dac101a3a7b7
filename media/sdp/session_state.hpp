#pragma once
// What the remote walk and the answer builder read of the session, and the
// one step they ask of it (`apply_remote_media`). The session core
// implements it; tests use a fake.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "media/common/ids.hpp"
#include "media/format/payload_params.hpp"
#include "media/rtp/extension.hpp"
#include "media/sdp/model.hpp"

namespace pelago::sdp {

enum class Direction : std::uint8_t { SendOnly, RecvOnly, SendRecv, Inactive };
// The matching direction attribute.
[[nodiscard]] MediaAttribute direction_attribute(Direction d);

enum class MediaKind : std::uint8_t { Audio, Video };

// One media of the session as the description side sees it.
struct LocalMedia {
    Mid mid;
    std::size_t index = 0;      // m-line index
    MediaKind kind = MediaKind::Video;
    bool data_channel = false;  // made from a pending data-channel addition
    bool disabled = false;
    Direction direction = Direction::SendRecv;
    std::vector<Pt> pts;
    std::string cname;
    std::string stream_id;
    std::string track_id;
    ExtensionMap extensions;
    std::optional<Simulcast> simulcast;
};

// The negotiated data channel.
struct DataChannelLine {
    Mid mid;
    std::size_t index = 0;
};

// A send stream's SSRC with its optional retransmission SSRC.
struct SsrcEntry {
    Ssrc ssrc = 0;
    std::optional<Ssrc> resend;
};

// Changes not yet negotiated; the builder reads these three kinds.
namespace pending {
struct AddMedia {
    Mid mid;
    MediaKind kind = MediaKind::Video;
    Direction direction = Direction::SendRecv;
    std::string cname;
    std::string stream_id;
    std::string track_id;
    std::vector<SsrcEntry> ssrcs;  // announced in advance
    std::vector<RidLayer> send_layers;
    std::vector<RidLayer> recv_layers;
    std::vector<Pt> pts;
    ExtensionMap extensions;
};
struct AddChannel {
    Mid mid;
};
struct SetDirection {
    Mid mid;
    Direction direction = Direction::SendRecv;
};
// Any other kind of change, which the description side ignores.
struct OtherChange {};
}  // namespace pending
using PendingChange = std::variant<pending::AddMedia, pending::AddChannel, pending::SetDirection, pending::OtherChange>;

class SessionState {
public:
    virtual ~SessionState() = default;

    // The media, in the session's own order (not m-line order).
    [[nodiscard]] virtual std::span<const LocalMedia> media() const = 0;
    // Removes media(position): the last media takes its place, and every
    // entry the stream lookups keep for its mid (receive streams, send
    // streams and their SSRC entries) is dropped.
    virtual void remove_media(std::size_t position) = 0;
    [[nodiscard]] virtual std::optional<DataChannelLine> data_channel() const = 0;
    [[nodiscard]] virtual std::uint64_t session_id() const = 0;
    [[nodiscard]] virtual bool ice_lite() const = 0;
    // The codec configuration, in order.
    [[nodiscard]] virtual std::span<const PayloadParams> payload_params() const = 0;
    // The send streams of a mid, in order.
    [[nodiscard]] virtual std::vector<SsrcEntry> send_streams(const Mid& mid) const = 0;
    // Applies a remote m-line to media(position): direction, payload types,
    // simulcast, payload records and the line's SSRCs. `bundle` holds the
    // mids of the remote BUNDLE group.
    virtual void apply_remote_media(std::size_t position, const MediaLine& line, std::size_t index,
                                    std::span<const Mid> bundle) = 0;
};

}  // namespace pelago::sdp
