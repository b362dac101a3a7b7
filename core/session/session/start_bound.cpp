/*
 * Counts the starts under way through owned places: admitting one raises the shared count, and the
 * end of its Place lowers it.
 */
#include "core/session/session/start_bound.hpp"

namespace halvern::core::session {

// A moved-from Place holds a null bound, so one admission is given back only once.
StartBound::Place::~Place() {
    if (bound_ && bound_->starting_ > 0) --bound_->starting_;
}

StartBound::Place& StartBound::Place::operator=(Place&& other) noexcept {
    if (this == &other) return *this;
    if (bound_ && bound_->starting_ > 0) --bound_->starting_;
    bound_ = std::move(other.bound_);
    other.bound_.reset();
    return *this;
}

std::optional<StartBound::Place> StartBound::admit(const std::shared_ptr<StartBound>& bound, std::size_t live,
                                                   StartStanding standing, base::Instant now, Refused& refused) {
    StartBound& b = *bound;
    // With 1 live and 1 starting, an unknown device (2 places) is refused and a known one (3
    // places) admitted.
    if (live + b.starting_ < places_open_to(standing)) {
        ++b.starting_;
        return Place(bound);
    }
    // A clock reading earlier than the last refusal also opens a new burst, so the subtraction
    // never goes negative.
    const bool new_burst = !b.last_refused_ || now < *b.last_refused_ || now - *b.last_refused_ >= kBusyBurstGap;
    if (new_burst) b.in_burst_ = 0;
    b.last_refused_ = now;
    refused = Refused{new_burst, ++b.in_burst_};
    return std::nullopt;
}

}  // namespace halvern::core::session
