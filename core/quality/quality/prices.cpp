#include "core/quality/quality/prices.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace halvern::core::quality {
namespace {

struct ReferenceRow {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t kbps;
};

constexpr std::array<ReferenceRow, 13> kReference{{
    {640, 480, 400},
    {800, 600, 500},
    {1024, 768, 800},
    {1280, 720, 1000},
    {1366, 768, 1100},
    {1440, 900, 1300},
    {1600, 900, 1500},
    {1920, 1080, 2073},
    {2048, 1080, 2200},
    {2560, 1440, 3000},
    {3440, 1440, 4000},
    {3840, 2160, 5000},
    {7680, 4320, 12000},
}};

constexpr double kU32Max = 4294967295.0;

// Reference price times the frame-rate factor of a rung on the source.
double rated_reference(const QualityPolicy& policy, PictureSize source, const Rung& rung) {
    const auto picture = fit_to_rung(source, rung.max_h);
    return static_cast<double>(reference_kbps(picture.width, picture.height)) * fps_factor(policy, rung.fps);
}

std::uint32_t top_ceiling(const QualityPolicy& policy, PictureSize source) {
    const auto cap = std::max(absorb_cap_kbps(policy, source, policy.ladder.front()), kLeastCeilingKbps);
    return std::min(cap, kMostCeilingKbps);
}

}  // namespace

