#include "input/cursor_sync/cursor_sync.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "input/cursor_sync/log_target.hpp"

namespace halvern::input {
namespace {

using cursor_sync::kTarget;
constexpr auto kShownAge = std::chrono::milliseconds(40);

std::string_view path_name(InputPath p) { return path_text(p); }

std::string cursor_text(const base::Result<platform::CursorState>& c) {
    if (!c) return "unreadable: " + c.error().display();
    return fmt::format("{},{}", c->x, c->y);
}

std::string area_text(const std::optional<CoordinateSpace>& s) {
    if (!s) return "the primary monitor";
    return fmt::format("the game's client area {}x{} at {},{}", s->width, s->height, s->x, s->y);
}

std::int32_t to_i32(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

}  // namespace

CursorSync::CursorSync(platform::CursorSystem& cursor, platform::ProcessQuery& processes,
                       std::shared_ptr<SystemHeldInput> held)
    : cursor_(cursor), processes_(processes), held_(std::move(held)) {}

void CursorSync::begin(base::Instant now) {
    if (window_.start && now >= *window_.start && now - *window_.start >= std::chrono::seconds(1)) {
        flush_sync_window(now, "second");
    }
    if (!window_.start) window_.start = now;
}

void CursorSync::clear_tracking() {
    in_flight_.clear();
    seen_.reset();
    aim_known_ = false;
    target_known_ = false;
    resid_x_ = resid_y_ = 0;
    last_point_.reset();
}

void CursorSync::add_resid(double d) {
    window_.resid_sum += d;
    window_.resid_max = std::max(window_.resid_max, d);
    if (window_.resid_n < UINT32_MAX) ++window_.resid_n;
}

void CursorSync::choose_mode(std::string_view mode, std::string_view why, InputPath path, base::Instant now,
                             const base::Result<platform::CursorState>& cursor, platform::ScreenSize screen,
                             bool buttons_held, bool target) {
    const bool mode_changed = !mode_ || *mode_ != mode;
    if (!mode_changed && why_ == why) return;
    const std::string from = mode_.value_or("none");
    bool full = false;
    if (mode_changed) {
        ++window_.transitions;
        full = window_.transitions <= 8;
        if (!full) ++window_.quiet_transitions;
    } else {
        ++window_.reason_changes;
        full = window_.reason_changes <= 4;
        if (!full) ++window_.quiet_reason_changes;
    }
    mode_ = std::string(mode);
    why_ = std::string(why);
    if (full) {
        const auto [source, gain] = gain_.typical_gain();
        const auto since = window_.start ? base::to_ms(now - *window_.start) : 0;
        HLOG_DEBUG(kTarget, "cursor sync: mode", {"from", from}, {"to", mode}, {"why", why}, {"path", path_name(path)},
                   {"cursor", cursor_text(cursor)}, {"screen", fmt::format("{}x{}", screen.width, screen.height)},
                   {"area", area_text(space_)}, {"visible", cursor ? cursor->visible : false},
                   {"suppressed", cursor ? cursor->suppressed : false}, {"buttons_held", buttons_held},
                   {"target", target}, {"scale", gain_.settings().dpi / 96.0}, {"dpi", gain_.settings().dpi},
                   {"epp", gain_.epp()}, {"speed", gain_.settings().speed}, {"gain", gain},
                   {"gain_source", source}, {"since_ms", since});
    } else {
        HLOG_TRACE(kTarget, "cursor sync: mode", {"from", from}, {"to", mode}, {"why", why});
    }
}

MoveDecision CursorSync::camera(InputPath path, double dx, double dy, std::string_view why, bool count) {
    if (count) ++window_.camera;
    clear_tracking();
    HLOG_TRACE(kTarget, "cursor sync: camera move", {"path", path_name(path)}, {"dx", dx}, {"dy", dy}, {"why", why});
    return decision::Camera{};
}

std::size_t CursorSync::count_shown_moves(double mx, double my, base::Instant now) const {
    std::size_t old = 0;
    for (const auto& m : in_flight_) {
        if (now - m.sent_at >= kShownAge) {
            ++old;
        } else {
            break;
        }
    }
    if (mx == 0 && my == 0) return old;
    double sx = 0, sy = 0, best = std::numeric_limits<double>::infinity();
    std::size_t shown = 0;
    for (std::size_t i = 0; i < in_flight_.size(); ++i) {
        sx += in_flight_[i].ex;
        sy += in_flight_[i].ey;
        if (i + 1 < std::max<std::size_t>(old, 1)) continue;
        const double d = std::hypot(mx - sx, my - sy);
        if (d <= best) {
            best = d;
            shown = i + 1;
        }
    }
    return shown;
}

CursorSync::Observation CursorSync::observe_cursor(const platform::CursorState& c, platform::ScreenSize screen,
                                                   base::Instant now) {
    Observation o;
    if (!seen_) {
        in_flight_.clear();
        seen_ = std::pair{c.x, c.y};
        return o;
    }
    o.had_previous = true;
    const auto [px, py] = *seen_;
    o.mx = c.x - px;
    o.my = c.y - py;
    o.shown = count_shown_moves(o.mx, o.my, now);
    if (o.shown == 1 && !in_flight_.empty()) o.single = in_flight_.front();
    for (std::size_t i = 0; i < o.shown && !in_flight_.empty(); ++i) {
        o.ex += in_flight_.front().ex;
        o.ey += in_flight_.front().ey;
        in_flight_.pop_front();
    }
    for (const auto& m : in_flight_) {
        o.fx += m.ex;
        o.fy += m.ey;
    }
    auto at_edge = [&](std::int32_t x, std::int32_t y) {
        return x < 1 || y < 1 || x >= screen.width - 1 || y >= screen.height - 1;
    };
    o.edge = at_edge(c.x, c.y) || at_edge(px, py);
    if (o.mx == 0 && o.my == 0) o.timed_out = static_cast<std::uint32_t>(o.shown);
    seen_ = std::pair{c.x, c.y};
    return o;
}

std::pair<std::int32_t, std::int32_t> CursorSync::map_target(double x, double y, platform::ScreenSize screen) const {
    auto frac = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
    if (space_) {
        std::int32_t x0 = std::max(space_->x, 0), y0 = std::max(space_->y, 0);
        std::int32_t x1 = std::min(space_->x + space_->width - 1, screen.width - 1);
        std::int32_t y1 = std::min(space_->y + space_->height - 1, screen.height - 1);
        if (x1 < x0 || y1 < y0) {
            x0 = y0 = 0;
            x1 = screen.width - 1;
            y1 = screen.height - 1;
        }
        const auto px = static_cast<std::int32_t>(space_->x + std::floor(frac(x) * space_->width));
        const auto py = static_cast<std::int32_t>(space_->y + std::floor(frac(y) * space_->height));
        return {std::clamp(px, x0, std::max(x0, x1)), std::clamp(py, y0, std::max(y0, y1))};
    }
    if (screen.width < 1 || screen.height < 1) return {0, 0};
    const auto px = static_cast<std::int32_t>(std::floor(frac(x) * screen.width));
    const auto py = static_cast<std::int32_t>(std::floor(frac(y) * screen.height));
    return {std::clamp(px, 0, screen.width - 1), std::clamp(py, 0, screen.height - 1)};
}

void CursorSync::reanchor(std::string_view why, InputPath path, const platform::CursorState& c, const Observation& o) {
    ++window_.reanchors;
    const std::string aim = aim_known_ ? fmt::format("{:.1f},{:.1f}", aim_x_, aim_y_) : std::string("-");
    if (window_.reanchors <= 8) {
        HLOG_DEBUG(kTarget, "cursor sync: re-anchored on the real cursor", {"why", why}, {"path", path_name(path)},
                   {"cursor_x", c.x}, {"cursor_y", c.y}, {"sends", o.shown},
                   {"expected", fmt::format("{:.1f},{:.1f}", o.ex, o.ey)},
                   {"moved", fmt::format("{:.0f},{:.0f}", o.mx, o.my)}, {"aim", aim});
    } else {
        HLOG_TRACE(kTarget, "cursor sync: re-anchored on the real cursor", {"why", why}, {"aim", aim});
    }
    aim_known_ = false;
    target_known_ = false;
    in_flight_.clear();
}

MoveDecision CursorSync::plan_relative_move(const protocol::input::Rel& rel, bool hid_button_held, InputPath path,
                                            base::Instant now) {
    bool buttons_held = hid_button_held;
    if (!buttons_held) {
        std::lock_guard held(held_->mutex);
        buttons_held = !held_->buttons.empty();
    }
    std::lock_guard lock(mutex_);
    begin(now);
    if (gain_.refresh_pointer_settings(cursor_, now)) clear_tracking();
    (void)foreground_locked(now, false);
    ++(path == InputPath::Hid ? window_.hid : window_.sendinput);
    // The move has left the router's queue.
    if (rel.s) {
        auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const WaitingMove& w) { return w.number == *rel.s; });
        if (it != waiting_.end()) waiting_.erase(it);
    }

