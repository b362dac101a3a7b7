#pragma once
// Rung prices: every bitrate the quality controller compares with comes
// from one table of 30 fps references, applied to the picture the source
// gives on a rung, scaled by a frame-rate factor and a policy ratio. Pure
// functions: no state.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "core/quality/quality/policy.hpp"

namespace halvern::core::quality {

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// Best, balanced, low, or an explicit ratio carried with it.
struct QualityChoice {
    enum class Kind : std::uint8_t { Best, Balanced, Low, Explicit };
    Kind kind = Kind::Balanced;
    float ratio = 0;  // read for Explicit only
};

// The controller's values of one tick that the prices read.
struct PriceInputs {
    PictureSize source;
    std::span<const Rung> ladder_in_force;
    std::size_t rung_index = 0;
    QualityChoice choice;
    bool media_flowing = false;
    std::uint32_t estimate_kbps = 0;
    std::uint32_t informative_kbps = 0;
    std::uint32_t capacity_kbps = 0;
    std::uint32_t best_estimate_kbps = 0;
    std::span<const std::uint32_t> recent_egress;
    bool collapse_hold = false;
    bool budget_follows_estimate = false;
    double spend = 0;
    double produced_avg_kbps = 0;
    std::optional<float> qp;
    bool probe_opening = false;
    bool capacity_evidence_seen = false;
    std::uint32_t capacity_peak_kbps = 0;
};

// The least encoder budget, whatever sets it (the rung, the brake, our
// queue, a drain's resume).
inline constexpr std::uint32_t kMinBudgetKbps = 120;
// The least a re-anchor prices the current rung at.
inline constexpr std::uint32_t kMinAnchorKbps = 120;
// The bounds of the top rung's ceiling, which the probe target stays under.
inline constexpr std::uint32_t kLeastCeilingKbps = 600;
inline constexpr std::uint32_t kMostCeilingKbps = 12'000;

// A rate clamped to 0 .. 4,294,967,295 and truncated toward zero; not a
// number reads as 0.
[[nodiscard]] std::uint32_t saturated_kbps(double value);
// A whole figure clamped to 0 .. 4,294,967,295.
[[nodiscard]] constexpr std::uint32_t saturated_u32(std::uint64_t value) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value > most ? most : value);
}

[[nodiscard]] std::uint32_t reference_kbps(std::uint32_t width, std::uint32_t height);
[[nodiscard]] PictureSize fit_to_rung(PictureSize source, std::uint32_t max_h);
[[nodiscard]] double fps_factor(const QualityPolicy& policy, std::uint32_t fps);
[[nodiscard]] double quality_ratio(const QualityPolicy& policy, QualityChoice choice);

[[nodiscard]] std::uint32_t quality_price_kbps(const QualityPolicy& policy, QualityChoice choice, PictureSize source,
                                               const Rung& rung);
[[nodiscard]] std::uint32_t absorb_cap_kbps(const QualityPolicy& policy, PictureSize source, const Rung& rung);

// The current rung of `ladder_in_force`, its index clamped to the last.
[[nodiscard]] const Rung& current_rung(const PriceInputs& in);

// The encoder's budget on the current rung before the brake and push-back.
[[nodiscard]] std::uint32_t rung_budget_kbps(const QualityPolicy& policy, const PriceInputs& in);
// The rung's cap when it, not the link, holds that budget down: the link
// affords the encoder more than the rung lets it spend. A quantiser read
// then prices the rung's cap against the content, not the link.
[[nodiscard]] std::optional<std::uint32_t> rung_cap_holding_budget(const QualityPolicy& policy, const PriceInputs& in);
[[nodiscard]] std::size_t fitting_rung_index(const QualityPolicy& policy, const PriceInputs& in, std::uint32_t kbps);
[[nodiscard]] bool rung_affordable(const QualityPolicy& policy, const PriceInputs& in, std::size_t index, double kbps,
                                   double current_pixels, std::uint32_t current_fps, bool content);
[[nodiscard]] std::uint32_t top_climb_price_kbps(const QualityPolicy& policy, PictureSize source);
[[nodiscard]] std::uint32_t probe_ceiling_kbps(const QualityPolicy& policy, const PriceInputs& in);
[[nodiscard]] bool below_top_climb_price(const QualityPolicy& policy, const PriceInputs& in);

// The session start's prices, on an assumed 1920 x 1080 source before any
// picture exists: the encoder's first budget and the first probe target.
inline constexpr PictureSize kAssumedStartSource{1920, 1080};
[[nodiscard]] std::uint32_t start_budget_kbps(const QualityPolicy& policy);
[[nodiscard]] std::uint32_t ladder_ceiling_kbps(const QualityPolicy& policy);

}  // namespace halvern::core::quality
