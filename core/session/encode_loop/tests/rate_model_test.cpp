#include "core/session/encode_loop/rate_model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvern::core::pipeline {
namespace {

// The skip pattern of `frames` decisions at a fixed belief, as "s" and "e".
std::string pattern(float belief, int frames) {
    EncodeRateModel m;
    m.set_belief(belief);
    std::string out;
    for (int i = 0; i < frames; ++i) out += m.should_skip() ? 's' : 'e';
    return out;
}

TEST(EncodeRateModel, SkipPatternsFollowTheBelief) {
    EXPECT_EQ(pattern(0.75f, 8), "sssessse");
    EXPECT_EQ(pattern(0.25f, 8), "seeeseee");
    EXPECT_EQ(pattern(0.5f, 6), "sesese");
    EXPECT_EQ(pattern(0.0f, 4), "eeee");
    EXPECT_EQ(pattern(0.96f, 50), std::string(24, 's') + "e" + std::string(24, 's') + "e");
}

TEST(EncodeRateModel, FirstKeyframeIsSpreadOverFifteenFrames) {
    capture::PipelineControls controls;
    controls.budget_kbps = 3000;
    EncodeRateModel m;
    m.tick(1, 30, controls);
    m.update(50'000, false);  // 400 kbits
    EXPECT_NEAR(m.keyframe_share(), 0.01333f, 1e-4);
    EXPECT_EQ(m.spread_frames_left(), 15u);
    EXPECT_FLOAT_EQ(m.spread_per_frame(), 400.0f / 15.0f);
    EXPECT_FLOAT_EQ(m.level(), 0.0f);
    // Each frame lets out 100 kbits and brings back 26.7 of the keyframe's.
    m.set_level(200);
    m.tick(1, 30, controls);
    EXPECT_NEAR(m.level(), 200 - 100 + 400.0f / 15.0f, 1e-3);
}

TEST(EncodeRateModel, SteadyDeltasAtBudgetKeepTheLevelDown) {
    capture::PipelineControls controls;
    controls.budget_kbps = 2400;
    EncodeRateModel m;
    m.set_belief(0.4f);
    for (int i = 0; i < 200; ++i) {
        m.tick(1, 30, controls);
        m.update(10'000, true);  // 80 kbits = 2400 / 30
        EXPECT_LE(m.level(), 80.0f);
    }
    EXPECT_LT(m.belief(), 0.001f);
    EXPECT_EQ(controls.drop_ratio.load(), 0u);
}

TEST(EncodeRateModel, OversizedDeltaIsSpreadAndABudgetDropScalesTheLevel) {
    capture::PipelineControls controls;
    controls.budget_kbps = 4000;
    EncodeRateModel m;
    m.tick(1, 30, controls);
    m.update(1000, true);
    m.update(4001, true);  // more than three times the running size
    EXPECT_EQ(m.spread_frames_left(), 15u);

    EncodeRateModel d;
    d.tick(0, 30, controls);
    d.set_level(1500);
    controls.budget_kbps = 1000;
    d.tick(0, 30, controls);
    EXPECT_FLOAT_EQ(d.level(), 375.0f);
    EXPECT_EQ(controls.fullness.load(), 75u);  // 375 over a threshold of 500
}

// An encoder that makes twice its budget (the quantiser at its ceiling on a
// picture the budget cannot carry): the model skips frames and publishes the
// share it throws away where quality control reads the frame dropper, over
// the policy's 0.25 within a second. (Its figures once went to cells no one
// read, and quality control's frame dropper stood at 0 while half the frames
// were thrown away.)
TEST(EncodeRateModel, AnEncoderOverItsBudgetIsSeenAsFramesThrownAway) {
    capture::PipelineControls controls;
    controls.budget_kbps = 1000;
    EncodeRateModel m;
    int skipped = 0;
    for (int frame = 1; frame <= 90; ++frame) {
        m.tick(1, 30, controls);
        if (m.should_skip()) {
            ++skipped;
        } else {
            m.update(2 * 1000 * 1000 / 8 / 30, true);  // twice 1000 kbit/s at 30 fps
        }
        if (frame == 30) {
            EXPECT_GT(controls.drop_ratio.load(), 25u) << "a second in";
        }
    }
    EXPECT_NEAR(static_cast<double>(controls.drop_ratio.load()) / 100.0, skipped / 90.0, 0.25);
}

TEST(EncodeRateModel, PercentagesArePublishedClamped) {
    capture::PipelineControls controls;
    controls.budget_kbps = 100;
    EncodeRateModel m;
    m.tick(0, 30, controls);
    m.set_level(300);  // six times the threshold of 50
    m.set_belief(0.96f);
    m.tick(0, 30, controls);
    EXPECT_EQ(controls.drop_ratio.load(), 96u);
    EXPECT_EQ(controls.fullness.load(), 600u);
}

}  // namespace
}  // namespace halvern::core::pipeline
