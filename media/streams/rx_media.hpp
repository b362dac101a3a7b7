#pragma once
// What the receive side reads of a session's media: its mid, whether its
// direction lets packets in, its kind, and the depacketizing buffers it owns
// by (payload type, rid). The session's media implements it; tests use a
// small fake.

#include <map>
#include <optional>
#include <utility>

#include "media/common/ids.hpp"
#include "media/streams/depack_buffer.hpp"

namespace pelago::streams {

using DepackKey = std::pair<Pt, std::optional<Rid>>;
using DepackBuffers = std::map<DepackKey, DepackBuffer>;

class RxMedia {
public:
    virtual ~RxMedia() = default;

    [[nodiscard]] virtual const Mid& mid() const = 0;
    // The direction is receive-only or send-and-receive.
    [[nodiscard]] virtual bool receives() const = 0;
    // Audio media (else video): selects the wait limit.
    [[nodiscard]] virtual bool is_audio() const = 0;
    [[nodiscard]] virtual DepackBuffers& depack_buffers() = 0;

    // Drops the buffers of `rid` (the buffers without a rid for none): a
    // stream that changed its main SSRC starts them afresh.
    void drop_depack_buffers(const std::optional<Rid>& rid) {
        std::erase_if(depack_buffers(), [&](const auto& e) { return e.first.second == rid; });
    }
};

}  // namespace pelago::streams
