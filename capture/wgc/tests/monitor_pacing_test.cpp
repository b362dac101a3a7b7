// The X11 monitor source's refresh ticks against the frame pacing that
// follows them in the monitor capture: at the rung's rate of the refresh,
// the pacing keeps every picture the ticks give, whatever the screen does.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/pace/pace.hpp"
#include "platform/testing/screen_frames.hpp"

namespace halvern::capture {
namespace {

using platform::testing::drawing;
using platform::testing::FrameTime;
using std::chrono::microseconds;

const microseconds kRefresh(16'666);  // a 60 Hz mode

struct Paced {
    std::size_t given = 0;
    std::size_t kept = 0;
};

Paced pace_all(const std::vector<platform::testing::GivenPicture>& pictures, std::uint32_t fps) {
    Paced p;
    std::optional<base::Instant> due;
    for (const auto& picture : pictures) {
        ++p.given;
        auto decision = pace_frame(picture.given, due, pacing_interval(fps));
        due = decision.next_due;
        if (decision.keep) ++p.kept;
    }
    return p;
}

TEST(MonitorTicksAndPacing, ThePacingKeepsEveryPictureTheTicksGive) {
    const std::vector<microseconds> jitter = {microseconds(800),    microseconds(-600), microseconds(300),
                                              microseconds(-1'200), microseconds(1'100), microseconds(0),
                                              microseconds(-300),   microseconds(500)};
    struct Case {
        std::string what;
        platform::testing::Drawing drawing;
        microseconds read, late;
    };
    std::vector<Case> cases;
    const microseconds until(10'000'000), none(0), read(1'500);
    for (int phase_ms = 0; phase_ms < 17; phase_ms += 2) {
        cases.push_back({"60 a second at " + std::to_string(phase_ms) + " ms",
                         drawing(60, microseconds(phase_ms * 1'000 + 300), until), read, none});
        cases.push_back({"120 a second at " + std::to_string(phase_ms) + " ms",
                         drawing(120, microseconds(phase_ms * 1'000 + 300), until), read, none});
    }
    // A screen that stalls and starts its schedule again moves its phase:
    // a frame given late for it must not be one that makes the pacing start
    // again just before an on-time picture.
    for (auto stall : {microseconds(3'000), microseconds(6'000), microseconds(9'000), microseconds(12'000),
                       microseconds(20'000)}) {
        cases.push_back({"120 a second stalling " + std::to_string(stall.count()) + " us",
                         drawing(120, microseconds(2'000), until, jitter, 29, stall), read, none});
        cases.push_back({"60 a second stalling " + std::to_string(stall.count()) + " us",
                         drawing(60, microseconds(7'000), until, jitter, 17, stall), read, none});
    }
    cases.push_back({"120 a second, late wakes", drawing(120, microseconds(2'000), until, jitter), microseconds(4'000),
                     microseconds(2'000)});
    cases.push_back({"59.94 a second", drawing(59.94, microseconds(2'000), until), read, none});
    cases.push_back({"60.1 a second", drawing(60.1, microseconds(2'000), until), read, none});
    cases.push_back({"144 a second", drawing(144, microseconds(2'000), until, jitter), read, none});
    for (const Case& c : cases) {
        const auto landings = platform::testing::frames(c.drawing);
        auto pictures = platform::testing::give_pictures(landings, FrameTime{} + until, kRefresh, c.read, c.late);
        const Paced at60 = pace_all(pictures, 60);
        EXPECT_EQ(at60.kept, at60.given) << c.what;
        // Every frame of the screen, sixty a second at most (a stall longer
        // than a refresh leaves one without a frame).
        EXPECT_GE(at60.given, std::min<std::size_t>(landings.size(), 600) * 98 / 100) << c.what;
        // At half the refresh the pacing keeps thirty a second.
        const Paced at30 = pace_all(pictures, 30);
        EXPECT_GE(at30.kept, 297u) << c.what;
        EXPECT_LE(at30.kept, 301u) << c.what;
    }
}

}  // namespace
}  // namespace halvern::capture