    if (!std::isfinite(rel.dx) || !std::isfinite(rel.dy)) {
        HLOG_TRACE(kTarget, "cursor sync: not a number; camera path", {"dx", rel.dx}, {"dy", rel.dy});
        ++window_.camera;
        clear_tracking();
        return decision::Camera{};
    }
    std::optional<std::pair<double, double>> target;
    if (rel.x && rel.y && std::isfinite(*rel.x) && std::isfinite(*rel.y)) {
        target = std::pair{std::clamp(*rel.x, 0.0, 1.0), std::clamp(*rel.y, 0.0, 1.0)};
    } else if ((rel.x || rel.y) && !half_target_said_) {
        half_target_said_ = true;
        HLOG_DEBUG(kTarget,
                   "cursor sync: a move carries half a target (or not a number); moved as if it had none (said once)",
                   {"has_x", rel.x.has_value()}, {"has_y", rel.y.has_value()});
    }

    const platform::ScreenSize screen = cursor_.screen_size();
    const auto cursor = cursor_.cursor();
    std::string_view mode, why;
    if (!cursor) {
        mode = "camera", why = "the cursor is unreadable (another desktop?)";
    } else if (screen.width < 1 || screen.height < 1) {
        mode = "camera", why = "the screen size is unknown";
    } else if (!cursor->visible) {
        mode = "camera", why = "the cursor is hidden";
    } else if (cursor->suppressed) {
        mode = "camera", why = "the cursor is suppressed (touch or pen)";
    } else {
        const bool on = cursor->x >= 0 && cursor->x < screen.width && cursor->y >= 0 && cursor->y < screen.height;
        if (on) {
            if (target && buttons_held) {
                mode = "exact", why = "a button held: relative moves toward the target";
            } else if (target) {
                mode = "point", why = "a target, and no button held";
            } else {
                mode = "exact", why = "no target: the hand's own distance, exactly";
            }
        } else if (!target) {
            mode = "camera", why = "the cursor is off the captured screen and there is no target to put it on";
        } else if (space_ && cursor->x >= space_->x && cursor->x < space_->x + space_->width &&
                   cursor->y >= space_->y && cursor->y < space_->y + space_->height) {
            mode = "camera", why = "the cursor is over the game off the primary monitor, out of absolute reach";
        } else if (space_ && (space_->x + space_->width <= 0 || space_->y + space_->height <= 0 ||
                              space_->x >= screen.width || space_->y >= screen.height)) {
            mode = "camera", why = "the cursor and the game are off the primary monitor, out of absolute reach";
        } else {
            mode = "point", why = "the cursor is off the captured screen: placed onto the target";
        }
    }
    choose_mode(mode, why, path, now, cursor, screen, buttons_held, target.has_value());

