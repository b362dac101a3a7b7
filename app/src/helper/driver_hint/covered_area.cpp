#include "app/src/helper/driver_hint/covered_area.hpp"

#include <algorithm>

namespace halvern::app::driver_hint {

namespace {

std::vector<std::int64_t> sorted_unique(std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

std::int64_t area_of(const Rect& r) {
    return std::max<std::int64_t>(0, r.right - r.left) * std::max<std::int64_t>(0, r.bottom - r.top);
}

// Cover counts over the elementary stretches [ys[i], ys[i+1]).
class CoverTree {
public:
    explicit CoverTree(const std::vector<std::int64_t>& ys)
        : ys_(ys), count_(4 * ys.size()), length_(4 * ys.size()) {}

    void add(std::size_t lo, std::size_t hi, int delta) {
        if (lo < hi) add(1, 0, ys_.size() - 1, lo, hi, delta);
    }
    [[nodiscard]] std::int64_t covered() const { return ys_.size() < 2 ? 0 : length_[1]; }

private:
    void add(std::size_t node, std::size_t l, std::size_t r, std::size_t lo, std::size_t hi, int delta) {
        if (hi <= l || r <= lo) return;
        if (lo <= l && r <= hi) {
            count_[node] += delta;
        } else {
            const std::size_t mid = (l + r) / 2;
            add(2 * node, l, mid, lo, hi, delta);
            add(2 * node + 1, mid, r, lo, hi, delta);
        }
        if (count_[node] > 0) {
            length_[node] = ys_[r] - ys_[l];
        } else if (r - l == 1) {
            length_[node] = 0;
        } else {
            length_[node] = length_[2 * node] + length_[2 * node + 1];
        }
    }

    const std::vector<std::int64_t>& ys_;
    std::vector<int> count_;
    std::vector<std::int64_t> length_;
};

}  // namespace

std::vector<Rect> clip_to(const Rect& within, std::span<const Rect> rects) {
    std::vector<Rect> kept;
    kept.reserve(rects.size());
    for (const auto& r : rects) {
        Rect c{std::max(r.left, within.left), std::max(r.top, within.top), std::min(r.right, within.right),
               std::min(r.bottom, within.bottom)};
        if (c.left < c.right && c.top < c.bottom) kept.push_back(c);
    }
    return kept;
}

std::int64_t covered_area(const Rect& within, std::span<const Rect> rects) {
    const auto kept = clip_to(within, rects);
    if (kept.empty()) return 0;
    std::vector<std::int64_t> ys;
    ys.reserve(2 * kept.size());
    for (const auto& r : kept) {
        ys.push_back(r.top);
        ys.push_back(r.bottom);
    }
    ys = sorted_unique(std::move(ys));
    struct Edge {
        std::int64_t x;
        int delta;
        std::size_t lo, hi;
    };
    std::vector<Edge> edges;
    edges.reserve(2 * kept.size());
    auto index = [&ys](std::int64_t y) {
        return static_cast<std::size_t>(std::lower_bound(ys.begin(), ys.end(), y) - ys.begin());
    };
    for (const auto& r : kept) {
        const std::size_t lo = index(r.top), hi = index(r.bottom);
        edges.push_back({r.left, +1, lo, hi});
        edges.push_back({r.right, -1, lo, hi});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.x < b.x; });
    CoverTree tree(ys);
    std::int64_t area = 0;
    std::int64_t last_x = edges.front().x;
    for (const auto& e : edges) {
        area += tree.covered() * (e.x - last_x);
        last_x = e.x;
        tree.add(e.lo, e.hi, e.delta);
    }
    return area;
}

std::int64_t covered_area_by_grid(const Rect& within, std::span<const Rect> rects) {
    const auto kept = clip_to(within, rects);
    std::vector<std::int64_t> xs{within.left, within.right}, ys{within.top, within.bottom};
    for (const auto& r : kept) {
        xs.push_back(r.left);
        xs.push_back(r.right);
        ys.push_back(r.top);
        ys.push_back(r.bottom);
    }
    xs = sorted_unique(std::move(xs));
    ys = sorted_unique(std::move(ys));
    std::int64_t covered = 0;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
            const Rect cell{xs[i], ys[j], xs[i + 1], ys[j + 1]};
            for (const auto& r : kept) {
                if (r.left <= cell.left && cell.right <= r.right && r.top <= cell.top && cell.bottom <= r.bottom) {
                    covered += area_of(cell);
                    break;
                }
            }
        }
    }
    return covered;
}

std::uint32_t visible_pct(const Rect& within, std::int64_t covered) {
    const std::int64_t a = area_of(within);
    if (a == 0) return 0;
    return static_cast<std::uint32_t>((a - covered) * 100 / a);
}

}  // namespace halvern::app::driver_hint
