#include "media/common/time.hpp"

#include <chrono>

namespace pelago {

Instant already_happened() {
    static const Instant anchor = [] {
        Instant now = std::chrono::steady_clock::now();
        auto since_origin = now.time_since_epoch();
        auto back = std::min<Duration>(since_origin, std::chrono::hours(1));
        return now - std::chrono::floor<std::chrono::seconds>(back);
    }();
    return anchor;
}

Instant not_happening() {
    static const Instant never = std::chrono::steady_clock::now() + std::chrono::seconds(3'153'600'000LL);
    return never;
}

}  // namespace pelago