    if (mode == "camera") return camera(path, rel.dx, rel.dy, why);

    if (mode == "point") {
        ++window_.point;
        Observation o = observe_cursor(*cursor, screen, now);
        if (o.fx != 0 || o.fy != 0) {
            ++window_.inflight;
        } else if (o.had_previous && last_point_) {
            add_resid(std::hypot(cursor->x - last_point_->first, cursor->y - last_point_->second));
        }
        aim_known_ = target_known_ = false;
        resid_x_ = resid_y_ = 0;
        const auto [px, py] = map_target(target->first, target->second, screen);
        last_point_ = std::pair{px, py};
        const double ex = px - (cursor->x + o.fx), ey = py - (cursor->y + o.fy);
        if (std::hypot(ex, ey) < 0.5) {
            ++window_.already_there;
            HLOG_TRACE(kTarget, "cursor sync: point move: already there", {"path", path_name(path)}, {"px", px},
                       {"py", py});
            return decision::None{};
        }
        ++window_.absolute;
        in_flight_.push_back(InFlight{rel.s.has_value(), rel.s.value_or(0), now, ex, ey, false, 0, 0});
        HLOG_TRACE(kTarget, "cursor sync: point move", {"path", path_name(path)}, {"px", px}, {"py", py},
                   {"cursor_x", cursor->x}, {"cursor_y", cursor->y}, {"s", rel.s ? std::to_string(*rel.s) : "-"});
        return decision::Point{px, py, screen.width, screen.height};
    }

