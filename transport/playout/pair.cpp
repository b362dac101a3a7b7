// The per-frame step: the ramping min and max move towards their goals at fixed
// speeds and become the pair of whole multiples of 10 ms that the frame's
// playout-delay extension carries.

#include <algorithm>
#include <cmath>

#include "transport/playout/controller.hpp"
#include "transport/playout/playout_math.hpp"
#include "transport/playout/settings.hpp"

namespace halvern::transport::playout {
namespace {

using namespace std::chrono_literals;
using detail::down10;
using detail::kTarget;
using detail::opt;
using detail::round_ms;
using detail::since;
using detail::up10;
using detail::whole_ms;

constexpr std::uint64_t kGapRecordedMs = 133;
constexpr auto kLookback = 2500ms;
constexpr double kFastRamp = 100.0;
constexpr double kCarefulRamp = PlayoutSettings::release_ramp_ms_per_s;
constexpr double kReleaseMinFloor = static_cast<double>(PlayoutSettings::release_min_floor_ms);
constexpr double kMarginMs = static_cast<double>(PlayoutSettings::release_margin_ms);
constexpr double kMaxFloorMs = static_cast<double>(PlayoutSettings::release_max_floor_ms);
constexpr double kLossyCeilingMs = static_cast<double>(PlayoutSettings::lossy_max_ms);
constexpr auto kFresh = 2500ms;
constexpr double kTolerance = 1e-9;

// The written pair when the max is pinned to the min.
PlayoutPair pinned_pair(double min) {
    const std::uint64_t m = down10(round_ms(min));
    if (min <= 0.0 || m == 0) return {0, 50};
    return {m, m};
}

// The written pair when min and max differ: the min never below 10.
PlayoutPair spread_pair(double min, double max) {
    const std::uint64_t a = min <= 0.0 ? 10 : std::max<std::uint64_t>(10, down10(round_ms(min)));
    const std::uint64_t b = max <= 0.0 ? a : std::max(a, up10(static_cast<std::uint64_t>(std::ceil(max))));
    return {a, b};
}

}  // namespace

std::optional<std::uint64_t> PlayoutController::largest_write_gap(Instant now) {
    while (!write_gaps_.empty() && since(now, write_gaps_.front().at) > kLookback) write_gaps_.pop_front();
    std::optional<std::uint64_t> largest;
    for (const auto& g : write_gaps_) largest = std::max(largest.value_or(0), g.gap_ms);
    return largest;
}

PlayoutPair PlayoutController::next_playout_pair(Instant now) {
    // 1–2. Frame bookkeeping.
    const Duration gap = last_write_at_ ? since(now, *last_write_at_) : Duration::zero();
    last_write_at_ = now;
    if (frames_written_ < UINT32_MAX) ++frames_written_;
    if (!media_start_at_) media_start_at_ = now;
    const std::uint64_t gap_ms = whole_ms(gap);
    if (gap_ms >= kGapRecordedMs) {
        write_gaps_.push_back({now, gap_ms});
        while (!write_gaps_.empty() && since(now, write_gaps_.front().at) > kLookback) write_gaps_.pop_front();
        HLOG_TRACE(kTarget, "playout: a gap in the frames written", {"gap_ms", gap_ms});
    }

    const double dt = detail::secs(gap);
    const double rate = engine_ == ViewerEngine::chromium ? kFastRamp : kCarefulRamp;
    const auto target = static_cast<double>(target_min_ms_);

    // 4. Move and form the pair.
    PlayoutPair pair;
    switch (phase_) {
        case PlayoutPhase::clean:
            if (min_ <= 0.0) {
                min_ = 0.0;
                max_ = 50.0;
                pair = {0, 50};
            } else {
                min_ = std::max(min_ - kFastRamp * dt, 0.0);
                max_ = min_;
                pair = pinned_pair(min_);
            }
            break;
        case PlayoutPhase::holding:
        case PlayoutPhase::cushion:
            if (target > min_) {
                min_ = std::min(min_ + kFastRamp * dt, target);
            } else {
                min_ = std::max(min_ - rate * dt, target);
            }
            max_ = std::max(max_ - rate * dt, min_);
            if (min_ + kTolerance >= max_) {
                max_ = min_;
                pair = pinned_pair(min_);
            } else {
                pair = spread_pair(min_, max_);
            }
            break;
        case PlayoutPhase::releasing: {
            if (min_ < kReleaseMinFloor) {
                min_ = std::min(min_ + kFastRamp * dt, kReleaseMinFloor);
            } else {
                min_ = std::max(min_ - kCarefulRamp * dt, kReleaseMinFloor);
            }
            const bool fresh = viewer_target_at_ && since(now, *viewer_target_at_) <= kFresh && viewer_target_ms_;
            double goal = kMaxFloorMs;
            ReleaseStage candidate = ReleaseStage::held;
            if (fresh) {
                goal = std::max(*viewer_target_ms_ + kMarginMs, kMaxFloorMs);
                if (goal > max_) {
                    max_ = std::max(max_, std::min(goal, kLossyCeilingMs));
                } else {
                    max_ = std::max(max_ - kCarefulRamp * dt, goal);
                }
                candidate = ReleaseStage::following;
            }
            max_ = std::max(max_, min_);
            pair = spread_pair(min_, max_);
            const bool parked = fresh && min_ <= kReleaseMinFloor + kTolerance && max_ <= goal + kTolerance;
            const ReleaseStage stage = parked ? ReleaseStage::parked : candidate;
            if (release_stage_ != stage) {
                const std::optional<ReleaseStage> from = release_stage_;
                release_stage_ = stage;
                std::optional<std::uint64_t> took_ms;
                if (release_started_at_) took_ms = whole_ms(since(now, *release_started_at_));
                const std::string_view engine = engine_ ? engine_name(*engine_) : "-";
                if (stage == ReleaseStage::parked && !parked_announced_) {
                    parked_announced_ = true;
                    HLOG_INFO(kTarget,
                              "playout-delay release parked: min stays at min_ms for the rest of the session by "
                              "design (this engine froze when the min returned to zero after a hold); the max keeps "
                              "following the viewer's jitter-buffer target + margin",
                              {"min_ms", pair.min_ms}, {"max_ms", pair.max_ms},
                              opt("viewer_target_ms", viewer_target_ms_), opt("took_ms", took_ms),
                              {"engine", engine});
                } else {
                    std::string_view text =
                        "min at its floor and max on the viewer's target + margin: parked";
                    if (stage == ReleaseStage::following) {
                        text = "the max follows the viewer's fresh report, never below its target + margin";
                    } else if (stage == ReleaseStage::held) {
                        text = "no viewer report younger than the limit, so the max holds where it is";
                    }
                    std::optional<double> max_floor_ms;
                    if (fresh) max_floor_ms = goal;
                    HLOG_DEBUG(kTarget, std::string("playout-delay release: ") + std::string(text),
                               {"stage", stage_name(stage)}, {"from", stage_name(from)}, {"min_ms", pair.min_ms},
                               {"max_ms", pair.max_ms}, opt("viewer_target_ms", viewer_target_ms_),
                               opt("viewer_report_age_ms", viewer_report_age_ms(now)),
                               opt("max_floor_ms", max_floor_ms));
                }
            }
            break;
        }
    }

    if (ramp_pending_ && std::abs(min_ - target) < kTolerance) {
        ramp_pending_ = false;
        HLOG_DEBUG(kTarget, "playout-delay ramp reached its target", {"min_ms", pair.min_ms}, {"max_ms", pair.max_ms},
                   {"phase", phase_name(phase_)});
    }
    if (pair == PlayoutPair{0, 50}) {
        if (!clean_since_) clean_since_ = now;
    } else {
        clean_since_.reset();
    }
    min_ms_ = pair.min_ms;
    max_ms_ = pair.max_ms;
    return pair;
}

}  // namespace halvern::transport::playout
