// The covered area: the edge cases by hand, and the sweep line against the
// grid on random sets (overlapping windows, thin strips).

#include <random>

#include <gtest/gtest.h>

#include "app/src/helper/driver_hint/covered_area.hpp"

namespace halvern::app::driver_hint {
namespace {

TEST(CoveredArea, TheEdgeCases) {
    const Rect w{0, 0, 100, 100};
    struct Row {
        const char* name;
        std::vector<Rect> rects;
        std::uint32_t pct;
    };
    const Row rows[] = {
        {"nothing above", {}, 100},
        {"exactly the left half", {{0, 0, 50, 100}}, 50},
        {"51 %", {{0, 0, 51, 100}}, 49},
        {"two over the same quarter", {{0, 0, 50, 50}, {0, 0, 50, 50}}, 75},
        {"overlapping halves", {{0, 0, 60, 100}, {40, 0, 100, 100}}, 0},
        {"wholly outside", {{200, 200, 300, 300}}, 100},
        {"sticking out on every side", {{-50, -50, 150, 60}}, 40},
        {"a zero-size window", {{10, 10, 10, 90}}, 100},
        {"bounds far out of range", {{-4'000'000'000LL, 0, 4'000'000'000LL, 10}}, 90},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto sweep = covered_area(w, row.rects);
        EXPECT_EQ(sweep, covered_area_by_grid(w, row.rects));
        EXPECT_EQ(visible_pct(w, sweep), row.pct);
    }
    EXPECT_EQ(visible_pct({5, 5, 5, 100}, 0), 0u);
    EXPECT_EQ(clip_to(w, std::vector<Rect>{{200, 200, 300, 300}, {90, 90, 120, 120}}),
              (std::vector<Rect>{{90, 90, 100, 100}}));
}

TEST(CoveredArea, TheSweepLineAgreesWithTheGridOnRandomSets) {
    std::mt19937_64 random(20261217);
    const Rect w{100, 50, 1700, 950};
    for (int set = 0; set < 200; ++set) {
        std::vector<Rect> rects;
        const int n = static_cast<int>(random() % 40);
        const bool strips = set % 3 == 0;
        for (int i = 0; i < n; ++i) {
            const std::int64_t x = static_cast<std::int64_t>(random() % 2000) - 100;
            const std::int64_t y = static_cast<std::int64_t>(random() % 1200) - 100;
            const std::int64_t wide = strips ? 1 + static_cast<std::int64_t>(random() % 4) : static_cast<std::int64_t>(random() % 600);
            const std::int64_t high = strips ? 1200 : static_cast<std::int64_t>(random() % 500);
            rects.push_back({x, y, x + wide, y + high});
        }
        ASSERT_EQ(covered_area(w, rects), covered_area_by_grid(w, rects)) << "set " << set;
    }
}

}  // namespace
}  // namespace halvern::app::driver_hint