    // Exact.
    ++window_.exact;
    const bool observed_before = seen_.has_value();
    Observation o = observe_cursor(*cursor, screen, now);
    if (o.fx != 0 || o.fy != 0) ++window_.inflight;
    window_.timed_out += o.timed_out;
    if (observed_before && !o.edge) {
        const double dx = o.mx - o.ex, dy = o.my - o.ey;
        const double elen = std::hypot(o.ex, o.ey), mlen = std::hypot(o.mx, o.my);
        std::optional<std::string_view> mismatch;
        bool no_effect = false;
        if (std::hypot(dx, dy) <= 4) {
        } else if (elen < 1) {
            mismatch = "the cursor moved while nothing of ours was due";
        } else if (elen >= 3 && mlen < 1) {
            mismatch = "our moves did not move the cursor (UIPI? see the foreground window's elevation)";
            no_effect = true;
        } else {
            const double k = (o.mx * o.ex + o.my * o.ey) / (elen * elen);
            if (std::hypot(o.mx - k * o.ex, o.my - k * o.ey) > 0.25 * elen + 4) {
                mismatch = "the cursor moved across our move";
            } else {
                const bool well_known =
                    !gain_.epp() ||
                    (o.single && o.single->exact &&
                     gain_.class_samples(size_class(report_size(o.single->cx, o.single->cy))) > 3);
                const double lo = well_known ? 0.5 : 0.2, hi = well_known ? 2 : 5;
                if (k < lo || k > hi) mismatch = "the cursor moved far more or less than our move";
            }
        }
        if (mismatch) {
            ++(no_effect ? window_.no_effect : window_.external);
            reanchor(*mismatch, path, *cursor, o);
            o.fx = o.fy = 0;
        } else if (o.shown == 1 && o.single && o.single->exact) {
            gain_.learn_gain(o.single->cx, o.single->cy, o.mx, o.my, window_.gain_obs);
        }
    }
    std::int32_t bx0 = 0, by0 = 0, bx1 = screen.width - 1, by1 = screen.height - 1;
    if (space_) {
        const std::int32_t x0 = std::max(space_->x, 0), y0 = std::max(space_->y, 0);
        const std::int32_t x1 = std::min(space_->x + space_->width - 1, screen.width - 1);
        const std::int32_t y1 = std::min(space_->y + space_->height - 1, screen.height - 1);
        if (x1 >= x0 && y1 >= y0) bx0 = x0, by0 = y0, bx1 = x1, by1 = y1;
    }
    const double meas_x = cursor->x + o.fx, meas_y = cursor->y + o.fy;
    if (observed_before && aim_known_) {
        add_resid(std::hypot(aim_x_ - meas_x, aim_y_ - meas_y));
    } else {
        aim_x_ = std::clamp(meas_x, double(bx0), double(bx1));
        aim_y_ = std::clamp(meas_y, double(by0), double(by1));
        aim_known_ = true;
        target_known_ = false;
        resid_x_ = resid_y_ = 0;
    }
    const double sw = space_ ? space_->width : screen.width, sh = space_ ? space_->height : screen.height;
    const double hand_x = std::clamp(rel.dx, -1.0, 1.0) * sw, hand_y = std::clamp(rel.dy, -1.0, 1.0) * sh;
    double new_aim_x = std::clamp(aim_x_ + hand_x, double(bx0), double(bx1));
    double new_aim_y = std::clamp(aim_y_ + hand_y, double(by0), double(by1));
    double move_x = new_aim_x - aim_x_, move_y = new_aim_y - aim_y_;
    std::optional<std::pair<std::int32_t, std::int32_t>> tp;
    if (target) {
        tp = map_target(target->first, target->second, screen);
        if (target_known_) {
            move_x = tp->first - target_x_;
            move_y = tp->second - target_y_;
        }
        new_aim_x = tp->first;
        new_aim_y = tp->second;
    }
    const double err_x = new_aim_x - (meas_x + move_x) - resid_x_, err_y = new_aim_y - (meas_y + move_y) - resid_y_;
    double corr_x = 0, corr_y = 0;
    const double err_len = std::hypot(err_x, err_y);
    if (err_len > 1) {
        corr_x = err_x / 2;
        corr_y = err_y / 2;
        const double limit = std::max(std::hypot(move_x, move_y) / 2, 3.0);
        const double clen = std::hypot(corr_x, corr_y);
        if (clen > limit) corr_x *= limit / clen, corr_y *= limit / clen;
    }
    const double total_x = resid_x_ + move_x + corr_x, total_y = resid_y_ + move_y + corr_y;
    const double size = report_size(total_x, total_y);
    double g = 0;
    if (size < 1e-9 || !gain_.epp()) {
        g = gain_.gain_at(size).second;
    } else {
        double lo = 0, hi = size / std::max(gain_.smallest_gain(), 0.02) + 1;
        for (int i = 0; i < 48; ++i) {
            const double mid = (lo + hi) / 2;
            if (size > gain_.gain_at(mid).second * mid) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        g = std::max(gain_.gain_at(hi).second, 0.02);
    }
    auto counts = [&](double t) { return to_i32(std::clamp(std::round(t / g), -1'000'000.0, 1'000'000.0)); };
    const std::int32_t cx = counts(total_x), cy = counts(total_y);
    resid_x_ = total_x - g * cx;
    resid_y_ = total_y - g * cy;
    aim_x_ = new_aim_x;
    aim_y_ = new_aim_y;
    aim_known_ = true;
    target_known_ = tp.has_value();
    if (tp) target_x_ = tp->first, target_y_ = tp->second;
    HLOG_TRACE(kTarget, "cursor sync: exact move", {"path", path_name(path)}, {"held", buttons_held},
               {"target", target.has_value()}, {"s", rel.s ? std::to_string(*rel.s) : "-"}, {"cursor_x", cursor->x},
               {"cursor_y", cursor->y}, {"inflight", fmt::format("{:.1f},{:.1f}", o.fx, o.fy)},
               {"aim", fmt::format("{:.1f},{:.1f}", aim_x_, aim_y_)},
               {"feed", fmt::format("{:.2f},{:.2f}", move_x, move_y)},
               {"correction", fmt::format("{:.2f},{:.2f}", corr_x, corr_y)}, {"cx", cx}, {"cy", cy}, {"gain", g});
    if (cx == 0 && cy == 0) return decision::None{};
    ++window_.relative;
    window_.counts += static_cast<std::uint64_t>(std::abs(std::int64_t{cx}) + std::abs(std::int64_t{cy}));
    in_flight_.push_back(InFlight{rel.s.has_value(), rel.s.value_or(0), now, g * cx, g * cy, true, cx, cy});
    return decision::Exact{cx, cy};
}

MoveDecision CursorSync::place_absolute(double x, double y, InputPath path, base::Instant now) {
    std::lock_guard lock(mutex_);
    begin(now);
    ++(path == InputPath::Hid ? window_.m_hid : window_.m_sendinput);
    const platform::ScreenSize screen = cursor_.screen_size();
    if (screen.width < 1 || screen.height < 1) {
        clear_tracking();
        HLOG_TRACE(kTarget, "cursor sync: absolute position (m): the screen size is unknown", {"path", path_name(path)},
                   {"width", screen.width}, {"height", screen.height});
        return decision::Camera{};
    }
    const auto [px, py] = map_target(x, y, screen);
    aim_known_ = target_known_ = false;
    resid_x_ = resid_y_ = 0;
    const auto cursor = cursor_.cursor();
    if (cursor) {
        Observation o = observe_cursor(*cursor, screen, now);
        if (o.fx == 0 && o.fy == 0 && o.had_previous && last_point_) {
            add_resid(std::hypot(cursor->x - last_point_->first, cursor->y - last_point_->second));
        }
        const double ex = px - (cursor->x + o.fx), ey = py - (cursor->y + o.fy);
        if (std::hypot(ex, ey) >= 0.5) in_flight_.push_back(InFlight{false, 0, now, ex, ey, false, 0, 0});
        HLOG_TRACE(kTarget, "cursor sync: absolute position (m)", {"path", path_name(path)}, {"px", px}, {"py", py},
                   {"cursor_x", cursor->x}, {"cursor_y", cursor->y});
    } else {
        in_flight_.clear();
        seen_.reset();
        HLOG_TRACE(kTarget, "cursor sync: absolute position (m); the cursor is unreadable", {"path", path_name(path)},
                   {"px", px}, {"py", py}, {"error", cursor.error().display()});
    }
    last_point_ = std::pair{px, py};
    return decision::Point{px, py, screen.width, screen.height};
}

void CursorSync::note_send_failed(std::string_view why) {
    std::lock_guard lock(mutex_);
    ++window_.failed;
    if (window_.failed == 1) {
        HLOG_DEBUG(kTarget, "cursor sync: re-anchor on the next move: the send failed", {"why", why});
    } else {
        HLOG_TRACE(kTarget, "cursor sync: another send failed", {"why", why});
    }
    clear_tracking();
}

void CursorSync::add_wheel_counts(const WheelCounts& c) {
    std::lock_guard lock(mutex_);
    window_.wheel_sendinput += c.sendinput;
    window_.wheel_hid_game += c.hid_game;
    window_.wheel_hid_stepped += c.hid_stepped;
    window_.wheel_hid_notches += c.hid_notches;
    window_.wheel_carry_resets += c.carry_resets;
}

void CursorSync::note_order_wait(base::Duration waited, bool timed_out, base::Instant now) {
    std::lock_guard lock(mutex_);
    begin(now);
    ++window_.order_waits;
    window_.order_wait_max_ms = std::max(window_.order_wait_max_ms, base::to_ms(waited));
    if (timed_out) ++window_.order_timeouts;
}

void CursorSync::refresh_pointer_settings(base::Instant now) {
    std::lock_guard lock(mutex_);
    if (gain_.refresh_pointer_settings(cursor_, now)) clear_tracking();
}

bool CursorSync::coordinate_space_set() {
    std::lock_guard lock(mutex_);
    return space_.has_value();
}

void CursorSync::set_coordinate_space(std::optional<CoordinateSpace> space, base::Instant now) {
    std::lock_guard lock(mutex_);
    if (space == space_) return;
    const std::string from = area_text(space_);
    space_ = space;
    aim_known_ = target_known_ = false;
    resid_x_ = resid_y_ = 0;
    if (space_changes_ < UINT32_MAX) ++space_changes_;
    if (!space_line_at_ || now < *space_line_at_ || now - *space_line_at_ >= std::chrono::seconds(1)) {
        HLOG_DEBUG(kTarget,
                   "cursor sync: coordinate space (targets are mapped into it and the cursor is kept in it; the "
                   "camera's counts are not touched)",
                   {"from", from}, {"to", area_text(space_)}, {"changes_since_last_line", space_changes_ - 1});
        space_line_at_ = now;
        space_changes_ = 0;
    } else {
        HLOG_TRACE(kTarget, "cursor sync: coordinate space changed", {"to", area_text(space_)});
    }
}

std::optional<std::pair<std::int32_t, std::int32_t>> CursorSync::own_landing(base::Instant now,
                                                                             base::Duration age) const {
    std::lock_guard lock(mutex_);
    const auto fresh = [&](const InFlight& f) { return now >= f.sent_at && now - f.sent_at < age; };
    if (aim_known_ && std::any_of(in_flight_.begin(), in_flight_.end(), fresh)) {
        const auto whole = [](double v) -> std::int32_t {
            if (std::isnan(v)) return 0;
            return static_cast<std::int32_t>(std::clamp(std::round(v), double(INT32_MIN), double(INT32_MAX)));
        };
        return std::pair{whole(aim_x_), whole(aim_y_)};
    }
    return last_point_;
}

std::uint8_t CursorSync::hid_buttons() const {
    std::lock_guard lock(mutex_);
    return hid_buttons_;
}

std::optional<ForegroundFacts> CursorSync::foreground_elevation(base::Instant now) {
    std::lock_guard lock(mutex_);
    return foreground_locked(now, false);
}

void CursorSync::watch_foreground(base::Instant now) {
    std::lock_guard lock(mutex_);
    (void)foreground_locked(now, false);
}

std::optional<ForegroundFacts> CursorSync::watch_foreground_forced(base::Instant now) {
    std::lock_guard lock(mutex_);
    return foreground_locked(now, true);
}

std::optional<ForegroundFacts> CursorSync::foreground_locked(base::Instant now, bool force) {
    if (!force && foreground_checked_ && now >= *foreground_checked_ &&
        now - *foreground_checked_ < std::chrono::milliseconds(200)) {
        return foreground_;
    }
    foreground_checked_ = now;
    const auto w = cursor_.foreground_window();
    if (foreground_known_ && w == foreground_window_) return foreground_;
    foreground_known_ = true;
    foreground_window_ = w;
    if (!w) {
        HLOG_DEBUG(kTarget, "foreground window: none");
        foreground_ = ForegroundFacts{};
        return foreground_;
    }
    const WindowProcessFacts f = window_process_info(processes_, *w);
    ForegroundFacts facts;
    facts.window = w;
    facts.pid = f.process_id;
    facts.same_process = foreground_ && foreground_->pid != 0 && foreground_->pid == f.process_id;
    const std::string exe = f.exe ? *f.exe : "unknown (" + f.exe.error() + ")";
    const std::string agent = f.agent_elevated ? (*f.agent_elevated ? "true" : "false") : f.agent_elevated.error();
    const std::string window = fmt::format("0x{:x}", *w);
    if (f.elevated && f.agent_elevated) {
        HLOG_DEBUG(kTarget, "foreground window changed", {"window", window}, {"pid", f.process_id}, {"exe", exe},
                   {"elevated", *f.elevated}, {"agent_elevated", agent}, {"same_process", facts.same_process});
        facts.exe = exe;
        facts.elevated = *f.elevated;
        facts.agent_elevated = *f.agent_elevated;
    } else {
        HLOG_DEBUG(kTarget, "foreground window changed; whether it runs elevated is unreadable", {"window", window},
                   {"pid", f.process_id}, {"exe", exe},
                   {"elevation_error", f.elevated ? f.agent_elevated.error() : f.elevated.error()},
                   {"agent_elevated", agent}, {"same_process", facts.same_process});
    }
    foreground_ = facts;
    return foreground_;
}

void CursorSync::note_hid_buttons(std::uint8_t mask, std::optional<std::pair<std::uint8_t, bool>> event,
                                  base::Instant now) {
    std::lock_guard lock(mutex_);
    hid_buttons_ = mask;
    if (event) last_hid_button_ = HidButtonEvent{event->first, event->second, now};
}

void CursorSync::enqueue_waiting_move(std::uint32_t number, base::Instant now) {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= 256) waiting_.pop_front();
    waiting_.push_back(WaitingMove{number, now});
    ++window_.queued_moves;
    HLOG_TRACE(kTarget, "cursor sync: a numbered move waits in the router's queue", {"s", number},
               {"waiting", waiting_.size()});
}

