#include "platform/linux/refresh_tick.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace halvern::platform::x11 {
namespace {

using TimePoint = RefreshTicks::TimePoint;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

const microseconds kRefresh(16'666);  // a 60 Hz mode
const TimePoint t0{};

// A screen's drawing: when each of its frames lands, from t0.
std::vector<TimePoint> screen(double hz, microseconds phase, microseconds until,
                              const std::vector<microseconds>& jitter = {}) {
    std::vector<TimePoint> out;
    const double period_us = 1e6 / hz;
    for (std::size_t i = 0;; ++i) {
        auto at = phase + microseconds(static_cast<long long>(std::llround(period_us * static_cast<double>(i))));
        if (!jitter.empty()) at += jitter[i % jitter.size()];
        if (at >= until) break;
        out.push_back(t0 + at);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Picture {
    TimePoint given;
    TimePoint tick;          // the tick it was given for
    std::optional<TimePoint> shows;  // the newest frame landed by then
};

// Ticks of a fixed phase, set by the first picture and kept while pictures
// come: what the screen is measured against.
class PlainTicks {
public:
    explicit PlainTicks(microseconds refresh) : refresh_(refresh) {}
    void changed(TimePoint) {}
    [[nodiscard]] TimePoint ready_at(TimePoint now) const { return tick_.value_or(now); }
    void given(TimePoint now) {
        tick_ = tick_ && now - *tick_ < refresh_ ? *tick_ + refresh_ : now + refresh_;
    }
    [[nodiscard]] std::optional<TimePoint> tick() const { return tick_; }

private:
    microseconds refresh_;
    std::optional<TimePoint> tick_;
};

// The monitor source's wait loop on a manual clock: changes are seen when
// they land (or, while a picture is read, once the read is over), a picture
// is given when it is ready, `late` after the time asked for.
template <class Ticks = RefreshTicks>
std::vector<Picture> drive(const std::vector<TimePoint>& frames, TimePoint end, microseconds read = microseconds(1'500),
                           microseconds late = microseconds(0)) {
    Ticks ticks(kRefresh);
    std::vector<Picture> pictures;
    TimePoint now = t0;
    bool pending = true;
    std::size_t next = 0;
    std::optional<TimePoint> newest;
    while (now < end) {
        if (pending) {
            const TimePoint ready = ticks.ready_at(now);
            if (ready <= now) {
                const TimePoint tick = ticks.tick().value_or(now);
                ticks.given(now);
                pictures.push_back({now, tick, newest});
                pending = false;
                now += read;
                continue;
            }
        }
        TimePoint wake = TimePoint::max();
        if (pending) wake = ticks.ready_at(now) + late;
        if (next < frames.size()) wake = std::min(wake, std::max(frames[next], now));
        if (wake == TimePoint::max() || wake >= end) break;
        now = std::max(now, wake);
        bool seen = false;
        while (next < frames.size() && frames[next] <= now) newest = frames[next++], seen = true;
        if (seen) {
            ticks.changed(now);
            pending = true;
        }
    }
    return pictures;
}

struct Figures {
    std::size_t pictures = 0;  // given in the second looked at
    microseconds worst_age{0};
    microseconds mean_age{0};
};

// The pictures given in [from, from + 1 s): how many, and how old the frame
// each shows was when it was given.
Figures second_from(const std::vector<Picture>& pictures, microseconds from) {
    Figures f;
    microseconds sum{0};
    for (const Picture& p : pictures) {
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
// refresh after the one before: at most one picture a refresh, within the
// frame pacing's allowance.
void expect_paced(const std::vector<Picture>& pictures, const std::string& what) {
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_GE(pictures[i].given, pictures[i].tick) << what << ", picture " << i;
        if (pictures[i].given - pictures[i].tick < kRefresh) {
            EXPECT_GE(pictures[i].tick - pictures[i - 1].tick, kRefresh - kRefresh / 8) << what << ", picture " << i;
        }
    }
}

TEST(RefreshTicks, AScreenDrawingOnceARefreshIsGivenAsItLandsAtEveryPhase) {
    for (int phase_ms = 0; phase_ms < 17; ++phase_ms) {
        const std::string what = "phase " + std::to_string(phase_ms) + " ms";
        auto frames = screen(60, microseconds(phase_ms * 1'000 + 300), microseconds(3'000'000));
        auto pictures = drive(frames, t0 + microseconds(3'000'000));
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
        {"30 a second: every frame, as it lands", 30, microseconds(4'100), 29, 31, microseconds(1'000), microseconds(300)},
        {"45 a second: every frame", 45, microseconds(2'000), 44, 46, microseconds(1'000), microseconds(300)},
        {"59.94 a second, drifting against the ticks", 59.94, microseconds(9'000), 59, 60, microseconds(1'000),
         microseconds(300)},
        {"60.1 a second, drifting the other way", 60.1, microseconds(9'000), 59, 61, microseconds(1'000),
         microseconds(300)},
        {"120 a second: sixty, each the newer frame", 120, microseconds(2'000), 59, 61, microseconds(1'000),
         microseconds(300)},
        {"120 a second at another phase", 120, microseconds(7'700), 59, 61, microseconds(1'000), microseconds(300)},
        // Rates with no phase to follow: all sixty pictures, none older than
        // the screen's frame time (the bound of their mean: what plain ticks
        // give, below).
        {"144 a second", 144, microseconds(1'000), 59, 61, microseconds(6'944), microseconds::max()},
        {"90 a second", 90, microseconds(1'000), 59, 61, microseconds(11'111), microseconds::max()},
        {"75 a second", 75, microseconds(1'000), 59, 61, microseconds(13'333), microseconds::max()},
    };
    for (const Case& c : cases) {
        auto frames = screen(c.hz, c.phase, microseconds(4'000'000));
        auto pictures = drive(frames, t0 + microseconds(4'000'000));
        auto f = second_from(pictures, microseconds(2'000'000));
        const auto plain = second_from(drive<PlainTicks>(frames, t0 + microseconds(4'000'000)), microseconds(2'000'000));
        EXPECT_GE(f.pictures, c.min_pictures) << c.what;
        EXPECT_LE(f.pictures, c.max_pictures) << c.what;
        EXPECT_LE(f.worst_age, c.worst_age) << c.what;
        EXPECT_LE(f.mean_age, std::min(c.mean_age, plain.mean_age)) << c.what;
        expect_paced(pictures, c.what);
    }
}

TEST(RefreshTicks, JitterAndLateWakesNeitherLosePicturesNorPushTheTicksBack) {
    // Frames landing up to 1.2 ms either side of a 60 Hz phase, or of a 120
    // Hz one; a loaded machine waking 2 ms late each time and reading for 4.
    const std::vector<microseconds> jitter = {microseconds(800),  microseconds(-600), microseconds(300),
                                              microseconds(-1'200), microseconds(1'100), microseconds(0),
                                              microseconds(-300), microseconds(500)};
    struct Case {
        const char* what;
        double hz;
        microseconds late, read;
        microseconds mean_age;
    };
    const Case cases[] = {
        {"60 a second, jittering", 60, microseconds(0), microseconds(1'500), microseconds(500)},
        {"120 a second, jittering", 120, microseconds(0), microseconds(1'500), microseconds(500)},
        {"60 a second, jittering, late wakes", 60, microseconds(2'000), microseconds(4'000), microseconds(1'000)},
        {"120 a second, jittering, late wakes", 120, microseconds(2'000), microseconds(4'000), microseconds(1'000)},
    };
    for (const Case& c : cases) {
        auto frames = screen(c.hz, microseconds(5'000), microseconds(4'000'000), jitter);
        auto pictures = drive(frames, t0 + microseconds(4'000'000), c.read, c.late);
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
    const std::vector<microseconds> jitter = {microseconds(800),  microseconds(-600), microseconds(300),
                                              microseconds(-1'200), microseconds(1'100), microseconds(0),
                                              microseconds(-300), microseconds(500)};
    for (double hz : {75.0, 90.0, 100.0, 144.0}) {
        const std::string what = std::to_string(static_cast<int>(hz)) + " a second";
        auto frames = screen(hz, microseconds(1'000), microseconds(20'000'000), jitter);
        auto pictures = drive(frames, t0 + microseconds(20'000'000), microseconds(3'000), microseconds(700));
        EXPECT_GE(pictures.size(), 1'198u) << what;
        EXPECT_LE(pictures.size(), 1'201u) << what;
        // How far the ticks ever fell back from a phase they had: the frame
        // pacing keeps a picture at most a quarter refresh early.
        nanoseconds peak = nanoseconds::min(), fell{0};
        for (std::size_t i = 1; i < pictures.size(); ++i) {
            const nanoseconds phase = pictures[i].tick - pictures[1].tick - kRefresh * static_cast<long long>(i - 1);
            peak = std::max(peak, phase);
            fell = std::max(fell, peak - phase);
        }
        EXPECT_LT(fell, kRefresh / 4) << what;
    }
}

TEST(RefreshTicks, AStillScreenThatDrawsAgainIsGivenAtOnceAndLockedOnAnew) {
    // 60 a second for half a second, still for a second, then 60 a second at
    // another phase.
    auto frames = screen(60, microseconds(3'000), microseconds(500'000));
    for (TimePoint t : screen(60, microseconds(1'511'000), microseconds(3'500'000))) frames.push_back(t);
    auto pictures = drive(frames, t0 + microseconds(3'500'000));
    auto after = std::find_if(pictures.begin(), pictures.end(),
                              [](const Picture& p) { return p.given >= t0 + microseconds(1'000'000); });
    ASSERT_NE(after, pictures.end());
    EXPECT_EQ(after->given, t0 + microseconds(1'511'000)) << "the first change after the still second";
    auto f = second_from(pictures, microseconds(2'000'000));
    EXPECT_GE(f.pictures, 59u);
    EXPECT_LE(f.worst_age, microseconds(1'000));
    expect_paced(pictures, "still, then drawing again");
}

TEST(RefreshTicks, TheFirstPictureIsAtOnceAndANewRefreshStartsAgain) {
    RefreshTicks ticks(kRefresh);
    const TimePoint now = t0 + microseconds(5'000);
    EXPECT_EQ(ticks.ready_at(now), now);
    ticks.given(now);
    EXPECT_EQ(ticks.tick(), now + kRefresh);
    ticks.set_refresh(microseconds(8'333));
    EXPECT_EQ(ticks.refresh(), microseconds(8'333));
    EXPECT_FALSE(ticks.tick().has_value());
    EXPECT_EQ(ticks.ready_at(now + microseconds(1)), now + microseconds(1));
}

}  // namespace
}  // namespace halvern::platform::x11
