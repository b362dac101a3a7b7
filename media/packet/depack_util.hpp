#pragma once
// Small helpers the depacketizers share.

#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "media/packet/depacketizer.hpp"
#include "media/packet/payload_bytes.hpp"

namespace pelago {

inline std::unexpected<PacketError> fail(PacketError::Kind k) {
    return std::unexpected(PacketError(k));
}

// Sets the frame's codec to `Info`; a frame that already is `Info` stays a
// keyframe once one packet made it one.
template <class Info>
void mark_keyframe(CodecInfo& info, bool keyframe) {
    if (auto* i = std::get_if<Info>(&info)) {
        i->is_keyframe = i->is_keyframe || keyframe;
    } else {
        info = Info{keyframe};
    }
}

}  // namespace pelago
