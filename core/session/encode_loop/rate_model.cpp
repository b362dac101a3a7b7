#include "core/session/encode_loop/rate_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace halvern::core::pipeline {
namespace {

constexpr float kShareDecay = 0.99f;
constexpr float kDeltaWeight = 0.9f;
constexpr float kBeliefCap = 0.96f;
constexpr float kSkipRunSeconds = 4.0f;

std::uint32_t percent(float v) {
    float p = std::clamp(v * 100.0f, 0.0f, 10'000.0f);
    return static_cast<std::uint32_t>(p);
}

// Rounded to the nearest whole number, as a truncation of v + 0.5.
std::int64_t rounded(float v) { return static_cast<std::int64_t>(v + 0.5f); }

}  // namespace

void EncodeRateModel::tick(std::uint32_t n, std::uint32_t arrival_fps, capture::PipelineControls& controls) {
    const float r = static_cast<float>(std::max<std::uint32_t>(arrival_fps, 1));
    const std::uint32_t b = controls.budget_kbps.load(std::memory_order_relaxed);
    if (b > 0) {
        const float budget = static_cast<float>(b);
        threshold_ = budget * 0.5f;
        if (budget_ > 0 && budget < budget_ && level_ > threshold_) level_ *= budget / budget_;
        level_ = std::min(level_, 3.0f * budget);
        budget_ = budget;
        frame_rate_ = r;
    }
    if (n > 0) {
        spread_max_ = std::max(r * 0.5f, 5.0f);
        for (std::uint32_t i = 0; i < n; ++i) {
            float drop = budget_ / r;
            if (spread_left_ > 0) drop -= spread_per_frame_;
            level_ = std::max(level_ - drop, 0.0f);
            const float factor = level_ > 1.3f * threshold_ ? 0.8f : 0.9f;
            if (level_ > threshold_) {
                belief_ = factor * belief_ + (1.0f - factor);
                if (under_) over_latch_ = true;
            } else {
                belief_ = factor * belief_;
            }
            belief_ = std::min(belief_, kBeliefCap);
            if (spread_left_ > 0) --spread_left_;
            under_ = level_ < threshold_;
        }
    }
    // The model is the encoder's frame dropper as quality control reads it:
    // the belief is the share of frames it throws away, the level over the
    // threshold how full its buffer stands.
    controls.drop_ratio.store(percent(belief_), std::memory_order_relaxed);
    controls.fullness.store(threshold_ > 0 ? percent(level_ / threshold_) : 0, std::memory_order_relaxed);
}

bool EncodeRateModel::should_skip() {
    if (over_latch_) {
        over_latch_ = false;
        run_ = 0;
    }
    const float b = belief_;
    const std::int64_t run = std::abs(static_cast<std::int64_t>(run_));
    if (b >= 0.5f) {
        const std::int64_t k = rounded(1.0f / std::max(1.0f - b, 0.00001f) - 1.0f);
        const std::int64_t limit = static_cast<std::int64_t>(frame_rate_ * kSkipRunSeconds);
        if (run < std::min(k, limit)) {
            run_ = static_cast<std::int32_t>(run + 1);
            return true;
        }
        run_ = 0;
        return false;
    }
    if (b > 0.0f) {
        const std::int64_t k = rounded((1.0f - b) / std::max(b, 0.00001f));
        if (run >= k) {
            run_ = 0;
            return false;
        }
        if (run_ == 0) {
            run_ = -1;
            return true;
        }
        run_ = static_cast<std::int32_t>(-(run + 1));
        return false;
    }
    run_ = 0;
    return false;
}

void EncodeRateModel::update(std::uint64_t bytes, bool delta) {
    const float e = static_cast<float>(bytes) * 8.0f / 1000.0f;
    float added = e;
    if (delta) {
        if (delta_size_ >= 0 && e > 3.0f * delta_size_ && spread_left_ == 0) {
            const float count = std::round(spread_max_);
            spread_left_ = static_cast<std::uint32_t>(count);
            spread_per_frame_ = e / count;
            added = 0;
        } else {
            delta_size_ = delta_size_ < 0 ? e : 0.1f * e + kDeltaWeight * delta_size_;
        }
        keyframe_share_ *= kShareDecay;
    } else {
        keyframe_share_ = 0.01f + kShareDecay * keyframe_share_;
        if (spread_left_ == 0) {
            const float count = std::round(keyframe_share_ > 0.00001f ? std::min(1.0f / keyframe_share_, spread_max_)
                                                                     : spread_max_);
            spread_left_ = static_cast<std::uint32_t>(count);
            spread_per_frame_ = e / count;
            added = 0;
        }
    }
    level_ = std::min(level_ + added, 3.0f * budget_);
}

}  // namespace halvern::core::pipeline