std::optional<CursorPollResult> CursorSync::poll_cursor_report(base::Instant now) {
    std::uint8_t system_mask = 0;
    {
        std::lock_guard held(held_->mutex);
        for (auto b : held_->buttons) system_mask |= b == 0 ? 1 : b == 1 ? 4 : b == 2 ? 2 : 0;
    }
    std::lock_guard lock(mutex_);
    if (window_.start && now >= *window_.start && now - *window_.start >= std::chrono::seconds(1)) {
        flush_sync_window(now, "second");
    }
    const auto cursor = cursor_.cursor();
    if (!cursor) {
        if (!cursor_unavailable_) {
            cursor_unavailable_ = true;
            HLOG_DYN(log::Level::Debug, "halvern_input::imp",
                     "cursor position unavailable (another desktop has input?): " + cursor.error().display());
        }
        return std::nullopt;
    }
    if (cursor_unavailable_) {
        cursor_unavailable_ = false;
        HLOG_DEBUG("halvern_input::imp", "cursor position available again");
    }
    const platform::ScreenSize screen = cursor_.screen_size();
    std::uint32_t expired = 0;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (now - it->since >= std::chrono::milliseconds(250)) {
            it = waiting_.erase(it);
            ++expired;
        } else {
            ++it;
        }
    }
    if (expired > 0) {
        window_.queued_expired += expired;
        HLOG_TRACE(kTarget, "cursor sync: numbered moves waited in the router's queue too long; no longer waited for",
                   {"expired", expired}, {"after_ms", 250});
    }
    std::optional<std::uint32_t> queued;
    for (const auto& w : waiting_) queued = queued ? std::min(*queued, w.number) : w.number;
    const std::size_t shown =
        seen_ ? count_shown_moves(cursor->x - seen_->first, cursor->y - seen_->second, now) : in_flight_.size();
    std::optional<std::uint32_t> in_flight;
    for (std::size_t i = shown; i < in_flight_.size(); ++i) {
        if (in_flight_[i].numbered) {
            in_flight = in_flight ? std::min(*in_flight, in_flight_[i].number) : in_flight_[i].number;
        }
    }
    CursorPollResult r;
    if (queued || in_flight) {
        r.unshown = queued && in_flight ? std::min(*queued, *in_flight) : queued ? *queued : *in_flight;
        ++window_.unshown_polls;
        HLOG_TRACE(kTarget, "cursor sync: a numbered move does not show yet; the report's ack stays below it",
                   {"cursor_x", cursor->x}, {"cursor_y", cursor->y},
                   {"last_seen", seen_ ? fmt::format("{},{}", seen_->first, seen_->second) : std::string("none")},
                   {"sends", in_flight_.size()}, {"shown", shown},
                   {"in_flight", in_flight ? std::to_string(*in_flight) : "-"},
                   {"queued", queued ? std::to_string(*queued) : "-"});
    }
    const bool showing = cursor->visible && !cursor->suppressed;
    if (visible_ && *visible_ != showing) {
        HLOG_DEBUG(kTarget, "cursor visibility changed (the input's view: what was held then)", {"visible", showing},
                   {"buttons_held", static_cast<std::uint64_t>(hid_buttons_ | system_mask)}, {"hid", hid_buttons_},
                   {"sendinput", system_mask},
                   {"last_hid_button", last_hid_button_ ? fmt::format("{} {}", last_hid_button_->down ? "down" : "up",
                                                                       last_hid_button_->mask)
                                                        : std::string("-")},
                   {"last_hid_button_ms",
                    last_hid_button_ ? std::to_string(base::to_ms(now - last_hid_button_->at)) : std::string("-")});
    }
    visible_ = showing;
    r.shape = cursor->shape;
    r.x = cursor->x;
    r.y = cursor->y;
    r.screen_width = screen.width;
    r.screen_height = screen.height;
    r.showing = showing;
    return r;
}

