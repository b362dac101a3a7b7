#include "platform/linux/refresh_tick.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/testing/screen_frames.hpp"

namespace halvern::platform::x11 {
namespace {

using testing::Drawing;
using testing::FrameTime;
using testing::GivenPicture;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

const microseconds kRefresh(16'666);  // a 60 Hz mode
const FrameTime t0{};

// Ticks of a fixed phase, set by the first picture and kept while pictures
// come: what the screen is measured against.
class PlainTicks {
public:
    explicit PlainTicks(microseconds refresh) : refresh_(refresh) {}
    void changed(FrameTime) {}
    [[nodiscard]] FrameTime ready_at(FrameTime now) const { return tick_.value_or(now); }
    void given(FrameTime now) { tick_ = tick_ && now - *tick_ < refresh_ ? *tick_ + refresh_ : now + refresh_; }
    [[nodiscard]] std::optional<FrameTime> tick() const { return tick_; }

private:
    microseconds refresh_;
    std::optional<FrameTime> tick_;
};

template <class Ticks = RefreshTicks>
std::vector<GivenPicture> give(const Drawing& d, microseconds read = microseconds(1'500),
                               microseconds late = microseconds(0)) {
    return testing::give_pictures<Ticks>(testing::frames(d), t0 + d.until, kRefresh, read, late);
}

struct Figures {
    std::size_t pictures = 0;  // given in the second looked at
    microseconds worst_age{0};
    microseconds mean_age{0};
};

// The pictures given in [from, from + 1 s): how many, and how old the frame
// each shows was when it was given.
Figures second_from(const std::vector<GivenPicture>& pictures, microseconds from) {
    Figures f;
    microseconds sum{0};
    for (const GivenPicture& p : pictures) {
        if (p.given < t0 + from || p.given >= t0 + from + std::chrono::seconds(1)) continue;
        ++f.pictures;
        const auto age = std::chrono::duration_cast<microseconds>(p.given - p.shows.value_or(p.given));
        f.worst_age = std::max(f.worst_age, age);
        sum += age;
    }
    if (f.pictures) f.mean_age = sum / static_cast<long long>(f.pictures);
    return f;
}

// No picture before its tick, and each tick at least seven eighths of a
// refresh after the one before: at most one picture a refresh.
void expect_paced(const std::vector<GivenPicture>& pictures, const std::string& what) {
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_GE(pictures[i].given, pictures[i].earliest) << what << ", picture " << i;
        EXPECT_GE(pictures[i].earliest - pictures[i - 1].earliest, kRefresh - kRefresh / 8) << what << ", picture " << i;
    }
}

const std::vector<microseconds> kJitter = {microseconds(800),    microseconds(-600), microseconds(300),
                                           microseconds(-1'200), microseconds(1'100), microseconds(0),
                                           microseconds(-300),   microseconds(500)};

TEST(RefreshTicks, AScreenDrawingOnceARefreshIsGivenAsItLandsAtEveryPhase) {
    for (int phase_ms = 0; phase_ms < 17; ++phase_ms) {
        const std::string what = "phase " + std::to_string(phase_ms) + " ms";
        auto pictures = give(testing::drawing(60, microseconds(phase_ms * 1'000 + 300), microseconds(3'000'000)));
        auto f = second_from(pictures, microseconds(1'000'000));
        EXPECT_GE(f.pictures, 59u) << what;
        EXPECT_LE(f.pictures, 61u) << what;
        EXPECT_LE(f.worst_age, microseconds(1'000)) << what;
        expect_paced(pictures, what);
    }
}

TEST(RefreshTicks, ScreensSlowerOrFasterThanTheRefreshKeepTheirRateAndFreshFrames) {
    struct Case {
        const char* what;
        double hz;
        microseconds phase;
        std::size_t min_pictures, max_pictures;  // in the second looked at
        microseconds worst_age;                  // of any picture in it
        microseconds mean_age;
    };
    const Case cases[] = {
        {"30 a second: every frame, as it lands", 30, microseconds(4'100), 29, 31, microseconds(1'000),
         microseconds(300)},
        {"45 a second: every frame", 45, microseconds(2'000), 44, 46, microseconds(1'000), microseconds(300)},
        {"59.94 a second, drifting against the ticks", 59.94, microseconds(9'000), 59, 60, microseconds(1'000),
         microseconds(300)},
        {"120 a second: sixty, each the newer frame", 120, microseconds(2'000), 59, 61, microseconds(1'000),
         microseconds(300)},
        {"120 a second at another phase", 120, microseconds(7'700), 59, 61, microseconds(1'000), microseconds(300)},
        // Faster than the ticks, its frames move earlier against the
        // pacing's grid; past its allowance a frame waits for its tick.
        {"60.1 a second", 60.1, microseconds(9'000), 59, 61, kRefresh, microseconds::max()},
        // Rates with no phase to follow: all sixty pictures, none older than
        // the screen's frame time (the bound of their mean: what plain ticks
        // give, below).
        {"144 a second", 144, microseconds(1'000), 59, 61, microseconds(6'944), microseconds::max()},
        {"90 a second", 90, microseconds(1'000), 59, 61, microseconds(11'111), microseconds::max()},
        {"75 a second", 75, microseconds(1'000), 59, 61, microseconds(13'333), microseconds::max()},
    };
    for (const Case& c : cases) {
        const Drawing d = testing::drawing(c.hz, c.phase, microseconds(4'000'000));
        auto pictures = give(d);
        auto f = second_from(pictures, microseconds(2'000'000));
        const auto plain = second_from(give<PlainTicks>(d), microseconds(2'000'000));
        EXPECT_GE(f.pictures, c.min_pictures) << c.what;
        EXPECT_LE(f.pictures, c.max_pictures) << c.what;
        EXPECT_LE(f.worst_age, c.worst_age) << c.what;
        EXPECT_LE(f.mean_age, std::min(c.mean_age, plain.mean_age)) << c.what;
        expect_paced(pictures, c.what);
    }
}

TEST(RefreshTicks, JitterStallsAndLateWakesNeitherLosePicturesNorPushTheTicksBack) {
    // Frames landing up to 1.2 ms either side of their phase; a screen that
    // stalls now and then, up to a frame and more, and starts its schedule
    // again; a loaded machine waking 2 ms late each time and reading for 4.
    struct Case {
        const char* what;
        Drawing drawing;
        microseconds late, read;
        microseconds mean_age;
    };
    const Case cases[] = {
        {"60 a second, jittering", testing::drawing(60, microseconds(5'000), microseconds(4'000'000), kJitter), microseconds(0),
         microseconds(1'500), microseconds(500)},
        {"120 a second, jittering", testing::drawing(120, microseconds(5'000), microseconds(4'000'000), kJitter), microseconds(0),
         microseconds(1'500), microseconds(500)},
        {"60 a second, jittering, late wakes", testing::drawing(60, microseconds(5'000), microseconds(4'000'000), kJitter),
         microseconds(2'000), microseconds(4'000), microseconds(1'000)},
        {"120 a second, jittering, late wakes", testing::drawing(120, microseconds(5'000), microseconds(4'000'000), kJitter),
         microseconds(2'000), microseconds(4'000), microseconds(1'000)},
        {"120 a second, stalling 6 ms", testing::drawing(120, microseconds(5'000), microseconds(4'000'000), {}, 23, microseconds(6'000)),
         microseconds(0), microseconds(1'500), microseconds(1'000)},
        {"120 a second, stalling 11 ms", testing::drawing(120, microseconds(5'000), microseconds(4'000'000), {}, 31, microseconds(11'000)),
         microseconds(0), microseconds(1'500), microseconds(1'500)},
    };
    for (const Case& c : cases) {
        auto pictures = give(c.drawing, c.read, c.late);
        auto f = second_from(pictures, microseconds(2'000'000));
        EXPECT_GE(f.pictures, 59u) << c.what;
        EXPECT_LE(f.pictures, 61u) << c.what;
        EXPECT_LE(f.mean_age, c.mean_age) << c.what;
        expect_paced(pictures, c.what);
    }
}

TEST(RefreshTicks, AScreenWithNoPhaseToFollowKeepsTheTicksInPlace) {
    // A jittering screen at a rate of its own, read on a loaded machine: the
    // phase read at each tick wanders, and following it would walk the ticks
    // ahead of the refresh (more pictures than it has, which the frame
    // pacing then drops) or behind it.
    for (double hz : {75.0, 90.0, 100.0, 144.0}) {
        const std::string what = std::to_string(static_cast<int>(hz)) + " a second";
        auto pictures = give(testing::drawing(hz, microseconds(1'000), microseconds(20'000'000), kJitter), microseconds(3'000),
                             microseconds(700));
        EXPECT_GE(pictures.size(), 1'198u) << what;
        EXPECT_LE(pictures.size(), 1'201u) << what;
        // How far the ticks ever fell back from a phase they had.
        nanoseconds peak = nanoseconds::min(), fell{0};
        for (std::size_t i = 2; i < pictures.size(); ++i) {
            const nanoseconds phase =
                pictures[i].earliest - pictures[2].earliest - kRefresh * static_cast<long long>(i - 2);
            peak = std::max(peak, phase);
            fell = std::max(fell, peak - phase);
        }
        EXPECT_LT(fell, kRefresh / 4) << what;
    }
}

TEST(RefreshTicks, AStillScreenThatDrawsAgainIsGivenAtOnceAndLockedOnAnew) {
    // 60 a second for half a second, still for a second, then 60 a second at
    // another phase.
    auto landings = testing::frames(testing::drawing(60, microseconds(3'000), microseconds(500'000)));
    for (FrameTime t : testing::frames(testing::drawing(60, microseconds(1'511'000), microseconds(3'500'000)))) {
        landings.push_back(t);
    }
    auto pictures = testing::give_pictures(landings, t0 + microseconds(3'500'000), kRefresh);
    auto after = std::find_if(pictures.begin(), pictures.end(),
                              [](const GivenPicture& p) { return p.given >= t0 + microseconds(1'000'000); });
    ASSERT_NE(after, pictures.end());
    EXPECT_EQ(after->given, t0 + microseconds(1'511'000)) << "the first change after the still second";
    auto f = second_from(pictures, microseconds(2'000'000));
    EXPECT_GE(f.pictures, 59u);
    EXPECT_LE(f.worst_age, microseconds(1'000));
    expect_paced(pictures, "still, then drawing again");
}

TEST(RefreshTicks, TheFirstPictureIsAtOnceTheSecondAsAFrameLandsARefreshLater) {
    RefreshTicks ticks(kRefresh);
    const FrameTime first = t0 + microseconds(5'000);
    EXPECT_EQ(ticks.ready_at(first), first);
    ticks.given(first);
    const nanoseconds refresh = kRefresh;
    const FrameTime realign = first + 2 * refresh + refresh / 8;
    EXPECT_EQ(ticks.tick(), realign);
    // A change before then waits for a frame at or after it...
    ticks.changed(first + microseconds(9'000));
    EXPECT_EQ(ticks.ready_at(first + microseconds(9'000)), realign + kRefresh);
    // ...which is given as it lands, and the ticks go on from it.
    ticks.changed(realign + microseconds(700));
    EXPECT_EQ(ticks.ready_at(realign + microseconds(700)), realign + microseconds(700));
    ticks.given(realign + microseconds(700));
    EXPECT_EQ(ticks.tick(), realign + microseconds(700) - refresh / 16 + refresh);

    ticks.set_refresh(microseconds(8'333));
    EXPECT_EQ(ticks.refresh(), microseconds(8'333));
    EXPECT_FALSE(ticks.tick().has_value());
    EXPECT_EQ(ticks.ready_at(first), first);
}

}  // namespace
}  // namespace halvern::platform::x11
