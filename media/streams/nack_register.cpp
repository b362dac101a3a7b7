#include "media/streams/nack_register.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace pelago::streams {

namespace {
constexpr const char* kNackRegisterTarget = "pelago::streams::register_nack";
}

NackRegister NackRegister::starting_at(SeqNo highest) {
    NackRegister r;
    r.active_ = true;
    r.start_ = highest;
    r.max_ = highest;
    r.at(highest).received = 1;
    return r;
}

bool NackRegister::update(SeqNo seq) {
    if (!active_) {
        active_ = true;
        start_ = seq;
        max_ = seq;
        at(seq) = Slot{1, 0};
        return true;
    }
    if (seq < start_) return false;

    const SeqNo old_start = start_;
    const SeqNo old_max = max_;
    const SeqNo new_max = std::max(old_max, seq);
    // Slots hold only numbers of [start, max]: a number above the old
    // highest has not arrived, whatever its slot still says of the number
    // 101 below it (cleared below when it leaves the window).
    auto arrived = [&](SeqNo n) { return n <= old_max && at(n).received != 0; };

    const SeqNo lowest = new_max < kWindow ? 0 : new_max - kWindow;
    SeqNo new_start = new_max;
    // Counted, not compared with the highest: the highest may be the last
    // number of the 64-bit range.
    const SeqNo from = std::max(old_start, lowest);
    for (SeqNo k = 0, span = new_max - from; k <= span; ++k) {
        const SeqNo n = from + k;
        if (n != seq && !arrived(n)) {
            new_start = n;
            break;
        }
    }

    // Only the numbers up to the old highest can hold a slot; the skipped
    // numbers above it never had one.
    const SeqNo leave_last = std::min(new_start - (new_start > old_start ? 1 : 0), old_max);
    for (SeqNo k = 0, span = leave_last - old_start; new_start > old_start && k <= span; ++k) {
        const SeqNo n = old_start + k;
        Slot& s = at(n);
        if (n != seq && s.received == 0) {
            HLOG_TRACE(kNackRegisterTarget, halvern::log::format("Seq no {} missing after {} attempts", n, s.nacks));
        }
        s = Slot{};
    }

    const bool was_received = arrived(seq);
    if (seq >= new_start) at(seq).received = 1;
    start_ = new_start;
    max_ = new_max;
    return !was_received || seq > old_max;
}

bool NackRegister::missing(SeqNo n) const {
    if (!active_) return true;
    if (n < start_) return false;
    if (n > max_) return true;
    return at(n).received == 0;
}

std::optional<SeqNo> NackRegister::MissingIter::next() {
    if (reg_->active_ && at_ < reg_->start_) at_ = std::min(reg_->start_, to_);
    while (at_ < to_) {
        const SeqNo n = at_++;
        if (reg_->missing(n)) return n;
    }
    return std::nullopt;
}

const NackRegister::Slot* NackRegister::slot(SeqNo n) const {
    if (!active_ || n < start_ || n > max_) return nullptr;
    return &at(n);
}

NackRegister::Slot* NackRegister::slot_mut(SeqNo n) {
    if (!active_ || n < start_ || n > max_) return nullptr;
    return &at(n);
}

}  // namespace pelago::streams