void CursorSync::reset_on_release(base::Instant now) {
    std::lock_guard lock(mutex_);
    if (!waiting_.empty()) {
        HLOG_TRACE(kTarget, "cursor sync: numbered moves waiting in the router's queue are dropped with it",
                   {"dropped", waiting_.size()});
        waiting_.clear();
    }
    flush_sync_window(now, "release");
    clear_tracking();
    mode_.reset();
}

void CursorSync::reset_for_session_start(base::Instant now) {
    std::lock_guard lock(mutex_);
    (void)now;
    mode_.reset();
    clear_tracking();
    space_.reset();
    hid_buttons_ = 0;
    last_hid_button_.reset();
    waiting_.clear();
    visible_.reset();
    gain_.mark_due("session start");
    foreground_checked_.reset();
    foreground_known_ = false;
    HLOG_DEBUG(kTarget,
               "cursor sync: coordinate space at session start (game-only mode sets the game's client area with the "
               "first event)",
               {"space", "the primary monitor"});
}

void CursorSync::reset_for_session_end(base::Instant now) {
    std::lock_guard lock(mutex_);
    flush_sync_window(now, "session end");
    mode_.reset();
    clear_tracking();
    space_.reset();
    hid_buttons_ = 0;
    last_hid_button_.reset();
    waiting_.clear();
    visible_.reset();
    gain_.mark_due("first move");
}