std::uint32_t saturated_kbps(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    if (value >= kU32Max) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

std::uint32_t reference_kbps(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    const ReferenceRow* nearest = &kReference.front();
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (const auto& row : kReference) {
        const std::uint64_t row_pixels = std::uint64_t{row.width} * row.height;
        const std::uint64_t distance = pixels > row_pixels ? pixels - row_pixels : row_pixels - pixels;
        if (distance < best) {
            best = distance;
            nearest = &row;
        }
    }
    // Up to 2^64 pixels times a 14-bit rate: wider than 64 bits.
    __extension__ using u128 = unsigned __int128;
    const u128 scaled = static_cast<u128>(pixels) * nearest->kbps / (u128{nearest->width} * nearest->height);
    return scaled > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                               : static_cast<std::uint32_t>(scaled);
}

PictureSize fit_to_rung(PictureSize source, std::uint32_t max_h) {
    PictureSize out = source;
    if (!(source.width < (1u << 31) && source.height <= max_h)) {
        const double first = 2147483647.0 / source.width;
        double s = std::min(first, static_cast<double>(max_h) / source.height);
        if (std::isnan(s)) s = first;
        out.width = saturated_kbps(std::round(source.width * s));
        out.height = saturated_kbps(std::round(source.height * s));
    }
    // Encoders want even sizes, and no picture is thinner than 2.
    const auto even = [](std::uint32_t v) { return (v & ~1u) < 3 ? 2u : (v & ~1u); };
    return {even(out.width), even(out.height)};
}

double fps_factor(const QualityPolicy& policy, std::uint32_t fps) {
    const double ratio = static_cast<double>(fps) / 30.0;
    if (policy.fps_factor_exp == 0.5) return std::sqrt(ratio);
    return std::pow(ratio, policy.fps_factor_exp);
}

double quality_ratio(const QualityPolicy& policy, QualityChoice choice) {
    switch (choice.kind) {
        case QualityChoice::Kind::Best: return policy.quality_ratio_best;
        case QualityChoice::Kind::Balanced: return policy.quality_ratio_balanced;
        case QualityChoice::Kind::Low: return policy.quality_ratio_low;
        case QualityChoice::Kind::Explicit: return choice.ratio;
    }
    return policy.quality_ratio_balanced;
}

std::uint32_t quality_price_kbps(const QualityPolicy& policy, QualityChoice choice, PictureSize source,
                                 const Rung& rung) {
    return saturated_kbps(quality_ratio(policy, choice) * rated_reference(policy, source, rung));
}

std::uint32_t absorb_cap_kbps(const QualityPolicy& policy, PictureSize source, const Rung& rung) {
    return saturated_kbps(rated_reference(policy, source, rung) * policy.absorb_ratio);
}

const Rung& current_rung(const PriceInputs& in) {
    return in.ladder_in_force[std::min(in.rung_index, in.ladder_in_force.size() - 1)];
}

namespace {

// What the link affords the encoder on the current rung, before the rung's
// cap; none while no media flows or nothing is estimated yet.
std::optional<std::uint32_t> link_price_kbps(const QualityPolicy& policy, const PriceInputs& in) {
    if (!in.media_flowing || in.estimate_kbps == 0) return std::nullopt;
    std::uint64_t basis = in.estimate_kbps;
    const std::uint32_t held_capacity = in.collapse_hold ? in.capacity_kbps : 0;
    if (!in.budget_follows_estimate) basis = std::max({basis, std::uint64_t{in.informative_kbps}, std::uint64_t{held_capacity}});
    if (in.spend >= static_cast<double>(policy.trying_share)) {
        const std::uint64_t e = std::max(in.informative_kbps, held_capacity);
        std::uint64_t largest = 0;
        for (const auto v : in.recent_egress) largest = std::max<std::uint64_t>(largest, v);
        const std::uint64_t g = std::max(largest, e * policy.loaded_share_pct / 100);
        basis = std::min(basis, policy.explore_margin_kbps + g * policy.explore_growth_pct / 100);
    }
    return saturated_u32(basis * policy.spend_pct / 100);
}

std::uint32_t rung_cap_kbps(const QualityPolicy& policy, const PriceInputs& in) {
    return std::max(absorb_cap_kbps(policy, in.source, current_rung(in)), kMinBudgetKbps);
}

}  // namespace

std::uint32_t rung_budget_kbps(const QualityPolicy& policy, const PriceInputs& in) {
    const auto link = link_price_kbps(policy, in);
    const std::uint32_t price = link ? *link : quality_price_kbps(policy, in.choice, in.source, current_rung(in));
    return std::max(kMinBudgetKbps, std::min(price, rung_cap_kbps(policy, in)));
}

std::optional<std::uint32_t> rung_cap_holding_budget(const QualityPolicy& policy, const PriceInputs& in) {
    const auto link = link_price_kbps(policy, in);
    const auto cap = rung_cap_kbps(policy, in);
    if (!link || *link <= cap) return std::nullopt;
    return cap;
}

std::size_t fitting_rung_index(const QualityPolicy& policy, const PriceInputs& in, std::uint32_t kbps) {
    const std::size_t last = in.ladder_in_force.size() - 1;
    for (std::size_t i = in.rung_index; i < in.ladder_in_force.size(); ++i) {
        const double price = quality_price_kbps(policy, in.choice, in.source, in.ladder_in_force[i]);
        if (static_cast<double>(kbps) >= price * policy.up_headroom) return i;
    }
    return last;
}

bool rung_affordable(const QualityPolicy& policy, const PriceInputs& in, std::size_t index, double kbps,
                     double current_pixels, std::uint32_t current_fps, bool content) {
    const Rung& rung = in.ladder_in_force[std::min(index, in.ladder_in_force.size() - 1)];
    double price = quality_price_kbps(policy, in.choice, in.source, rung);
    if (content) {
        const auto picture = fit_to_rung(in.source, rung.max_h);
        const double pixels = static_cast<double>(picture.width) * picture.height;
        float q = 1.0f;
        if (in.qp) q = std::min(std::exp2((*in.qp - policy.qp_up) / 6.0f), 1.0f);
        const double f = (pixels / current_pixels) * in.produced_avg_kbps *
                         (fps_factor(policy, rung.fps) / fps_factor(policy, current_fps)) * static_cast<double>(q);
        if (!std::isnan(f)) price = std::max(price, f);
    }
    return kbps >= price * policy.up_headroom;
}

std::uint32_t top_climb_price_kbps(const QualityPolicy& policy, PictureSize source) {
    const Rung& top = policy.ladder.front();
    const double rated = rated_reference(policy, source, top);
    const auto balanced = saturated_kbps(static_cast<double>(policy.quality_ratio_balanced) * rated);
    const auto climb = saturated_kbps(policy.up_headroom * balanced / policy.probe_capacity_multiple);
    const auto cap = std::max(saturated_kbps(rated * policy.absorb_ratio), kLeastCeilingKbps);
    return std::max(kLeastCeilingKbps, std::min({climb, cap, kMostCeilingKbps}));
}

std::uint32_t probe_ceiling_kbps(const QualityPolicy& policy, const PriceInputs& in) {
    const auto cap = top_ceiling(policy, in.source);
    if (in.probe_opening) return cap;
    const auto climb = top_climb_price_kbps(policy, in.source);
    const std::uint64_t basis =
        in.capacity_evidence_seen ? std::max(in.informative_kbps, in.capacity_kbps) : in.best_estimate_kbps;
    const auto v = saturated_u32(basis * policy.probe_capacity_multiple);
    return std::min(cap, std::max(climb, v));
}

bool below_top_climb_price(const QualityPolicy& policy, const PriceInputs& in) {
    const auto top_cap = std::max(absorb_cap_kbps(policy, in.source, policy.ladder.front()), kLeastCeilingKbps);
    const auto line = std::min(top_cap, top_climb_price_kbps(policy, in.source));
    const auto basis = in.capacity_evidence_seen ? in.capacity_peak_kbps : in.best_estimate_kbps;
    return basis < line;
}

std::uint32_t start_budget_kbps(const QualityPolicy& policy) {
    const auto index = std::min<std::size_t>(policy.start_rung_index, policy.ladder.size() - 1);
    return saturated_kbps(static_cast<double>(policy.quality_ratio_balanced) *
                          rated_reference(policy, kAssumedStartSource, policy.ladder[index]));
}

std::uint32_t ladder_ceiling_kbps(const QualityPolicy& policy) { return top_ceiling(policy, kAssumedStartSource); }

}  // namespace halvern::core::quality
