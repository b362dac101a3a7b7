#include "platform/capture_exclusions.hpp"

#include <algorithm>
#include <cstring>

namespace halvern::platform {

void CaptureExclusions::set(std::uint64_t window, const ScreenRect& rect) {
    std::lock_guard lock(mutex_);
    windows_[window] = rect;
}

void CaptureExclusions::remove(std::uint64_t window) {
    std::lock_guard lock(mutex_);
    windows_.erase(window);
}

bool CaptureExclusions::has(std::uint64_t window) const {
    std::lock_guard lock(mutex_);
    return windows_.contains(window);
}

std::vector<ScreenRect> CaptureExclusions::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<ScreenRect> out;
    out.reserve(windows_.size());
    for (const auto& [window, rect] : windows_) out.push_back(rect);
    return out;
}

CaptureExclusions& process_capture_exclusions() {
    static CaptureExclusions exclusions;
    return exclusions;
}

void black_out(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height, std::int32_t origin_x,
               std::int32_t origin_y, std::span<const ScreenRect> rects) {
    if (bgra.size() < std::size_t{width} * height * 4) return;
    for (const auto& r : rects) {
        std::int64_t left = std::max<std::int64_t>(std::int64_t{r.x} - origin_x, 0);
        std::int64_t top = std::max<std::int64_t>(std::int64_t{r.y} - origin_y, 0);
        std::int64_t right = std::min<std::int64_t>(std::int64_t{r.x} - origin_x + r.width, width);
        std::int64_t bottom = std::min<std::int64_t>(std::int64_t{r.y} - origin_y + r.height, height);
        if (left >= right || top >= bottom) continue;
        for (std::int64_t y = top; y < bottom; ++y) {
            std::uint8_t* row = bgra.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(left)) * 4;
            for (std::int64_t x = left; x < right; ++x, row += 4) {
                row[0] = 0;
                row[1] = 0;
                row[2] = 0;
                row[3] = 255;
            }
        }
    }
}

}  // namespace halvern::platform
