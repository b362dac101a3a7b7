/*
 * Works out which part of a captured frame is the window's client area, and puts the result into
 * words for the log. compute_game_crop first finds the frame's scale against the window's bounds,
 * then the client area as reported, and for a window stretched to another DPI moves the edges
 * inward so that no blurred border pixel gets in. own_rect_crop supplies tighter edges when the
 * window's own rectangles are known. The functions keep no state, so the same input gives the same
 * crop.
 */
#include "capture/game/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace halvern::capture {
namespace {

constexpr std::string_view kEdgesMovedIn =
    "stretched by DWM, its own rectangles unread: every edge moved in a pixel past the filter's reach from the "
    "client area Windows reports";
constexpr std::string_view kOwnClientRect =
    "stretched by DWM: worked out from the window's own client rect, moved in past its whole-pixel placement and the "
    "filter's reach";
constexpr std::string_view kReportedEqual =
    "not stretched (the window draws at its monitor's DPI): the client area as Windows reports it, pixel-exact";
constexpr std::string_view kReportedUnknown = "the window's DPI is unknown: the client area as Windows reports it";

// Absorbs floating-point error before rounding: 100.0000001 still rounds up to 100, not 101.
constexpr double kEps = 0.000001;

// A real to a signed 64-bit integer with saturation; not-a-number gives 0.
std::int64_t sat_i64(double v) {
    // Tested first because a not-a-number fails both comparisons below, and casting it or an
    // out-of-range value to an integer is undefined.
    if (std::isnan(v)) return 0;
    if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int64_t round_away(double v) { return sat_i64(std::round(v)); }

std::int64_t clamp_to(std::int64_t v, std::int64_t hi) { return std::clamp<std::int64_t>(v, 0, hi); }

// The own-rectangles crop of a stretched window with ratio r, in bounds
// pixels; none when the own rectangles cannot serve.
std::optional<std::pair<RealRect, RealRect>> own_rect_crop(const OwnRects& own, const ScreenRect& bounds, double r) {
    // Halves go up, unlike round_away: -2.5 gives -2.
    auto round_half = [](double v) { return std::floor(v + 0.5 + kEps); };
    double ww = static_cast<double>(own.own_window.right) - own.own_window.left;
    double wh = static_cast<double>(own.own_window.bottom) - own.own_window.top;
    double cw = static_cast<double>(own.own_client.right) - own.own_client.left;
    double ch = static_cast<double>(own.own_client.bottom) - own.own_client.top;
    // The sizes are divisors below, so zero must not get past here.
    if (ww <= 0 || wh <= 0 || cw <= 0 || ch <= 0) return std::nullopt;
    // The ratio that results once the stretched size is a whole number of pixels: 801 wide at 1.5
    // is 1201.5, rounded to 1202, so rx is about 1.5006.
    double rx = round_half(r * ww) / ww;
    double ry = round_half(r * wh) / wh;
    double dx = static_cast<double>(own.own_client.left) - own.own_window.left;
    double dy = static_cast<double>(own.own_client.top) - own.own_window.top;
    const double scales[3] = {r, rx, ry};
    // Collects the places where the client area's corner may land, rounded or not, under each
    // ratio. Left and top take the largest, right and bottom start from the smallest, so the crop
    // fits inside all of them: an offset of 3 at 1.5 gives 4.5 and 5, and the left edge uses 5.
    double x_max = -INFINITY, x_min = INFINITY, y_max = -INFINITY, y_min = INFINITY;
    for (double s : scales) {
        for (double c : {s * dx, round_half(s * dx)}) {
            x_max = std::max(x_max, c);
            x_min = std::min(x_min, c);
        }
        for (double c : {s * dy, round_half(s * dy)}) {
            y_max = std::max(y_max, c);
            y_min = std::min(y_min, c);
        }
    }
    double smax = std::max({r, rx, ry});
    double smin = std::min({r, rx, ry});
    // How far filtering mixes in neighbouring pixels: 0.25 at a ratio of 1.5, nothing when the
    // window is shrunk.
    double reach = std::max((smax - 1) * 0.5, 0.0);
    // Moves from the window's corner to that of the bounds: with the window at 100 and the bounds
    // at 107, a point 10 pixels into the window is at 3.
    double ox = static_cast<double>(bounds.left) - own.window.left;
    double oy = static_cast<double>(bounds.top) - own.window.top;
    RealRect rect{x_max - ox + reach, y_max - oy + reach, x_min - ox + smin * cw - reach,
                  y_min - oy + smin * ch - reach};
    // The plain product without rounding or inset, passed on for the log rather than used for the
    // crop.
    RealRect exact{r * dx - ox, r * dy - oy, r * (dx + cw) - ox, r * (dy + ch) - oy};
    return std::pair{rect, exact};
}

}  // namespace

std::string_view awareness_name(DpiAwareness a) {
    switch (a) {
        case DpiAwareness::unaware: return "unaware";
        case DpiAwareness::unaware_gdi_scaled: return "unaware (GDI scaled)";
        case DpiAwareness::system_aware: return "system aware";
        case DpiAwareness::per_monitor: return "per-monitor aware";
        case DpiAwareness::per_monitor_v2: return "per-monitor aware v2";
        case DpiAwareness::unknown: return "unknown";
    }
    return "unknown";
}

// The scales are printed for a mismatch only, the kind of error that carries them.
std::string crop_error_text(const CropError& e) {
    switch (e.kind) {
        case CropError::Kind::frame_too_small: return fmt::format("the frame is {}x{}", e.frame_w, e.frame_h);
        case CropError::Kind::empty: return "the window's bounds or client area are empty";
        case CropError::Kind::frame_mismatch:
            return fmt::format("the frame does not match the window's bounds (scale {:.4f} x {:.4f}): a resize in flight",
                               e.sx, e.sy);
        case CropError::Kind::outside_frame: return "the client area lies outside the frame";
    }
    return "";
}

std::variant<GameCrop, CropError> compute_game_crop(std::uint32_t fw, std::uint32_t fh, const WindowGeometry& g) {
    if (fw < 2 || fh < 2) return CropError{CropError::Kind::frame_too_small, fw, fh};
    const auto& b = g.bounds;
    const auto& c = g.client;
    std::int64_t bw = std::int64_t{b.right} - b.left;
    std::int64_t bh = std::int64_t{b.bottom} - b.top;
    if (bw <= 0 || bh <= 0 || c.right <= c.left || c.bottom <= c.top) return CropError{CropError::Kind::empty, fw, fh};
    double sx = 1, sy = 1;
    // Up to 2 pixels of difference count as unscaled. Beyond that both axes must share a scale
    // clearly away from 1: bounds of 1200x900 with an 800x600 frame give 0.6667 twice and pass,
    // while a 1000x900 frame gives 0.8333 and 1 and is a mismatch.
    if (std::llabs(bw - fw) > 2 || std::llabs(bh - fh) > 2) {
        sx = static_cast<double>(fw) / static_cast<double>(bw);
        sy = static_cast<double>(fh) / static_cast<double>(bh);
        if (std::fabs(sx - 1) < 0.03 || std::fabs(sx - sy) > 0.01 * std::max(sx, sy)) {
            return CropError{CropError::Kind::frame_mismatch, fw, fh, sx, sy};
        }
    }
    double cl = static_cast<double>(std::int64_t{c.left} - b.left);
    double ct = static_cast<double>(std::int64_t{c.top} - b.top);
    double cr = static_cast<double>(std::int64_t{c.right} - b.left);
    double cb = static_cast<double>(std::int64_t{c.bottom} - b.top);
    // Clamped to the frame, so a client area partly outside it is cut; one wholly outside ends up
    // with no width or height and fails below.
    std::int64_t L0 = clamp_to(round_away(sx * cl), fw);
    std::int64_t T0 = clamp_to(round_away(sy * ct), fh);
    std::int64_t R0 = clamp_to(round_away(sx * cr), fw);
    std::int64_t B0 = clamp_to(round_away(sy * cb), fh);

    GameCrop crop;
    double L = 0, T = 0, R = 0, B = 0;
    bool stretched = false;
    // Zero stands for an unknown DPI and is sorted out first, as it would be a divisor in the
    // ratio.
    if (g.window_dpi == 0 || g.monitor_dpi == 0) {
        crop.basis = CropBasis::reported;
        crop.why = kReportedUnknown;
    } else if (g.window_dpi == g.monitor_dpi) {
        crop.basis = CropBasis::reported;
        crop.why = kReportedEqual;
    } else {
        stretched = true;
        // A 96 DPI window on a 144 DPI monitor gives 1.5.
        double r = static_cast<double>(g.monitor_dpi) / g.window_dpi;
        crop.ratio = r;
        std::optional<std::pair<RealRect, RealRect>> own;
        if (g.own) own = own_rect_crop(*g.own, b, r);
        if (own) {
            crop.basis = CropBasis::own_client_rect;
            crop.why = kOwnClientRect;
            L = own->first.left * sx;
            T = own->first.top * sy;
            R = own->first.right * sx;
            B = own->first.bottom * sy;
            crop.exact = RealRect{own->second.left * sx, own->second.top * sy, own->second.right * sx,
                                  own->second.bottom * sy};
        } else {
            crop.basis = CropBasis::edges_moved_in;
            crop.why = kEdgesMovedIn;
            // At 1.5 each edge moves in by 1.25 pixels: the filter's reach of 0.25 and one more
            // for placement.
            double p = std::max((r - 1) * 0.5, 0.0) + 1;
            L = (cl + p) * sx;
            T = (ct + p) * sy;
            R = (cr - p) * sx;
            B = (cb - p) * sy;
        }
        crop.edges = RealRect{L, T, R, B};
    }
    std::int64_t left = L0, top = T0, right = R0, bottom = B0;
    if (stretched) {
        // Rounds inward and never past the reported edges: a left edge at 11.25 becomes 12, a
        // right edge at 1208.75 becomes 1208.
        left = std::max(sat_i64(std::ceil(L - kEps)), L0);
        top = std::max(sat_i64(std::ceil(T - kEps)), T0);
        right = std::min(sat_i64(std::floor(R + kEps)), R0);
        bottom = std::min(sat_i64(std::floor(B + kEps)), B0);
    }
    std::int64_t w = right - left;
    std::int64_t h = bottom - top;
    // Catches negative sizes as well, and leaves at least 2 for the rounding to even.
    if (w < 2 || h < 2) return CropError{CropError::Kind::outside_frame, fw, fh};
    // Makes both sizes even by giving up the last column or row: 801 becomes 800, with the
    // top-left corner unmoved.
    w &= ~std::int64_t{1};
    h &= ~std::int64_t{1};
    crop.x = static_cast<std::uint32_t>(left);
    crop.y = static_cast<std::uint32_t>(top);
    crop.width = static_cast<std::uint32_t>(w);
    crop.height = static_cast<std::uint32_t>(h);
    auto edge = [](std::int64_t base, double v, std::int32_t fallback) {
        std::int64_t e = base + sat_i64(v);
        if (e < std::numeric_limits<std::int32_t>::min() || e > std::numeric_limits<std::int32_t>::max()) return fallback;
        return static_cast<std::int32_t>(e);
    };
    // Goes back to screen pixels by undoing the scale, again rounding inward: left 11 at a scale
    // of 2/3 is 16.5, so 17, and with the bounds at 100 the edge is 117. An edge beyond 32 bits
    // falls back to the bounds' corner.
    crop.on_screen = {edge(b.left, std::ceil(left / sx - kEps), b.left), edge(b.top, std::ceil(top / sy - kEps), b.top),
                      edge(b.left, std::floor((left + w) / sx + kEps), b.left),
                      edge(b.top, std::floor((top + h) / sy + kEps), b.top)};
    crop.reported[0] = static_cast<std::uint64_t>(L0);
    crop.reported[1] = static_cast<std::uint64_t>(T0);
    crop.reported[2] = static_cast<std::uint64_t>(R0);
    crop.reported[3] = static_cast<std::uint64_t>(B0);
    crop.inset[0] = left - L0;
    crop.inset[1] = top - T0;
    // Measured after the rounding to even, so a dropped column counts here.
    crop.inset[2] = R0 - (left + w);
    crop.inset[3] = B0 - (top + h);
    return crop;
}

std::string crop_text(const GameCrop& c) { return fmt::format("{}x{}+{}+{}", c.width, c.height, c.x, c.y); }

std::string inset_text(const GameCrop& c) {
    return fmt::format("l{} t{} r{} b{}", c.inset[0], c.inset[1], c.inset[2], c.inset[3]);
}

// Gives the four edges, not a size and a corner as crop_text does.
std::string real_rect_text(const RealRect& r) {
    return fmt::format("[{:.2f},{:.2f},{:.2f},{:.2f}]", r.left, r.top, r.right, r.bottom);
}

// The window's DPI comes first, then the monitor's: "96/144 system aware".
std::string dpi_text(const WindowGeometry& g) {
    return fmt::format("{}/{} {}", g.window_dpi, g.monitor_dpi, awareness_name(g.awareness));
}

}  // namespace halvern::capture
