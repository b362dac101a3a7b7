#pragma once
// How many screen pixels the system moves the cursor for one count of a
// relative move: a model from the pointer settings (display scale × pointer
// speed factor), a measured gain that replaces it when the cursor
// disagrees, and with acceleration on a gain learned per report size.
// Lives inside the cursor sync, under its lock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.hpp"
#include "platform/cursor.hpp"

namespace halvern::input {

using platform::PointerSettingsRead;

[[nodiscard]] double speed_factor(std::uint32_t speed);
// max(|cx|, |cy|) + 0.5 × min(|cx|, |cy|).
[[nodiscard]] double report_size(double cx, double cy);
// The report size's class, 0 to 12.
[[nodiscard]] std::size_t size_class(double size);

struct GainSums {
    double pixels = 0, lengths = 0, sizes = 0, weight = 0;
    std::uint32_t samples = 0;
};

class GainModel {
public:
    GainModel();

    // (source, pixels per count).
    [[nodiscard]] std::pair<std::string_view, double> gain_at(double size) const;
    [[nodiscard]] std::pair<std::string_view, double> typical_gain() const;
    // The smallest gain known: the model's, or a learned class's if smaller.
    [[nodiscard]] double smallest_gain() const;
    // One exact move that showed alone and passed the consistency check:
    // the counts sent and the cursor's motion. Adds to `obs` (pixels,
    // lengths) and `obs_sizes` (sizes, weight) for the window's line.
    void learn_gain(double cx, double cy, double mx, double my, std::pair<double, double>& obs);

    // Re-reads at most once a second (always after `mark_due`); answers
    // whether the settings changed after having been known (the cursor
    // sync then forgets its tracking).
    bool refresh_pointer_settings(platform::CursorSystem& system, base::Instant now);
    // The next refresh reads and logs with `reason` ("session start", "first move").
    void mark_due(std::string reason);

    [[nodiscard]] const PointerSettingsRead& settings() const { return settings_; }
    [[nodiscard]] bool epp() const { return settings_.epp; }
    [[nodiscard]] double model_gain() const { return model_gain_; }
    [[nodiscard]] bool measured() const { return measured_mode_; }
    [[nodiscard]] const std::array<GainSums, 13>& classes() const { return classes_; }
    [[nodiscard]] std::uint32_t class_samples(std::size_t c) const { return classes_[c].samples; }

private:
    void rebuild(const PointerSettingsRead& s);

    PointerSettingsRead settings_;
    bool settings_known_ = false;
    std::optional<base::Instant> read_at_;
    bool unreadable_said_ = false;
    std::string reason_ = "first move";
    double model_gain_ = 1.0;
    double measured_gain_ = 1.0;
    bool measured_mode_ = false;
    std::array<GainSums, 13> classes_{};
    GainSums global_{};
};

}  // namespace halvern::input