void CursorSync::flush_sync_window(base::Instant now, std::string_view why) {
    Window w = window_;
    window_ = Window{};
    if (!w.start) return;
    if (w.camera + w.point + w.exact == 0 && w.failed == 0 && w.m_hid + w.m_sendinput == 0 && w.order_waits == 0 &&
        w.wheel_sendinput + w.wheel_hid_game + w.wheel_hid_stepped == 0) {
        return;
    }
    const auto [source, gain] = gain_.typical_gain();
    std::string bins = "-";
    if (gain_.epp()) {
        bins.clear();
        for (const auto& c : gain_.classes()) {
            if (c.samples == 0 || c.weight <= 0 || c.lengths <= 0) continue;
            if (!bins.empty()) bins += ",";
            bins += fmt::format("{:.1f}:{:.3f}:{}", c.sizes / c.weight, c.pixels / c.lengths, c.samples);
        }
        if (bins.empty()) bins = "-";
    }
    const std::string obs = w.gain_obs.second > 0 ? fmt::format("{:.3f}", w.gain_obs.first / w.gain_obs.second) : "-";
    HLOG_DEBUG(kTarget, "cursor sync", {"why", why}, {"window_ms", base::to_ms(now - *w.start)}, {"camera", w.camera},
               {"point", w.point}, {"exact", w.exact}, {"hid", w.hid}, {"sendinput", w.sendinput},
               {"absolute", w.absolute}, {"already_there", w.already_there}, {"relative", w.relative},
               {"counts", w.counts}, {"resid_mean_px", w.resid_n ? w.resid_sum / w.resid_n : 0.0},
               {"resid_max_px", w.resid_max}, {"resid_n", w.resid_n}, {"reanchors", w.reanchors},
               {"external", w.external}, {"no_effect", w.no_effect}, {"failed", w.failed}, {"inflight", w.inflight},
               {"timed_out", w.timed_out}, {"transitions", w.transitions}, {"quiet_transitions", w.quiet_transitions},
               {"reason_changes", w.reason_changes}, {"quiet_reason_changes", w.quiet_reason_changes},
               {"m_hid", w.m_hid}, {"m_sendinput", w.m_sendinput}, {"order_waits", w.order_waits},
               {"order_wait_max_ms", w.order_wait_max_ms}, {"order_timeouts", w.order_timeouts},
               {"wheel_sendinput", w.wheel_sendinput}, {"wheel_hid_game", w.wheel_hid_game},
               {"wheel_hid_stepped", w.wheel_hid_stepped}, {"wheel_hid_notches", w.wheel_hid_notches},
               {"wheel_carry_resets", w.wheel_carry_resets}, {"unshown_polls", w.unshown_polls},
               {"queued_moves", w.queued_moves}, {"queued_expired", w.queued_expired}, {"gain", gain},
               {"gain_source", source}, {"gain_obs", obs}, {"gain_bins", bins}, {"epp", gain_.epp()},
               {"scale", gain_.settings().dpi / 96.0});
}

std::string CursorSync::mode_text() const {
    std::lock_guard lock(mutex_);
    return mode_.value_or("none");
}

}  // namespace halvern::input
