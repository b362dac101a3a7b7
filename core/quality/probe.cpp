#include "core/quality/probe.hpp"

#include "core/quality/controller.hpp"

namespace halvern::core::quality {

// No probe target is proposed yet: the desired bitrate stays what the
// session's start told the peer.
void update_probe_target(QualityController& c) {
    c.probe.probe_target_request.reset();
    c.probe.send_now = false;
}

}  // namespace halvern::core::quality
