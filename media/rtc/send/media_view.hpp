#pragma once
// What the send path reads of the session's medias: the mid, the direction,
// the kind, whether it is enabled, its header extension map and its payload
// entries. The session implements it over its own media list.

#include <cstddef>
#include <span>

#include "media/common/ids.hpp"
#include "media/format/payload_params.hpp"
#include "media/rtp/extension.hpp"
#include "media/sdp/session_state.hpp"

namespace pelago::rtc {

class SendMedia {
public:
    virtual ~SendMedia() = default;
    [[nodiscard]] virtual Mid mid() const = 0;
    [[nodiscard]] virtual sdp::Direction direction() const = 0;
    [[nodiscard]] virtual sdp::MediaKind kind() const = 0;
    [[nodiscard]] virtual bool enabled() const = 0;
    [[nodiscard]] virtual const ExtensionMap& extensions() const = 0;
    [[nodiscard]] virtual std::span<const PayloadParams> payload_params() const = 0;

    [[nodiscard]] bool may_send() const {
        return direction() == sdp::Direction::SendOnly || direction() == sdp::Direction::SendRecv;
    }
};

class SendMedias {
public:
    virtual ~SendMedias() = default;
    [[nodiscard]] virtual std::size_t media_count() const = 0;
    [[nodiscard]] virtual const SendMedia& media_at(std::size_t index) const = 0;

    [[nodiscard]] const SendMedia* find(const Mid& mid) const {
        for (std::size_t i = 0; i < media_count(); ++i) {
            if (media_at(i).mid() == mid) return &media_at(i);
        }
        return nullptr;
    }
};

// Whether `map` has an id for the built-in extension `kind`.
[[nodiscard]] inline bool has_extension(const ExtensionMap& map, ExtensionKind kind) {
    return map.has_kind(kind);
}

}  // namespace pelago::rtc
