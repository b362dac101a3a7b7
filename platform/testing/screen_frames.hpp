#pragma once
// A screen's drawing on a manual clock, and the monitor source's wait loop
// over it, for tests of the refresh ticks and of what follows them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/refresh_tick.hpp"

namespace halvern::platform::testing {

using FrameTime = x11::RefreshTicks::TimePoint;

struct Drawing {
    double hz = 60;
    std::chrono::microseconds phase{0};      // the first frame, from the origin
    std::chrono::microseconds until{1'000'000};
    std::vector<std::chrono::microseconds> jitter;  // added to frame i, repeating
    // Every `stall_every`-th frame lands `stall` late; a screen that fell a
    // whole frame behind starts its schedule again from there, as a program
    // drawing on a timer does.
    std::size_t stall_every = 0;
    std::chrono::microseconds stall{0};
};

inline Drawing drawing(double hz, std::chrono::microseconds phase, std::chrono::microseconds until,
                       std::vector<std::chrono::microseconds> jitter = {}, std::size_t stall_every = 0,
                       std::chrono::microseconds stall = std::chrono::microseconds(0)) {
    Drawing d;
    d.hz = hz;
    d.phase = phase;
    d.until = until;
    d.jitter = std::move(jitter);
    d.stall_every = stall_every;
    d.stall = stall;
    return d;
}

// When each frame of `d` lands, from `origin`, in order.
inline std::vector<FrameTime> frames(const Drawing& d, FrameTime origin = FrameTime{}) {
    using std::chrono::microseconds;
    std::vector<FrameTime> out;
    const double period = 1e6 / d.hz;
    double next = static_cast<double>(d.phase.count());
    for (std::size_t i = 0; next < static_cast<double>(d.until.count()); ++i) {
        double at = next;
        if (!d.jitter.empty()) at += static_cast<double>(d.jitter[i % d.jitter.size()].count());
        if (d.stall_every && i % d.stall_every == d.stall_every - 1) at += static_cast<double>(d.stall.count());
        out.push_back(origin + microseconds(std::llround(at)));
        next += period;
        if (next < at) next = at + period;
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct GivenPicture {
    FrameTime given;
    FrameTime earliest;             // the tick it could not come before
    std::optional<FrameTime> shows; // the newest frame landed by then
};

// The monitor source's wait loop: changes are seen as they land (or, while
// a picture is read, once the read is over), a picture is given when the
// ticks say so, waking `late` after the time asked for.
template <class Ticks = x11::RefreshTicks>
std::vector<GivenPicture> give_pictures(const std::vector<FrameTime>& landings, FrameTime end,
                                        std::chrono::microseconds refresh,
                                        std::chrono::microseconds read = std::chrono::microseconds(1'500),
                                        std::chrono::microseconds late = std::chrono::microseconds(0),
                                        FrameTime origin = FrameTime{}) {
    Ticks ticks(refresh);
    std::vector<GivenPicture> pictures;
    FrameTime now = origin;
    bool pending = true;
    std::size_t next = 0;
    std::optional<FrameTime> newest;
    while (now < end) {
        if (pending) {
            const FrameTime ready = ticks.ready_at(now);
            if (ready <= now) {
                const FrameTime earliest = ticks.tick().value_or(now);
                ticks.given(now);
                pictures.push_back({now, earliest, newest});
                pending = false;
                now += read;
                continue;
            }
        }
        FrameTime wake = FrameTime::max();
        if (pending) wake = ticks.ready_at(now) + late;
        if (next < landings.size()) wake = std::min(wake, std::max(landings[next], now));
        if (wake == FrameTime::max() || wake >= end) break;
        now = std::max(now, wake);
        bool seen = false;
        while (next < landings.size() && landings[next] <= now) {
            newest = landings[next++];
            seen = true;
        }
        if (seen) {
            ticks.changed(now);
            pending = true;
        }
    }
    return pictures;
}

}  // namespace halvern::platform::testing
