#include "core/state/records/input_burst_meter.hpp"

#include <algorithm>
#include <limits>

namespace halvern::core::records {

namespace {

constexpr base::Duration kBurstWindow = std::chrono::milliseconds(50);
constexpr base::Duration kIdleGap = std::chrono::seconds(2);

base::Duration since(base::Instant now, base::Instant then) {
    return now > then ? now - then : base::Duration::zero();
}

}  // namespace

void InputBurstMeter::Ring::push_back(base::Instant t) {
    if (count_ == buf_.size()) {
        std::vector<base::Instant> grown;
        grown.reserve(std::max<std::size_t>(8, buf_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i) grown.push_back(buf_[(head_ + i) % buf_.size()]);
        grown.resize(grown.capacity());
        buf_ = std::move(grown);
        head_ = 0;
    }
    buf_[(head_ + count_) % buf_.size()] = t;
    ++count_;
}

void InputBurstMeter::record_input_arrival(base::Instant now) {
    if (previous_) {
        base::Duration gap = since(now, *previous_);
        if (gap < kIdleGap) longest_gap_ = std::max(longest_gap_, gap);
    }
    previous_ = now;
    while (!ring_.empty() && since(now, ring_.front()) >= kBurstWindow) ring_.pop_front();
    ring_.push_back(now);
    auto in_window = static_cast<std::uint32_t>(
        std::min<std::size_t>(ring_.size(), std::numeric_limits<std::uint32_t>::max()));
    peak_ = std::max(peak_, in_window);
}

InputBurstMeter::Window InputBurstMeter::take_burst_window() {
    Window w{peak_, base::whole_ms(longest_gap_)};
    peak_ = 0;
    longest_gap_ = base::Duration::zero();
    ring_.clear();
    return w;
}

}  // namespace halvern::core::records
