#include "platform/linux/refresh_tick.hpp"

#include <algorithm>

namespace halvern::platform::x11 {
namespace {

using Duration = RefreshTicks::Duration;

Duration magnitude(Duration d) { return d < Duration::zero() ? -d : d; }

}  // namespace

// The parts of a refresh the rule works with:
// - the anchor, where the screen's frames should land, lies a sixteenth of
//   a refresh after the tick: a frame landing that much early is still
//   given as it lands, not held to its tick;
// - a change within a quarter refresh before the tick is the frame the
//   tick waits for; with only an older one pending (the other frame of a
//   screen drawing twice a refresh, or a screen whose phase moved), the
//   picture waits up to a quarter refresh past the tick for a fresh one;
// - a quarter of the phase read at the anchor moves the next tick, which
//   is less than an eighth of a refresh (the nearest change lies within
//   half a refresh), half the frame pacing's allowance at 60 a second;
// - the ticks move only while the phase read strays less than an eighth of
//   a refresh (a running mean of a quarter weight) from what the last move
//   made of it.

void RefreshTicks::set_refresh(Duration refresh) {
    if (refresh == refresh_) return;
    *this = RefreshTicks(refresh);
}

void RefreshTicks::changed(TimePoint at) {
    if (change_count_ == changes_.size()) {
        std::move(changes_.begin() + 1, changes_.end(), changes_.begin());
        --change_count_;
    }
    changes_[change_count_++] = at;
    settle(at);
}

RefreshTicks::TimePoint RefreshTicks::ready_at(TimePoint now) {
    settle(now);
    if (!tick_) return now;
    const Duration quarter = refresh_ / 4;
    if (change_count_ > 0 && changes_[change_count_ - 1] >= *tick_ - quarter) return *tick_;
    return *tick_ + quarter;
}

void RefreshTicks::given(TimePoint now) {
    settle(now);
    const Duration margin = refresh_ / 16;
    if (!tick_ || now - *tick_ >= refresh_) {
        // The first picture, or one a whole refresh after its tick (a still
        // screen that changed again, or a wake that late): the ticks start
        // again from the change that brought it.
        TimePoint from = now;
        if (tick_ && change_count_ > 0 && changes_[change_count_ - 1] >= *tick_) {
            from = changes_[change_count_ - 1] - margin;
        }
        tick_ = from + refresh_;
        unsettled_ = false;
        expected_.reset();
        return;
    }
    // One refresh on from the tick, not from `now`: a late wake does not
    // push every later picture back.
    base_ = *tick_ + refresh_;
    anchor_ = *tick_ + margin;
    tick_ = base_;
    unsettled_ = true;
    settle(now);
}

void RefreshTicks::settle(TimePoint now) {
    if (!unsettled_) return;
    const Duration half = refresh_ / 2;
    std::optional<Duration> nearest;
    bool later_seen = false;
    for (std::size_t i = 0; i < change_count_; ++i) {
        const Duration d = changes_[i] - anchor_;
        if (d > Duration::zero()) later_seen = true;
        if (magnitude(d) < half && (!nearest || magnitude(d) < magnitude(*nearest))) nearest = d;
    }
    if (!nearest) {
        // No change within half a refresh of the anchor: nothing to read
        // the phase from this time.
        if (now - anchor_ >= half) {
            unsettled_ = false;
            expected_.reset();
        }
        return;
    }
    // A change before the anchor is the nearest only once none after it
    // could still be nearer.
    if (!later_seen && *nearest < Duration::zero() && now - anchor_ < -*nearest) return;
    if (expected_) {
        const Duration strayed = magnitude(*nearest - *expected_);
        spread_ = spread_ - spread_ / 4 + strayed / 4;
    }
    const Duration step = spread_ < refresh_ / 8 ? *nearest / 4 : Duration::zero();
    tick_ = base_ + step;
    expected_ = *nearest - step;
    unsettled_ = false;
}

}  // namespace halvern::platform::x11
