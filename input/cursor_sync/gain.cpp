/*
 * Answers how many pixels the cursor moves per count sent, from two inputs: the pointer settings
 * and the cursor motion fed back through learn_gain. refresh_pointer_settings reads and corrects
 * the settings and, when they differ, has rebuild recompute the linear gain and drop what was
 * learned. learn_gain keeps decaying sums per report size and over all sizes. With acceleration
 * on, gain_at draws a curve through the per-size sums; with it off, it answers the linear gain or
 * the measured one.
 */
#include "input/cursor_sync/gain.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "input/cursor_sync/log_target.hpp"

namespace halvern::input {
namespace {

using cursor_sync::kTarget;

// Old sums shrink by the factor before the new sample is added, so pixels / lengths is an average
// that favours recent moves. The weight settles near 1 / (1 - factor): about 5 at 0.8 and about 33
// at 0.97.
void add_sample(GainSums& s, double factor, double pixels, double length, double size) {
    s.pixels = factor * s.pixels + pixels;
    s.lengths = factor * s.lengths + length;
    s.sizes = factor * s.sizes + size;
    s.weight = factor * s.weight + 1;
    // The count does not decay and stops at its maximum; wrapping to 0 would make a learned class
    // look empty.
    if (s.samples < UINT32_MAX) ++s.samples;
}

}  // namespace

double speed_factor(std::uint32_t speed) {
    static constexpr double kLow[] = {1.0 / 32, 1.0 / 16, 1.0 / 8, 2.0 / 8, 3.0 / 8,
                                      4.0 / 8,  5.0 / 8,  6.0 / 8, 7.0 / 8, 1.0};
    // Also keeps the table index in range, as speed 0 would index far outside kLow.
    speed = std::clamp<std::uint32_t>(speed, 1, 20);
    if (speed <= 10) return kLow[speed - 1];
    // Above 10 each step adds a quarter: 14 gives 2.0, 20 gives 3.5.
    return 1.0 + 0.25 * (speed - 10);
}

double report_size(double cx, double cy) {
    const double ax = std::abs(cx), ay = std::abs(cy);
    return std::max(ax, ay) + 0.5 * std::min(ax, ay);
}

std::size_t size_class(double size) {
    static constexpr double kBounds[] = {1.5, 2.5, 3.5, 5.5, 8.5, 12.5, 18.5, 26.5, 38.5, 56.5, 80.5, 128.5};
    // A size equal to a bound falls in the class above it, and 12 is the last index of classes_.
    for (std::size_t i = 0; i < 12; ++i) {
        if (size < kBounds[i]) return i;
    }
    return 12;
}

// settings_known_ stays false, so the first refresh replaces these defaults without reporting a
// change.
GainModel::GainModel() { rebuild(PointerSettingsRead{96, 10, 0, 0, false, "unknown"}); }

void GainModel::rebuild(const PointerSettingsRead& s) {
    settings_ = s;
    model_gain_ = s.dpi / 96.0 * speed_factor(s.speed);
    // The learned sums describe the old settings and go with them. measured_gain_ can keep its old
    // value: it is read only in measured mode, and learn_gain sets it on entering.
    measured_mode_ = false;
    classes_ = {};
    global_ = {};
}

std::pair<std::string_view, double> GainModel::gain_at(double size) const {
    if (!settings_.epp) {
        return measured_mode_ ? std::pair<std::string_view, double>{"measured", measured_gain_}
                              : std::pair<std::string_view, double>{"model", model_gain_};
    }
    // Classes cover ascending size ranges and a mean stays inside its own range, so the points
    // come out sorted by size, as the interpolation below requires.
    std::vector<std::pair<double, double>> points;
    for (const auto& c : classes_) {
        if (c.samples > 0 && c.weight > 0 && c.lengths > 0) points.emplace_back(c.sizes / c.weight, c.pixels / c.lengths);
    }
    if (points.empty()) return {"seed", model_gain_};
    double g = 0;
    if (points.size() == 1) {
        const auto [m, l] = points[0];
        // One point gives no slope, so the gain follows the square root of the size, within half
        // and double the learned gain. With gain 2 at size 4, size 9 gives 2 × sqrt(9 / 4) = 3.
        g = std::clamp(l * std::sqrt(std::max(size, 0.5) / m), 0.5 * l, 2 * l);
    } else {
        const auto& first = points.front();
        const auto& second = points[1];
        const auto& last = points.back();
        const auto& before_last = points[points.size() - 2];
        if (size <= first.first) {
            const double dx = second.first - first.first;
            // Extends the line through the first two points only if it rises and they lie at least
            // 1 apart, since a tiny dx would magnify noise. Points (4, 1) and (12, 3) have slope
            // 0.25, so size 3 gives 0.75; the floor is half the first gain.
            if (second.second > first.second && dx >= 1) {
                g = std::max(first.second + (size - first.first) * (second.second - first.second) / dx,
                             0.5 * first.second);
            } else {
                g = first.second;
            }
        } else if (size >= last.first) {
            const double dx = last.first - before_last.first;
            // The same at the upper end, capped at double the last gain: with those points size 30
            // would give 7.5 and gets 6.
            if (last.second > before_last.second && dx >= 1) {
                g = std::min(last.second + (size - last.first) * (last.second - before_last.second) / dx,
                             2 * last.second);
            } else {
                g = last.second;
            }
        } else {
            // The size lies strictly between the end points here, so a segment is found.
            for (std::size_t i = 1; i < points.size(); ++i) {
                if (size <= points[i].first) {
                    const auto& a = points[i - 1];
                    const auto& b = points[i];
                    g = a.second + (size - a.first) * (b.second - a.second) / (b.first - a.first);
                    break;
                }
            }
        }
    }
    return {"learned", std::max(g, 0.02)};
}

std::pair<std::string_view, double> GainModel::typical_gain() const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < classes_.size(); ++i) {
        // On equal counts the larger size class wins. The counts cover the whole time since the
        // last rebuild, not just recent moves.
        if (classes_[i].samples > 0 && classes_[i].weight > 0 &&
            (!best || classes_[i].samples >= classes_[*best].samples)) {
            best = i;
        }
    }
    if (!best) return gain_at(10);
    return gain_at(classes_[*best].sizes / classes_[*best].weight);
}

