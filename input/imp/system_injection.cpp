#include "input/imp/system_injection.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/utf8.hpp"

namespace halvern::input {
namespace {

constexpr const char* kInput = "halvern_input";
constexpr const char* kImp = "halvern_input::imp";
constexpr const char* kKeyNames = "halvern_input::key_names";

using platform::InputRecord;
using platform::KeyRecord;
using platform::MouseRecord;
namespace mf = platform::mouse_flag;
namespace kf = platform::key_flag;

std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// round(f × 65535), half away from zero; 65535 above 1.
std::int32_t absolute_units(double f) {
    if (f > 1) return 65535;
    return static_cast<std::int32_t>(std::round(f * 65535.0));
}

}  // namespace

std::string_view button_name(std::uint8_t button) {
    switch (button) {
        case 0: return "left";
        case 1: return "middle";
        case 2: return "right";
        default: return "other";
    }
}

void log_mouse_button(std::uint8_t button, bool down, bool changed, std::string_view source) {
    if (down) {
        HLOG_DEBUG(kInput, "mouse button down", {"button", button_name(button)}, {"source", source},
                   {"changed", changed});
    } else {
        HLOG_DEBUG(kInput, "mouse button up", {"button", button_name(button)}, {"source", source},
                   {"changed", changed});
    }
}

std::string_view key_origin_text(protocol::KeyOrigin origin) {
    switch (origin) {
        case protocol::KeyOrigin::Cell: return "cell";
        case protocol::KeyOrigin::Sheet: return "sheet";
        case protocol::KeyOrigin::Other: return "unknown";
        case protocol::KeyOrigin::None: return "untagged";
    }
    return "untagged";
}

SystemInjection::SystemInjection(platform::InputInjection& system, const base::Clock& clock,
                                 std::shared_ptr<SystemHeldInput> held, std::shared_ptr<RelativeCarry> carry,
                                 std::shared_ptr<KeyRepeat> repeat, PointerPlanner* planner)
    : system_(system),
      clock_(clock),
      held_(std::move(held)),
      carry_(std::move(carry)),
      repeat_(std::move(repeat)),
      planner_(planner) {}

void SystemInjection::sendinput_apply(const protocol::InputMessage& message) {
    namespace in = protocol::input;
    if (std::holds_alternative<in::ReleaseAll>(message)) {
        release_held_input();
        return;
    }
    bool changed = false;
    bool was_held = false;
    std::optional<VirtualKey> mapped;
    {
        std::lock_guard lock(held_->mutex);
        if (const auto* d = std::get_if<in::Down>(&message)) changed = held_->buttons.insert(d->b).second;
        if (const auto* u = std::get_if<in::Up>(&message)) changed = held_->buttons.erase(u->b) > 0;
        if (const auto* k = std::get_if<in::Key>(&message)) {
            mapped = classify_key_code(k->code);
            if (mapped) {
                if (k->d == 1) {
                    was_held = !held_->keys.insert(*mapped).second;
                } else {
                    held_->keys.erase(*mapped);
                }
            }
        }
    }
    if (const auto* d = std::get_if<in::Down>(&message)) log_mouse_button(d->b, true, changed, "viewer");
    if (const auto* u = std::get_if<in::Up>(&message)) log_mouse_button(u->b, false, changed, "viewer");
    const base::Instant now = clock_.now();
    if (planner_) planner_->watch_foreground(now);
    std::visit(base::Overload{
                   [&](const in::Move& m) { absolute_position(m, now); },
                   [&](const in::Rel& r) { relative(r, now); },
                   [&](const in::Wheel&) {
                       if (planner_) planner_->add_wheel_counts(WheelCounts{.sendinput = 1});
                       inject_system_event(message);
                   },
                   [&](const in::Key& k) { key(k, now); },
                   [&](const auto&) { inject_system_event(message); },
               },
               message);
    if (const auto* k = std::get_if<in::Key>(&message); k && mapped && repeat_ && !system_.repeats_held_keys()) {
        if (k->d == 1) {
            repeat_->repeat_key_down(mapped->vk, mapped->extended, was_held, now);
        } else {
            repeat_->repeat_key_up(mapped->vk, mapped->extended, now);
        }
    }
}

void SystemInjection::inject_system_event(const protocol::InputMessage& message) {
    namespace in = protocol::input;
    const base::Instant now = clock_.now();
    std::visit(base::Overload{
                   [&](const in::Move& m) { absolute_position(m, now); },
                   [&](const in::Rel& r) { relative(r, now); },
                   [&](const in::Wheel& w) { wheel(w); },
                   [&](const in::Down& d) { system_button(d.b, true); },
                   [&](const in::Up& u) { system_button(u.b, false); },
                   [&](const in::Key& k) { key(k, now); },
                   [&](const in::Combo& c) {
                       if (c.name == "ctrl_alt_del") {
                           HLOG_WARN(kKeyNames, "ctrl_alt_del requested but requires SYSTEM privileges (path A)");
                       } else {
                           HLOG_DYN(log::Level::Debug, kKeyNames, "unhandled combo: " + c.name);
                       }
                   },
                   [&](const in::Text& t) { text(t.text); },
                   [&](const in::ReleaseAll&) { release_held_input(); },
                   [&](const auto&) {},
               },
               message);
}

void SystemInjection::absolute_position(const protocol::input::Move& m, base::Instant now) {
    if (!std::isfinite(m.x) || !std::isfinite(m.y)) {
        HLOG_TRACE(kInput, "absolute position (m): not a number; the planner is not told", {"x", m.x}, {"y", m.y});
        if (!planner_ || !planner_->coordinate_space_set()) plain_absolute(m.x, m.y);
        return;
    }
    if (!planner_) {
        plain_absolute(m.x, m.y);
        return;
    }
    MoveDecision d = planner_->place_absolute(m.x, m.y, InputPath::Sendinput, now);
    const bool space = planner_->coordinate_space_set();
    if (const auto* p = std::get_if<decision::Point>(&d)) {
        if (!space) {
            plain_absolute(m.x, m.y);
        } else if (!pixel_centre(p->px, p->py, p->width, p->height)) {
            planner_->note_send_failed("SendInput refused the absolute position");
        }
        return;
    }
    HLOG_TRACE(kInput, "absolute position (m): the screen size is unknown to the planner");
    if (!space) plain_absolute(m.x, m.y);
}

bool SystemInjection::plain_absolute(double x, double y) {
    auto units = [](double v) {
        if (std::isnan(v)) v = 0;
        return absolute_units(std::clamp(v, 0.0, 1.0));
    };
    const InputRecord r = MouseRecord{units(x), units(y), 0, mf::kMove | mf::kAbsolute};
    return send_inputs({&r, 1});
}

bool SystemInjection::pixel_centre(std::int32_t px, std::int32_t py, std::int32_t w, std::int32_t h) {
    const std::int32_t W = std::max(w, 1), H = std::max(h, 1);
    const std::int32_t qx = std::clamp(px, 0, W - 1), qy = std::clamp(py, 0, H - 1);
    const InputRecord r = MouseRecord{absolute_units((qx + 0.5) / W), absolute_units((qy + 0.5) / H), 0,
                                      mf::kMove | mf::kAbsolute};
    return send_inputs({&r, 1});
}

void SystemInjection::relative(const protocol::input::Rel& r, base::Instant now) {
    MoveDecision d = planner_ ? planner_->plan_relative_move(r, false, InputPath::Sendinput, now)
                              : MoveDecision{decision::Camera{}};
    std::visit(base::Overload{
                   [&](const decision::Camera&) { system_relative_move(r.dx, r.dy); },
                   [&](const decision::Point& p) {
                       if (!pixel_centre(p.px, p.py, p.width, p.height)) {
                           planner_->note_send_failed("SendInput refused the absolute move");
                       }
                   },
                   [&](const decision::Exact& e) {
                       const InputRecord rec = MouseRecord{e.cx, e.cy, 0, mf::kMove};
                       if (!send_inputs({&rec, 1})) planner_->note_send_failed("SendInput refused the relative move");
                   },
                   [&](const decision::None&) {},
               },
               d);
}

void SystemInjection::system_relative_move(double dx_frac, double dy_frac) {
    const platform::ScreenSize s = system_.screen_size();
    if (s.width < 1 || s.height < 1) {
        HLOG_DEBUG(kInput, "relative move dropped: the screen size is unavailable", {"w", s.width}, {"h", s.height});
        return;
    }
    if (!std::isfinite(dx_frac) || !std::isfinite(dy_frac)) {
        HLOG_DEBUG(kInput, "relative move dropped: not a number", {"dx_frac", dx_frac}, {"dy_frac", dy_frac});
        return;
    }
    std::int32_t dx = 0, dy = 0;
    {
        std::lock_guard lock(carry_->mutex);
        const double ox = carry_->x + s.width * std::clamp(dx_frac, -1.0, 1.0);
        const double oy = carry_->y + s.height * std::clamp(dy_frac, -1.0, 1.0);
        const double tx = std::round(ox), ty = std::round(oy);
        carry_->x = ox - tx;
        carry_->y = oy - ty;
        dx = saturate_i32(tx);
        dy = saturate_i32(ty);
    }
    HLOG_TRACE(kInput, "relative move", {"dx_frac", dx_frac}, {"dy_frac", dy_frac}, {"dx", dx}, {"dy", dy});
    if (dx == 0 && dy == 0) return;
    const InputRecord r = MouseRecord{dx, dy, 0, mf::kMove};
    (void)send_inputs({&r, 1});
}

void SystemInjection::wheel(const protocol::input::Wheel& w) {
    const std::uint8_t mode = w.mode == 1 ? 1 : w.mode == 2 ? 2 : 0;
    auto scale = [&](double v) { return mode == 1 ? v / 3 : mode == 2 ? 5 * v : v / 100; };
    std::optional<std::int32_t> wheel_data, hwheel_data;
    if (w.dy != 0) {
        std::int32_t v = saturate_i32(std::round(scale(-w.dy) * 120));
        if (v == 0) v = w.dy > 0 ? -1 : 1;
        wheel_data = v;
    }
    if (w.dx != 0) {
        std::int32_t v = saturate_i32(std::round(scale(w.dx) * 120));
        if (v == 0) v = w.dx < 0 ? -1 : 1;
        hwheel_data = v;
    }
    auto opt = [](const std::optional<std::int32_t>& v) -> log::Field {
        return v ? log::Field("", *v) : log::Field("", "none");
    };
    log::Field wd = opt(wheel_data), hd = opt(hwheel_data);
    wd.name = "wheel_data";
    hd.name = "hwheel_data";
    if (log::enabled(log::Level::Trace, kImp)) {
        log::emit(log::Level::Trace, kImp, "SendInput wheel",
                  {{"dx", w.dx}, {"dy", w.dy}, {"mode", static_cast<std::uint64_t>(mode)}, wd, hd});
    }
    if (wheel_data) {
        const InputRecord r = MouseRecord{0, 0, *wheel_data, mf::kWheel};
        (void)send_inputs({&r, 1});
    }
    if (hwheel_data) {
        const InputRecord r = MouseRecord{0, 0, *hwheel_data, mf::kHWheel};
        (void)send_inputs({&r, 1});
    }
}

void SystemInjection::system_button(std::uint8_t button, bool down) {
    static constexpr std::uint32_t kDown[] = {mf::kLeftDown, mf::kMiddleDown, mf::kRightDown};
    static constexpr std::uint32_t kUp[] = {mf::kLeftUp, mf::kMiddleUp, mf::kRightUp};
    if (button > 2) {
        HLOG_DEBUG(kInput, "unknown mouse button: not injected", {"button", button}, {"down", down});
        return;
    }
    const InputRecord r = MouseRecord{0, 0, 0, down ? kDown[button] : kUp[button]};
    (void)send_inputs({&r, 1});
}

void SystemInjection::key(const protocol::input::Key& k, base::Instant now) {
    if (auto key = classify_key_code(k.code)) {
        system_key(key->vk, key->extended, k.d == 1);
    } else {
        unmapped_key(k, now);
    }
}

void SystemInjection::system_key(std::uint16_t vk, bool extended, bool down) {
    const auto scan = set1_scan_code(vk);
    std::uint32_t flags = (extended ? kf::kExtended : 0) | (down ? 0 : kf::kKeyUp) | (scan ? kf::kScanCode : 0);
    {
        std::lock_guard lock(notice_mutex_);
        if (scan) {
            if (!scan_code_said_) {
                scan_code_said_ = true;
                HLOG_DEBUG(kImp,
                           "keys are pressed by their hardware scan code (KEYEVENTF_SCANCODE): games reading "
                           "DirectInput or raw input see them");
            }
        } else if (vk_only_said_ != vk) {
            vk_only_said_ = vk;
            HLOG_DEBUG(kImp,
                       "key has no single-byte scan code (Pause or a media key): pressed by Virtual-Key only, games "
                       "reading the keyboard directly may not see it",
                       {"kind", "pause_or_media"});
        }
    }
    const InputRecord r = KeyRecord{vk, scan.value_or(0), flags};
    (void)send_inputs({&r, 1});
}

void SystemInjection::unmapped_key(const protocol::input::Key& k, base::Instant now) {
    std::lock_guard lock(unmapped_mutex_);
    if (k.code == last_unmapped_) return;
    if (gate_event_line(unmapped_gate_, now, "unmapped key")) {
        const bool page = k.src == protocol::KeyOrigin::Cell || k.src == protocol::KeyOrigin::Sheet;
        const bool named = modifier_code(k.code) || k.code == "F4" || k.code == "Tab" || k.code == "Escape";
        HLOG_DEBUG(kKeyNames, "unmapped key code: not injected", {"code", page || named ? k.code : std::string("-")},
                   {"src", key_origin_text(k.src)});
    } else {
        HLOG_TRACE(kImp, "unmapped key code: not injected");
    }
    last_unmapped_ = k.code;
}

void SystemInjection::text(const std::string& utf8) {
    std::vector<InputRecord> records;
    std::size_t pos = 0;
    std::size_t chars = 0;
    auto unit = [&](std::uint16_t u) {
        records.push_back(KeyRecord{0, u, kf::kUnicode});
        records.push_back(KeyRecord{0, u, kf::kUnicode | kf::kKeyUp});
    };
    while (pos < utf8.size()) {
        char32_t c = base::next_code_point(utf8, pos);
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
            unit(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            unit(static_cast<std::uint16_t>(c));
        }
        ++chars;
    }
    if (records.empty()) return;
    const platform::SendOutcome out = send_counted(records);
    if (out.stopped == 0) return;
    // The characters of the records left unsent: one press each, a
    // surrogate pair's two counting once.
    std::size_t dropped = 0;
    for (std::size_t i = out.inserted; i < records.size(); ++i) {
        const auto& k = std::get<KeyRecord>(records[i]);
        if (!(k.flags & kf::kKeyUp) && (k.scan < 0xDC00 || k.scan > 0xDFFF)) ++dropped;
    }
    HLOG_INFO(kImp, "text typing stopped: the input it belongs to has ended; the rest is dropped",
              {"typed", chars - dropped}, {"dropped", dropped});
}

bool SystemInjection::send_inputs(std::span<const InputRecord> records) {
    if (records.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    return send_counted(records).inserted == records.size();
}

platform::SendOutcome SystemInjection::send_counted(std::span<const InputRecord> records) {
    if (records.size() > std::numeric_limits<std::uint32_t>::max()) return {};
    const auto total = static_cast<std::uint32_t>(records.size());
    platform::SendOutcome out = system_.send(records);
    if (out.inserted + out.stopped == total) return out;
    const base::Instant now = clock_.now();
    std::lock_guard lock(refusal_mutex_);
    const std::uint64_t previous = refused_;
    ++refused_;
    if (!last_warning_ || now - *last_warning_ >= std::chrono::seconds(10)) {
        last_warning_ = now;
        refused_ = 0;
        HLOG_DYN(log::Level::Warn, kImp,
                 "SendInput injected " + std::to_string(out.inserted) + "/" + std::to_string(total) +
                     " events: " + out.error,
                 {"refused_since_last_warning", previous});
    }
    return out;
}

void SystemInjection::release_held_input() {
    const base::Instant now = clock_.now();
    if (repeat_) repeat_->stop_key_repeat("release_all", now);
    {
        std::lock_guard lock(carry_->mutex);
        carry_->x = 0;
        carry_->y = 0;
    }
    if (planner_) planner_->reset_on_release(now);
    std::set<std::uint8_t> buttons;
    std::set<VirtualKey> keys;
    {
        std::lock_guard lock(held_->mutex);
        buttons.swap(held_->buttons);
        keys.swap(held_->keys);
    }
    if (!buttons.empty() || !keys.empty()) {
        HLOG_DEBUG(kInput, "releasing held input", {"buttons", buttons.size()}, {"keys", keys.size()});
        for (auto b : buttons) log_mouse_button(b, false, true, "release_all");
        for (const auto& k : keys) system_key(k.vk, k.extended, false);
        for (auto b : buttons) system_button(b, false);
    }
    // What was injected before the release (a move on its way, the releases
    // themselves) is the system's before this returns: a session's end that
    // follows is later than all of it.
    system_.settle();
}

bool SystemInjection::press_if_held(std::uint16_t vk, bool extended) {
    std::lock_guard lock(held_->mutex);
    if (!held_->keys.contains(VirtualKey{vk, extended})) return false;
    system_key(vk, extended, true);
    return true;
}

}  // namespace halvern::input
