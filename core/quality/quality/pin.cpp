#include "core/quality/quality/pin.hpp"

#include <algorithm>
#include <string>

#include "base/log/log.hpp"
#include "core/quality/quality/controller.hpp"
#include "core/quality/quality/log_target.hpp"

namespace halvern::core::quality {
namespace {

log::Field pinned_field(const QualityController& c) {
    return c.pin ? log::Field("pinned", *c.pin) : log::Field("pinned", "-");
}

std::string fps_list(const std::vector<std::uint32_t>& fps) {
    std::string out = "[";
    for (std::size_t i = 0; i < fps.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(fps[i]);
    }
    return out + "]";
}

}  // namespace

bool viewer_pin_in_force(const QualityController& c) { return c.pin.has_value(); }

bool pin_unchanged(const QualityController& c, std::uint32_t pin) {
    return c.pin ? *c.pin == pin : pin == 0;
}

Rung apply_viewer_pin(QualityController& c, std::uint32_t pin) {
    if (pin == 0) {
        c.pin.reset();
        c.pinned_ladder.clear();
        c.ladder_in_force =
            c.policy.ladder.empty() ? std::vector<Rung>{builtin_quality_policy().ladder.front()} : c.policy.ladder;
        c.ladder.rung_index = std::min<std::size_t>(c.policy.start_rung_index, c.ladder_in_force.size() - 1);
    } else {
        c.pin = pin;
        c.pinned_ladder.clear();
        for (const std::uint32_t fps : c.policy.pinned_fps) c.pinned_ladder.push_back(Rung{pin, fps});
        // The policy always carries a pinned frame rate; a default-made one
        // keeps the rung's own so that the ladder is never empty.
        if (c.pinned_ladder.empty()) c.pinned_ladder.push_back(Rung{pin, current_rung(c).fps});
        c.ladder_in_force = c.pinned_ladder;
        c.ladder.rung_index = 0;
    }
    HLOG_DEBUG(kQualityTarget, "ladder changed by the viewer's pin; opening at this rung of it", pinned_field(c),
               {"index", c.ladder.rung_index});
    const std::uint32_t top = c.policy.ladder.empty() ? 0 : c.policy.ladder.front().max_h;
    if (c.pin && pin > top) {
        HLOG_DEBUG(kQualityTarget,
                   "viewer's pin is above the profile ladder's top: honoured, at the profile's pinned frame rates",
                   {"pinned_h", pin}, {"ladder_top_h", top}, {"pinned_fps", fps_list(c.policy.pinned_fps)});
    }
    auto& l = c.ladder;
    l.down_dwell = TickClock::zero();
    l.up_dwell = TickClock::zero();
    l.climb_target.reset();
    if (l.cpu_streak != 0) {
        HLOG_DEBUG(kQualityTarget,
                   "cpu_bound streak forgotten: the viewer changed the ladder, and the rung the processor shed was a "
                   "rung of the old one",
                   {"streak", l.cpu_streak}, pinned_field(c));
    }
    l.cpu_streak = 0;
    l.cpu_shed.reset();
    l.cpu_held = TickClock::zero();
    return current_rung(c);
}

}  // namespace halvern::core::quality
