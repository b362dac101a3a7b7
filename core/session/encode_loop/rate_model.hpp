#pragma once
// The encode loop's own picture of how many encoded kilobits still sit
// beyond what the budget let out. Keyframes and oversized delta frames are
// spread over the next frames; while the model believes it is over budget it
// skips frames before encoding, roughly a share of frames equal to its
// belief. Encode thread only.

#include <cstdint>

#include "capture/capturer/pipeline_controls.hpp"

namespace halvern::core::pipeline {

class EncodeRateModel {
public:
    // For the n frames of one turn; reads the budget, publishes the two
    // percentages.
    void tick(std::uint32_t n, std::uint32_t arrival_fps, capture::PipelineControls& controls);
    // Only for a frame with no keyframe owed: true when it is to be skipped.
    [[nodiscard]] bool should_skip();
    void update(std::uint64_t bytes, bool delta);

    [[nodiscard]] float belief() const { return belief_; }
    [[nodiscard]] float level() const { return level_; }
    [[nodiscard]] float keyframe_share() const { return keyframe_share_; }
    [[nodiscard]] std::uint32_t spread_frames_left() const { return spread_left_; }
    [[nodiscard]] float spread_per_frame() const { return spread_per_frame_; }
    // For tests that start from a given belief or level.
    void set_belief(float b) { belief_ = b; }
    void set_level(float l) { level_ = l; }

private:
    float keyframe_share_ = 1.0f / 300.0f;
    float delta_size_ = -1.0f;
    float belief_ = 0.0f;
    float level_ = 0.0f;
    float threshold_ = 150.0f;
    float budget_ = 300.0f;
    float frame_rate_ = 30.0f;
    std::uint32_t spread_left_ = 0;
    float spread_per_frame_ = 0.0f;
    float spread_max_ = 15.0f;
    std::int32_t run_ = 0;
    bool over_latch_ = false;
    bool under_ = true;
};

}  // namespace halvern::core::pipeline
