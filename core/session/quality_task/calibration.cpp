// The two ways the ladder is overruled on the control task's tick: the
// calibration sweep, a fixed script of operating points that owns the
// actuators for the whole session, and the viewer's quality pin.

#include <array>

#include "base/log/log.hpp"
#include "core/quality/quality/pin.hpp"
#include "core/session/quality_task/control_task.hpp"
#include "core/session/summary/summary.hpp"

namespace halvern::core::control {
namespace {

struct CalibrationPoint {
    std::uint32_t max_h;
    std::uint32_t fps;
    std::uint32_t budget_kbps;
};

constexpr std::array<CalibrationPoint, 24> kCalibrationScript = {{
    {1080, 30, 300}, {1080, 30, 600}, {1080, 30, 1200}, {1080, 30, 2400},
    {900, 30, 300},  {900, 30, 600},  {900, 30, 1200},  {900, 30, 2400},
    {720, 30, 300},  {720, 30, 600},  {720, 30, 1200},  {720, 30, 2400},
    {540, 30, 300},  {540, 30, 600},  {540, 30, 1200},  {540, 30, 2400},
    {360, 30, 300},  {360, 30, 600},  {360, 30, 1200},  {360, 30, 2400},
    {1080, 10, 600}, {1080, 10, 1200}, {540, 10, 600},  {540, 10, 1200},
}};
constexpr std::uint32_t kPointSeconds = 8;

}  // namespace

void ControlTask::calibration_step(base::Instant now) {
    if (!s_.calibration_start) return;
    if (calibration_point_ >= kCalibrationScript.size()) {
        if (!sweep_complete_logged_) {
            sweep_complete_logged_ = true;
            HLOG_INFO(kAgentTarget, "calibration sweep complete");
        }
        return;
    }
    const auto elapsed = now > *s_.calibration_start
                             ? std::chrono::duration_cast<std::chrono::seconds>(now - *s_.calibration_start).count()
                             : 0;
    if (static_cast<std::uint64_t>(elapsed) < std::uint64_t{kPointSeconds} * calibration_point_) return;
    const CalibrationPoint& p = kCalibrationScript[calibration_point_];
    s_.targets->rung_height_bound.store(p.max_h, relaxed);
    s_.targets->rung_frame_rate.store(p.fps, relaxed);
    s_.targets->budget_kbps.store(p.budget_kbps, relaxed);
    ++calibration_point_;
    HLOG_INFO(kAgentTarget, "calibration point", {"point", calibration_point_}, {"of", kCalibrationScript.size()},
              {"rung", quality::rung_text(quality::Rung{p.max_h, p.fps})}, {"kbps", p.budget_kbps});
}

void ControlTask::pin_step(base::Instant now) {
    const std::int32_t p = s_.pin_slot->exchange(-1);
    // -1 is "nothing new"; the input-event task stores heights and 0 only.
    if (p < 0) return;
    if (sweep_armed()) {
        HLOG_INFO(kAgentTarget, "quality pin ignored: a calibration sweep is running");
        return;
    }
    auto& c = s_.controller;
    const auto pin = static_cast<std::uint32_t>(p);
    if (quality::pin_unchanged(c, pin)) {
        HLOG_DEBUG(kAgentTarget, "quality pin unchanged; nothing to do",
                   c.pin ? log::Field("pinned", *c.pin) : log::Field("pinned", "-"));
        return;
    }
    const quality::Rung rung = quality::apply_viewer_pin(c, pin);
    HLOG_INFO(kAgentTarget, "quality pinned", c.pin ? log::Field("pinned", *c.pin) : log::Field("pinned", "-"),
              {"rung", quality::format_rung(rung)});
    s_.targets->rung_height_bound.store(rung.max_h, relaxed);
    s_.targets->rung_frame_rate.store(rung.fps, relaxed);
    if (s_.summary) s_.summary->note_episode(now, summary::EpisodeKind::RungChange, "viewer");
}

}  // namespace halvern::core::control
