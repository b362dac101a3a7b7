#pragma once
// What the receive side reads of a session's media: its mid, whether its
// direction lets packets in, its kind, and the depacketizing buffers it owns
// by (payload type, rid). The session's media implements it; tests use a
// small fake.

#include <optional>

#include "media/common/ids.hpp"

namespace pelago::streams {

class RxMedia {
public:
    virtual ~RxMedia() = default;

    [[nodiscard]] virtual const Mid& mid() const = 0;
    // Drops the buffers of `rid` (the buffers without a rid for none): a
    // stream that changed its main SSRC starts them afresh.
    virtual void drop_depack_buffers(const std::optional<Rid>& rid) = 0;
};

}  // namespace pelago::streams
