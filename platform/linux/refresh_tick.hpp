#pragma once
// The refresh ticks on which the X11 monitor source gives its pictures, as
// a compositor presents frames on the display's refresh, kept on the
// screen's own phase: a picture is given just after the screen's drawing
// lands, not up to a whole refresh later on ticks of a phase of our own.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

namespace halvern::platform::x11 {

// At most one picture a refresh, on ticks that follow the screen. No clock
// inside: the caller says when a change was seen and when it gives a
// picture.
//
// After each picture the next tick is one refresh on. The change nearest to
// the tick's anchor (a hair after the tick) tells how far the screen's own
// phase lies from it; a part of that, at most an eighth of a refresh, moves
// the next tick, so a screen drawing once a refresh at any phase has its
// drawing given as it lands, and one drawing twice a refresh is given its
// newer frame. XDamage reports drawing requests, not frames, and a screen
// drawing at a rate of its own (90 or 144 a second on a 60 Hz mode) has no
// phase to follow: the ticks move only while the screen's phase holds from
// one tick to the next, so such a screen keeps plain ticks and its sixty
// pictures a second.
//
// The frame pacing after the source keeps ticks of its own from its first
// picture on, and keeps the phase they have unless a picture comes a whole
// interval late. So the ticks stay within an eighth of a refresh before and
// three eighths after that grid: a picture a little early is one the pacing
// keeps, and one late for a stall of the screen does not make the pacing
// start again just before an on-time picture it would then drop. Half a
// refresh always holds a frame of a screen drawing twice a refresh; one
// drawing once a refresh whose phase lies outside keeps the nearest tick.
// The second picture waits a refresh more than it would, so the pacing's
// grid starts at the screen's phase, not at the first picture's.
class RefreshTicks {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    explicit RefreshTicks(Duration refresh) : refresh_(refresh) {}

    [[nodiscard]] Duration refresh() const { return refresh_; }
    // A new refresh (the mode changed): the ticks start again.
    void set_refresh(Duration refresh);

    // The picture changed, seen at `at`: a damage report, a pointer move,
    // a new mode.
    void changed(TimePoint at);
    // When the pending picture may be given, as of `now`; at or before
    // `now` means at once. The first picture is given at once.
    [[nodiscard]] TimePoint ready_at(TimePoint now);
    // A picture was given at `now`.
    void given(TimePoint now);

    // The earliest the next picture may come; none before the first.
    [[nodiscard]] std::optional<TimePoint> tick() const { return realign_at_ ? realign_at_ : tick_; }

private:
    // The phase step of the tick that was given last, once the changes
    // around its anchor are known.
    void settle(TimePoint now);
    // The ticks start again at `from` plus a refresh, with the pacing's grid
    // taken to start again at `now`.
    void start_from(TimePoint from, TimePoint now);
    [[nodiscard]] std::optional<TimePoint> newest() const {
        return change_count_ ? std::optional<TimePoint>(changes_[change_count_ - 1]) : std::nullopt;
    }

    Duration refresh_;
    std::optional<TimePoint> tick_;
    // How far the ticks moved from the pacing's grid.
    Duration phase_{0};
    // After the first picture: the next one is given as a frame lands at or
    // after this time.
    std::optional<TimePoint> realign_at_;
    // The latest changes, newest last.
    std::array<TimePoint, 4> changes_{};
    std::size_t change_count_ = 0;
    // The step still to be decided: the next tick before its step, and the
    // anchor against which the screen's phase is read.
    bool unsettled_ = false;
    TimePoint base_{};
    TimePoint anchor_{};
    // The phase the screen should show at the next anchor if it holds, and
    // how far it strayed from that lately.
    std::optional<Duration> expected_;
    Duration spread_{0};
};

}  // namespace halvern::platform::x11