double GainModel::smallest_gain() const {
    double g = model_gain_;
    for (const auto& c : classes_) {
        if (c.samples > 0 && c.lengths > 0) g = std::min(g, c.pixels / c.lengths);
    }
    return g;
}

void GainModel::learn_gain(double cx, double cy, double mx, double my, std::pair<double, double>& obs) {
    const double len = std::hypot(cx, cy);
    if (len < 1) return;
    // Only motion along the sent direction counts: counts (10, 0) with motion (11, 3) project to
    // 11, a ratio of 1.1. Backward motion gives a negative ratio and is dropped below.
    const double projected = (mx * cx + my * cy) / len;
    const double ratio = projected / len;
    if (ratio < 0.02 || ratio > 40) return;
    const double size = report_size(cx, cy);
    add_sample(classes_[size_class(size)], 0.8, projected, len, size);
    add_sample(global_, 0.97, projected, len, size);
    obs.first += projected;
    obs.second += len;
    // Switching to the measured gain is for the linear case only and waits for the 30th accepted
    // sample, so a few odd moves cannot cause it.
    if (settings_.epp || global_.samples <= 29 || global_.lengths <= 0) return;
    const double measured = global_.pixels / global_.lengths;
    const double deviation = std::abs(measured / model_gain_ - 1);
    if (measured_mode_) {
        // Entering takes more than 12% deviation and leaving less than 5%, so a gain in between
        // does not flip the mode back and forth. The stored gain follows the average only after a
        // drift of more than 5%.
        if (deviation < 0.05) {
            measured_mode_ = false;
            HLOG_DEBUG(kTarget, "cursor sync: the measured gain agrees with the model again; using the model",
                       {"measured", measured}, {"model", model_gain_});
        } else if (std::abs(measured / measured_gain_ - 1) > 0.05) {
            measured_gain_ = measured;
        }
    } else if (deviation > 0.12) {
        measured_mode_ = true;
        measured_gain_ = measured;
        HLOG_WARN(kTarget,
                  "cursor sync: Windows moves the cursor by another amount per count than the model (display scale × "
                  "pointer speed) says; exact moves use what it measures",
                  {"measured", measured}, {"model", model_gain_}, {"samples", global_.samples});
    }
}

