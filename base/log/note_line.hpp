#pragma once
// A gate for lines that could repeat: one line through per interval, the
// rest counted as held back and reported with the next line let through.

#include <cstdint>
#include <optional>
#include <utility>

#include "base/time.hpp"

namespace halvern::log {

class NoteLine {
public:
    explicit NoteLine(base::Duration interval) : interval_(interval) {}
    struct Verdict {
        bool let_through = false;
        // Lines held back since the previous one let through.
        std::uint32_t held_back = 0;
    };
    Verdict note(base::Instant now) {
        if (last_ && now - *last_ < interval_) {
            if (held_back_ != UINT32_MAX) ++held_back_;
            return {false, 0};
        }
        last_ = now;
        return {true, std::exchange(held_back_, 0)};
    }

private:
    base::Duration interval_;
    std::optional<base::Instant> last_;
    std::uint32_t held_back_ = 0;
};

}  // namespace halvern::log
