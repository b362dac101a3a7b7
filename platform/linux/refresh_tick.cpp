#include "platform/linux/refresh_tick.hpp"

#include <algorithm>

namespace halvern::platform::x11 {
namespace {

RefreshTicks::Duration tick_distance(RefreshTicks::Duration d) { return d < RefreshTicks::Duration::zero() ? -d : d; }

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
//   made of it;
// - they stay from an eighth of a refresh before to three eighths after
//   the pacing's grid.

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
    const auto last = newest();
    if (realign_at_) {
        if (last && *last >= *realign_at_) return *last;
        // A screen that stopped drawing: what changed is given at last.
        return *realign_at_ + refresh_;
    }
    if (!tick_) return now;
    const Duration quarter = refresh_ / 4;
    if (last && *last >= *tick_ - quarter) return *tick_;
    return *tick_ + quarter;
}

void RefreshTicks::start_from(TimePoint from, TimePoint now) {
    // A change seen long before a late wake: no further than the pacing
    // allows before its new grid.
    phase_ = std::max<Duration>(from - now, -refresh_ / 8);
    tick_ = now + phase_ + refresh_;
    unsettled_ = false;
    expected_.reset();
}

void RefreshTicks::given(TimePoint now) {
    settle(now);
    const Duration margin = refresh_ / 16;
    const auto last = newest();
    if (!tick_) {
        // The first picture sets the pacing's grid; the second comes more
        // than a refresh after its tick, which starts that grid again at
        // the frame it is given for.
        tick_ = now + refresh_;
        realign_at_ = now + 2 * refresh_ + refresh_ / 8;
        phase_ = Duration::zero();
        return;
    }
    if (realign_at_) {
        const TimePoint from = last && *last >= *realign_at_ ? *last - margin : now;
        realign_at_.reset();
        start_from(from, now);
        return;
    }
    const TimePoint grid = *tick_ - phase_;
    if (now - grid >= refresh_) {
        // A whole refresh after the pacing's tick (a still screen that
        // changed again, or a wake that late): both start again, the ticks
        // from the change that brought the picture.
        start_from(last && *last >= grid ? *last - margin : now, now);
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
    const Duration low = -refresh_ / 8, high = refresh_ * 3 / 8;
    std::optional<Duration> nearest, fitting;
    bool later_seen = false;
    for (std::size_t i = 0; i < change_count_; ++i) {
        const Duration d = changes_[i] - anchor_;
        if (d > Duration::zero()) later_seen = true;
        if (tick_distance(d) >= half) continue;
        if (!nearest || tick_distance(d) < tick_distance(*nearest)) nearest = d;
        const Duration at = phase_ + d;
        if (at >= low && at <= high && (!fitting || tick_distance(d) < tick_distance(*fitting))) fitting = d;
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
    // Of a screen drawing more than once a refresh, the frame within the
    // pacing's allowance.
    const Duration read = fitting.value_or(*nearest);
    if (expected_) {
        const Duration strayed = tick_distance(read - *expected_);
        spread_ = spread_ - spread_ / 4 + strayed / 4;
    }
    Duration step = spread_ < refresh_ / 8 ? read / 4 : Duration::zero();
    step = std::clamp(step, low - phase_, high - phase_);
    phase_ += step;
    tick_ = base_ + step;
    expected_ = read - step;
    unsettled_ = false;
}

}  // namespace halvern::platform::x11