// With settings_known_ cleared, the next read rebuilds and logs even if the values are the same,
// and is not reported as a change.
void GainModel::mark_due(std::string reason) {
    read_at_.reset();
    settings_known_ = false;
    reason_ = std::move(reason);
}

bool GainModel::refresh_pointer_settings(platform::CursorSystem& system, base::Instant now) {
    // A time earlier than the last read also reads again, so a clock stepping back cannot hold
    // reads off.
    if (read_at_ && now >= *read_at_ && now - *read_at_ < std::chrono::seconds(1)) return false;
    // Set before the read, so failing reads are spaced out too.
    read_at_ = now;
    auto read = system.pointer_settings();
    PointerSettingsRead s;
    if (!read) {
        if (!unreadable_said_) {
            unreadable_said_ = true;
            HLOG_DEBUG(kTarget,
                       "cursor sync: pointer settings unreadable; keeping the last ones (before any: 96 dpi, no "
                       "acceleration, speed 10)",
                       {"error", read.error().display()});
        }
        // Known settings and the learning survive a failed read. With none known, the defaults
        // pass on below like a successful read and count as known afterwards.
        if (settings_known_) return false;
        s = PointerSettingsRead{96, 10, 0, 0, false, "unknown"};
    } else {
        if (unreadable_said_) {
            unreadable_said_ = false;
            HLOG_DEBUG(kTarget, "cursor sync: pointer settings readable again");
        }
        s = *read;
    }
    const std::uint32_t dpi_read = s.dpi, speed_read = s.speed;
    if (s.dpi == 0) s.dpi = 96;
    s.speed = std::clamp<std::uint32_t>(s.speed, 1, 20);
    if (dpi_read == 0 || speed_read < 1 || speed_read > 20) {
        HLOG_DYN(log::Level::Debug, kTarget,
                 fmt::format("cursor sync: pointer settings out of range; read as {} dpi, speed {}", s.dpi, s.speed),
                 {"dpi", dpi_read}, {"speed", speed_read});
    }
    // Compares the corrected values, so dpi 0 and 96 are equal. A change in the thresholds or the
    // awareness also drops the learning, although neither enters the linear gain.
    const bool same = settings_known_ && s.dpi == settings_.dpi && s.speed == settings_.speed &&
                      s.threshold1 == settings_.threshold1 && s.threshold2 == settings_.threshold2 &&
                      s.epp == settings_.epp && s.awareness == settings_.awareness;
    if (same) return false;
    const bool was_known = settings_known_;
    rebuild(s);
    settings_known_ = true;
    const std::string reason = was_known ? std::string("changed") : reason_;
    HLOG_DEBUG(kTarget, "cursor sync: pointer settings", {"reason", reason}, {"dpi", s.dpi}, {"scale", s.dpi / 96.0},
               {"epp", s.epp}, {"speed", s.speed}, {"speed_factor", speed_factor(s.speed)},
               {"thresholds", fmt::format("{},{}", s.threshold1, s.threshold2)}, {"awareness", s.awareness},
               {"gain_model", s.epp ? "learned per report size (Windows' acceleration), seeded with the linear gain"
                                    : "linear: scale × speed factor"},
               {"px_per_count", model_gain_});
    return was_known;
}

}  // namespace halvern::input
