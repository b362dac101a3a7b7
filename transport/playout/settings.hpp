#pragma once
// The playout-delay controller's fixed settings, in one place: the controller
// runs on them and the peer states them in its log once negotiation has left
// the playout-delay extension on the video m-line.

#include <cstdint>

namespace halvern::transport::playout {

struct PlayoutSettings {
    // The pair asked while the link is clean.
    static constexpr std::uint64_t clean_min_ms = 0;
    static constexpr std::uint64_t clean_max_ms = 50;
    // The ceiling of a hold once loss is seen.
    static constexpr std::uint64_t lossy_max_ms = 250;
    // Receiver reports showing loss, within `window_s`, that start a hold.
    static constexpr std::uint64_t lossy_reports_to_hold = 2;
    static constexpr std::uint64_t window_s = 10;
    // A careful release (every engine but Chromium): its speed and the
    // delay it parks at.
    static constexpr double release_ramp_ms_per_s = 25.0;
    static constexpr std::uint64_t release_min_floor_ms = 10;
    // The max after a release: the viewer's jitter-buffer target plus the
    // margin, never below the floor.
    static constexpr std::uint64_t release_margin_ms = 50;
    static constexpr std::uint64_t release_max_floor_ms = 50;
};

}  // namespace halvern::transport::playout
