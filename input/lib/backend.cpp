#include "input/lib/backend.hpp"

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/utf8.hpp"
#include "input/fakerinput/button_watch.hpp"
#include "input/fakerinput/buttons.hpp"
#include "input/fakerinput/keyboard.hpp"
#include "input/fakerinput/log_target.hpp"
#include "input/fakerinput/platform/probe.hpp"
#include "input/fakerinput/typing.hpp"
#include "input/keys/keys.hpp"
#include "input/keys/window_process.hpp"
#include "input/lib/cursor_readout.hpp"
#include "input/lib/typing_worker.hpp"

namespace halvern::input {
namespace {

using fakerinput::kTarget;
constexpr const char* kTyping = "halvern_input::fakerinput::typing";
namespace in = protocol::input;

// Entries above this many flush the typing queue at once.
constexpr std::size_t kQueueFlushAbove = 1023;
// Game text goes through the driver while this many characters at most wait.
constexpr std::size_t kTypedCharsLimit = 256;
constexpr base::Duration kClickCursorWait = std::chrono::milliseconds(8);
constexpr base::Duration kClickCursorStep = std::chrono::microseconds(500);

std::string_view event_kind(const protocol::InputMessage& m) {
    return std::visit(base::Overload{
                          [](const in::Move&) { return std::string_view("m"); },
                          [](const in::Rel&) { return std::string_view("r"); },
                          [](const in::Wheel&) { return std::string_view("w"); },
                          [](const in::Down&) { return std::string_view("d"); },
                          [](const in::Up&) { return std::string_view("u"); },
                          [](const in::Key&) { return std::string_view("k"); },
                          [](const in::Combo&) { return std::string_view("combo"); },
                          [](const in::Text&) { return std::string_view("text"); },
                          [](const auto&) { return std::string_view("other"); },
                      },
                      m);
}

bool is_text(const QueuedInput& q) { return std::holds_alternative<in::Text>(q.event); }

// The unmapped-key test of the dispatch and of the press check.
bool unmapped_key(const in::Key& k) {
    return hid_usage_for_code(k.code).cls == HidKeyClass::None && !classify_key_code(k.code);
}

std::optional<CoordinateSpace> space_of(const GameShown& shown) {
    const std::int64_t w = std::int64_t{shown.client.right} - shown.client.left;
    const std::int64_t h = std::int64_t{shown.client.bottom} - shown.client.top;
    if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
    return CoordinateSpace{shown.client.left, shown.client.top, static_cast<std::int32_t>(w),
                           static_cast<std::int32_t>(h)};
}

HidBackendState::GameBinding binding_of(const InputTarget& t) {
    switch (t.kind) {
        case InputTarget::Kind::desktop: return HidBackendState::GameBinding::Off;
        case InputTarget::Kind::game_window: return HidBackendState::GameBinding::Window;
        case InputTarget::Kind::nowhere: return HidBackendState::GameBinding::Lost;
    }
    return HidBackendState::GameBinding::Off;
}

InputTarget target_of_binding(const HidBackendState& s) {
    switch (s.game_binding) {
        case HidBackendState::GameBinding::Off: return {};
        case HidBackendState::GameBinding::Window: return {InputTarget::Kind::game_window, s.game_window};
        case HidBackendState::GameBinding::Lost: return {InputTarget::Kind::nowhere, 0};
    }
    return {};
}

// The 0..65535 coordinate of a pixel's centre on a side of `size` pixels.
std::int32_t absolute_coordinate(std::int32_t pixel, std::int32_t size) {
    const std::int32_t s = size < 2 ? 1 : size;
    const std::int32_t c = std::clamp(pixel, 0, s - 1);
    const double f = (c + 0.5) / s;
    if (std::isnan(f)) return 0;
    if (f > 1) return 65535;
    return static_cast<std::int32_t>(std::lround(f * 65535));
}

// Cleans game text for typing: line breaks go, typographic marks become
// their ASCII forms.
struct CleanText {
    std::u32string chars;
    std::uint32_t newlines_dropped = 0;
    std::uint32_t replaced = 0;
};

CleanText clean_game_text(std::string_view utf8) {
    CleanText out;
    std::u32string in32;
    // The text was checked as UTF-8 when the message was read.
    for (std::size_t i = 0; i < utf8.size();) in32.push_back(base::next_code_point(utf8, i));
    for (char32_t c : in32) {
        switch (c) {
            case 0x0A: case 0x0D: case 0x85: case 0x2028: case 0x2029: ++out.newlines_dropped; break;
            case 0xA0: out.chars.push_back(U' '); ++out.replaced; break;
            case 0x2013: case 0x2014: out.chars.push_back(U'-'); ++out.replaced; break;
            case 0x2018: case 0x2019: out.chars.push_back(U'\''); ++out.replaced; break;
            case 0x201C: case 0x201D: out.chars.push_back(U'"'); ++out.replaced; break;
            case 0x2026: out.chars.append(U"..."); ++out.replaced; break;
            default: out.chars.push_back(c);
        }
    }
    return out;
}

std::size_t utf8_chars(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string input_target_text(const InputTarget& target) {
    switch (target.kind) {
        case InputTarget::Kind::desktop: return "the desktop";
        case InputTarget::Kind::game_window: return "the game's window " + capture::hwnd_text(target.window);
        case InputTarget::Kind::nowhere: return "nowhere (the game's window is not shown)";
    }
    return "the desktop";
}

FakerInputConnection::~FakerInputConnection() {
    if (!hid) return;
    close_win_handle(*hid, control);
    close_win_handle(*hid, write_event);
}

ProbeOutcome open_fakerinput_device(platform::HidDevices& hid, platform::DesktopSystem& desktop,
                                    ReportLimits& limits) {
    FakerInputProbe probe = find_fakerinput_device(hid);
    if (auto* error = std::get_if<base::Error>(&probe)) return std::move(*error);
    if (std::holds_alternative<ProbeAbsent>(probe)) return NoDevice{};
    const auto& handles = std::get<FakerInputDevice>(probe);
    auto c = std::make_unique<FakerInputConnection>(hid.report_writer(handles.control, handles.write_event), desktop,
                                                    limits);
    c->hid = &hid;
    c->control = handles.control;
    c->write_event = handles.write_event;
    return c;
}

void release_all_and_signal(FakerInputConnection& c, const base::Clock& clock) {
    {
        std::lock_guard lock(c.backend);
        release_device_input(c.state, clock.now());
        ++c.change_counter;
    }
    c.changed.notify_all();
}

void close_fakerinput_device(std::unique_ptr<FakerInputConnection> c, const base::Clock& clock) {
    if (!c) return;
    release_all_and_signal(*c, clock);
    if (c->worker.joinable()) c->worker.join();
    if (c->worker_panicked) HLOG_WARN(kTarget, "the typing worker had panicked");
    log_button_watch_account(c->state.watch);
}

InputBackend::InputBackend(Parts parts) : parts_(std::move(parts)) {
    handles_.held = std::make_shared<SystemHeldInput>();
    handles_.carry = std::make_shared<RelativeCarry>();
    handles_.cursor_sync = std::make_shared<CursorSync>(*parts_.cursor, *parts_.processes, handles_.held);
    if (!parts_.sleep) parts_.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
    // The repeat's press goes through the system injection made next; the
    // backend lives as long as the process.
    handles_.repeat = std::make_shared<KeyRepeat>(
        [this](std::uint16_t vk, bool ext) { return system_ && system_->press_if_held(vk, ext); },
        [keyboard = parts_.keyboard_repeat] { return read_key_repeat_settings(keyboard); }, *parts_.clock,
        parts_.repeat_thread);
    system_ = std::make_unique<SystemInjection>(*parts_.system, *parts_.clock, handles_.held, handles_.carry,
                                                handles_.repeat, handles_.cursor_sync.get());
    typing_ = std::make_unique<TypingWorkerParts>();
    typing_->system = system_.get();
    typing_->sync = handles_.cursor_sync.get();
    typing_->cursor = parts_.cursor;
    typing_->repeat = system_->system_repeats_keys() ? nullptr : handles_.repeat.get();
    if (parts_.windows && parts_.cursor && parts_.processes) {
        press_windows_ = std::make_unique<PressWindows>(*parts_.windows, *parts_.cursor, *parts_.processes);
    }
    typing_->press_windows = press_windows_.get();
    typing_->clock = parts_.clock;
    typing_->spawn = parts_.typing_thread;
    typing_->sleep = parts_.sleep;
    HLOG_DEBUG("halvern_input", "input backend selector created; the driver is probed and chosen per session");
}

InputBackend::~InputBackend() {
    std::unique_ptr<FakerInputConnection> device;
    {
        std::lock_guard lock(session_mutex_);
        device = std::move(device_);
    }
    close_fakerinput_device(std::move(device), *parts_.clock);
}

void InputBackend::set_coordinate_space(std::optional<CoordinateSpace> space, base::Instant now) {
    // Only the dispatch and the session start set the space, both under the
    // slot lock: an unchanged space need not take the cursor sync's lock.
    if (space_set_ && *space_set_ == space) return;
    handles_.cursor_sync->set_coordinate_space(space, now);
    space_set_ = space;
}

void InputBackend::clear_slot_marks() {
    wheel_reason_.reset();
    game_wheel_said_ = game_text_said_ = position_said_ = false;
}


void InputBackend::backend_session_start() {
    std::lock_guard lock(session_mutex_);
    const base::Instant now = parts_.clock->now();
    if (sessions_++ > 0) {
        HLOG_INFO(kTarget, "input backend for new session: joining the active backend",
                  {"backend", device_ ? "fakerinput" : "sendinput"}, {"sessions", sessions_});
        return;
    }
    handles_.cursor_sync->reset_for_session_start(now);
    set_coordinate_space(std::nullopt, now);
    handles_.cursor_sync->refresh_pointer_settings(now);
    (void)handles_.cursor_sync->watch_foreground_forced(now);
    {
        std::lock_guard guard(guard_mutex_);
        guard_.reset_game_guard("first session", now);
    }
    {
        std::lock_guard reach(reach_mutex_);
        reach_.reset_reach_watch("first session", now);
    }
    clear_slot_marks();
    // Nothing else is live at the first session: the probe runs inside the
    // slot lock here (the driver refresh probes outside it).
    ProbeOutcome outcome = probe();
    if (auto* error = std::get_if<base::Error>(&outcome)) {
        HLOG_WARN(kTarget, "FakerInput probe failed", {"error", error->display()});
        HLOG_INFO(kTarget, "input backend for session: FakerInput probe failed, using SendInput",
                  {"backend", "sendinput"}, {"reason", "probe_error"});
    } else if (auto* connection = std::get_if<std::unique_ptr<FakerInputConnection>>(&outcome)) {
        if (device_) close_fakerinput_device(std::move(device_), *parts_.clock);
        install(std::move(*connection));
        HLOG_INFO(kTarget, "input backend for session: compatible HID driver found and opened",
                  {"backend", "fakerinput"});
    } else {
        HLOG_INFO(kTarget, "input backend for session: FakerInput is not installed", {"backend", "sendinput"},
                  {"reason", "driver_not_installed"});
    }
}

ProbeOutcome InputBackend::probe() {
    if (parts_.find_fakerinput_device) return parts_.find_fakerinput_device(handles_);
    if (parts_.hid && parts_.desktop) return open_fakerinput_device(*parts_.hid, *parts_.desktop, limits_);
    return NoDevice{};
}

void InputBackend::install(DeviceHolder device) {
    HidBackendState& s = device->state;
    SystemInjection* system = system_.get();
    CursorSync* sync = handles_.cursor_sync.get();
    const base::Clock* clock = parts_.clock;
    s.release_held_input = [system] { system->release_held_input(); };
    s.mirror_buttons = [sync, clock](std::uint8_t mask) { sync->note_hid_buttons(mask, std::nullopt, clock->now()); };
    s.layouts = parts_.layouts;
    device_ = std::move(device);
    clear_slot_marks();
}

void InputBackend::refresh_driver() {
    {
        std::lock_guard lock(session_mutex_);
        if (sessions_ == 0) {
            HLOG_DEBUG(kTarget, "driver refresh: no live session; the driver opens on the next session");
            return;
        }
        if (device_) {
            HLOG_DEBUG(kTarget, "driver refresh: device already open");
            return;
        }
    }
    constexpr std::uint32_t attempt = 1;
    ProbeOutcome outcome = probe();
    if (auto* error = std::get_if<base::Error>(&outcome)) {
        HLOG_DEBUG(kTarget, "driver refresh: probe failed", {"attempt", attempt}, {"error", error->display()});
        HLOG_DEBUG(kTarget, "driver refresh: driver not present; staying on SendInput");
        return;
    }
    if (std::holds_alternative<NoDevice>(outcome)) {
        HLOG_DEBUG(kTarget, "driver refresh: driver not present yet", {"attempt", attempt});
        HLOG_DEBUG(kTarget, "driver refresh: driver not present; staying on SendInput");
        return;
    }
    DeviceHolder fresh = std::move(std::get<DeviceHolder>(outcome));
    {
        std::lock_guard lock(session_mutex_);
        if (sessions_ == 0) {
            HLOG_INFO(kTarget, "driver refresh: the last session ended during the probe; not opening");
        } else if (device_) {
            HLOG_DEBUG(kTarget, "driver refresh: another path already opened the device");
        } else {
            system_->release_held_input();
            install(std::move(fresh));
            HLOG_INFO(kTarget, "driver refresh: device opened; live sessions switched to HID", {"attempt", attempt},
                      {"sessions", sessions_});
            return;
        }
    }
    close_fakerinput_device(std::move(fresh), *parts_.clock);
}

void InputBackend::close_device_for_maintenance() {
    std::lock_guard lock(session_mutex_);
    clear_slot_marks();
    DeviceHolder device = std::move(device_);
    if (!device) {
        HLOG_DEBUG(kTarget, "driver maintenance: the device was not open");
        return;
    }
    release_all_and_signal(*device, *parts_.clock);
    close_fakerinput_device(std::move(device), *parts_.clock);
    HLOG_INFO(kTarget, "driver maintenance: device closed; live sessions continue on SendInput", {"sessions", sessions_});
}

void InputBackend::backend_session_end() {
    std::lock_guard lock(session_mutex_);
    const base::Instant now = parts_.clock->now();
    if (sessions_ == 0) {
        HLOG_WARN(kTarget, "end_session with no active input session; ignoring");
        return;
    }
    if (--sessions_ > 0) {
        HLOG_DEBUG(kTarget, "input session ended; device stays open for the remaining sessions",
                   {"sessions", sessions_});
        return;
    }
    handles_.repeat->stop_key_repeat("last session ended", now);
    handles_.cursor_sync->reset_for_session_end(now);
    {
        std::lock_guard guard(guard_mutex_);
        guard_.reset_game_guard("last session ended", now);
    }
    {
        std::lock_guard reach(reach_mutex_);
        reach_.reset_reach_watch("last session ended", now);
    }
    clear_slot_marks();
    if (auto device = std::move(device_)) {
        close_fakerinput_device(std::move(device), *parts_.clock);
        HLOG_INFO(kTarget, "input device closed: the last session ended", {"backend", "fakerinput"});
    } else {
        HLOG_DEBUG(kTarget, "last input session ended", {"backend", "sendinput"});
    }
}

void InputBackend::release_all() {
    {
        std::lock_guard lock(session_mutex_);
        if (device_) release_all_and_signal(*device_, *parts_.clock);
        std::lock_guard guard(guard_mutex_);
        guard_.clear_guard_books();
    }
    system_->release_held_input();
}

base::Result<void> InputBackend::inject(const protocol::InputMessage& event) { return apply_input(event, std::nullopt); }

std::optional<core::cursor_report::CursorPoll> InputBackend::poll_cursor_report() {
    auto r = handles_.cursor_sync->poll_cursor_report(parts_.clock->now());
    if (!r) return std::nullopt;
    return core::cursor_report::CursorPoll{r->unshown, r->shape, r->x, r->y, r->screen_width, r->screen_height,
                                           r->showing};
}

std::optional<core::cursor_report::CursorShapeDescription> InputBackend::capture_cursor_shape(
    const core::cursor_report::CursorPoll& poll) {
    if (!parts_.shapes) return std::nullopt;
    return describe_shape_facts(input::capture_cursor_shape(*parts_.shapes, *parts_.processes, poll.shape, poll.x, poll.y));
}

std::optional<std::pair<std::int32_t, std::int32_t>> InputBackend::landing_point(base::Instant now) {
    if (auto own = handles_.cursor_sync->own_landing(now, GameGuard::kOwnMoveAge)) return own;
    auto cursor = parts_.cursor->cursor();
    if (!cursor) return std::nullopt;
    return std::pair{cursor->x, cursor->y};
}

std::uint32_t InputBackend::count_held_buttons() {
    // Viewer numbering: 0 left, 1 middle, 2 right; the router's mask: left 1, right 2, middle 4.
    std::uint8_t held = 0;
    {
        std::lock_guard lock(handles_.held->mutex);
        for (std::uint8_t b : handles_.held->buttons) {
            if (b == 0) held |= 1;
            if (b == 2) held |= 2;
            if (b == 1) held |= 4;
        }
    }
    held |= handles_.cursor_sync->hid_buttons() & 7;
    return static_cast<std::uint32_t>(std::popcount(held));
}

GuardEnv& InputBackend::guard_env(bool device_open) {
    if (!guard_env_) {
        guard_env_ = std::make_unique<GuardEnv>(GuardEnv{
            *parts_.windows, *parts_.processes, [this] { return landing_point(parts_.clock->now()); },
            [this] { return count_held_buttons(); },
            [this] { return handles_.cursor_sync->foreground_elevation(parts_.clock->now()); }, false});
    }
    guard_env_->device_open = device_open;
    return *guard_env_;
}

void InputBackend::note_reach(PressKind kind, Landing landing, std::optional<std::string_view> foreground,
                              base::Instant now) {
    std::lock_guard lock(reach_mutex_);
    reach_.watch_input_reach(kind, landing, foreground, now);
}

bool InputBackend::classify_key_press(const protocol::InputMessage& event) {
    const auto* k = std::get_if<in::Key>(&event);
    return !(k && k->d == 1 && unmapped_key(*k));
}

base::Result<void> InputBackend::apply_input(const protocol::InputMessage& event,
                                             const std::optional<GameTarget>& target) {
    if (std::holds_alternative<in::ReleaseAll>(event)) {
        release_all();
        return {};
    }
    const base::Instant now = parts_.clock->now();
    if (const auto* k = std::get_if<in::Key>(&event); k && unmapped_key(*k)) {
        bool through = false;
        {
            std::lock_guard lock(gate_mutex_);
            through = gate_.admit(now, "unmapped key");
        }
        if (through) {
            HLOG_DEBUG("halvern_input::key_names",
                       "unmapped key code: neither the driver nor SendInput has it; not injected",
                       {"code", key_name_for_log(k->code, k->src)}, {"src", key_origin_log_text(k->src)},
                       {"down", k->d == 1});
        } else {
            HLOG_TRACE(kTarget, "unmapped key code: not injected");
        }
        return {};
    }

    std::unique_lock slot(session_mutex_);
    FakerInputConnection* device = device_.get();
    const GameShown* shown = target ? std::get_if<GameShown>(&*target) : nullptr;
    LookUpdate look;
    Verdict verdict = Verdict::held_back;
    std::optional<ActivationClick> click;
    {
        std::lock_guard guard(guard_mutex_);
        GuardEnv& env = guard_env(device != nullptr);
        guard_.flush_if_second(now);
        look = guard_.update_game_look(target, env, now);
        guard_.clear_alt_f4_passed();
        if (const auto* m = std::get_if<in::Move>(&event)) guard_.set_pointer_target(m->x, m->y);
        if (const auto* r = std::get_if<in::Rel>(&event); r && r->x && r->y) guard_.set_pointer_target(*r->x, *r->y);
        guard_.clear_activation_click();
        verdict = guard_.guard_game_input(event, look, shown, env, now);
        if (const auto* k = std::get_if<in::Key>(&event)) {
            guard_.key_log().book(k->code, k->d == 1, k->src, verdict != Verdict::held_back, now);
        }
        if (guard_.take_alt_f4_passed()) guard_.key_log().report_recent_keys("Alt+F4 let through to the game", now);
        click = guard_.take_activation_click();
    }
    if (look.released) {
        if (device) release_all_and_signal(*device, *parts_.clock);
        system_->release_held_input();
    }
    if (click) activation_click(*click, device, now);
    if (verdict == Verdict::held_back) return {};
    if (verdict == Verdict::pass_as_game_text) {
        auto text = std::get<in::Text>(event);
        text.game = true;
        return dispatch_guarded(protocol::InputMessage(std::move(text)), target, shown, device, now, slot);
    }
    return dispatch_guarded(event, target, shown, device, now, slot);
}

base::Result<void> InputBackend::dispatch_guarded(const protocol::InputMessage& out,
                                                  const std::optional<GameTarget>& target, const GameShown* shown,
                                                  FakerInputConnection* device, base::Instant now,
                                                  std::unique_lock<std::mutex>& slot) {
    std::optional<PressKind> press;
    std::visit(base::Overload{
                   [&](const in::Text& t) {
                       if (!t.text.empty()) press = PressKind::text;
                   },
                   [&](const in::Key& k) {
                       if (k.d != 1) return;
                       if (const auto vk = classify_key_code(k.code); vk && !held_by_sendinput(*handles_.held, *vk)) {
                           press = PressKind::key;
                       }
                   },
                   [&](const in::Down& d) {
                       if (!button_held_through_sendinput(*handles_.held, d.b)) press = PressKind::button;
                   },
                   [](const auto&) {},
               },
               out);

    InputTarget input_target;
    if (!target) {
        set_coordinate_space(std::nullopt, now);
    } else if (shown) {
        set_coordinate_space(space_of(*shown), now);
        input_target = {InputTarget::Kind::game_window, shown->window};
    } else {
        input_target = {InputTarget::Kind::nowhere, 0};
    }

    if (device) {
        auto result = device_path(*device, out, input_target, now);
        if (press && result) note_reach(*press, Landing::reached, std::nullopt, now);
        return result;
    }
    system_path(out, target, press, now, slot);
    return {};
}

void InputBackend::system_path(const protocol::InputMessage& event, const std::optional<GameTarget>& target,
                               std::optional<PressKind> press, base::Instant now, std::unique_lock<std::mutex>& slot) {
    if (std::holds_alternative<in::Move>(event)) {
        if (!std::exchange(position_said_, true)) {
            HLOG_DEBUG(kTarget, "position (m) path: sendinput, the HID driver is not open (an administrator window "
                                "does not see it)");
        }
    } else if (const auto* w = std::get_if<in::Wheel>(&event)) {
        if (w->game.value_or(false)) {
            if (!std::exchange(game_wheel_said_, true)) {
                HLOG_DEBUG(kTarget, "game-mode wheel via SendInput: the HID driver is not open (games reading the "
                                    "mouse directly may not see it)");
            }
        } else {
            std::string reason;
            std::optional<std::string> foreground;
            if (!target) {
                const auto facts = handles_.cursor_sync->foreground_elevation(now);
                if (facts && facts->elevated.value_or(false) && !facts->agent_elevated.value_or(false)) {
                    reason = "wheel not marked game, the foreground window runs elevated and the agent does not, but "
                             "the driver is not open: SendInput, which Windows drops there (UIPI)";
                    foreground = facts->exe.value_or("-");
                } else {
                    reason = "wheel not marked game, the driver is not open: smooth SendInput";
                }
            } else {
                reason = "wheel not marked game, game-only mode, but the driver is not open: smooth SendInput (a game "
                         "reading the mouse directly may not see it)";
            }
            if (wheel_reason_ != reason) {
                wheel_reason_ = reason;
                HLOG_DEBUG(kTarget, "wheel path", {"path", "sendinput"}, {"reason", reason},
                           {"foreground", foreground.value_or("-")});
            } else {
                HLOG_TRACE(kTarget, "wheel not marked game, without the driver", {"reason", reason});
            }
        }
    } else if (const auto* t = std::get_if<in::Text>(&event); t && t->game.value_or(false)) {
        if (!std::exchange(game_text_said_, true)) {
            HLOG_DEBUG(kTarget, "game text by Unicode: the HID driver is not open (games reading the keyboard directly "
                                "may not see it)");
        }
    }
    slot.unlock();
    if (press) {
        const auto facts = handles_.cursor_sync->foreground_elevation(now);
        Landing landing = Landing::reached;
        if (!facts || !facts->elevated) {
            landing = Landing::unknown;
        } else if (*facts->elevated && !facts->agent_elevated.value_or(false)) {
            landing = Landing::dropped;
        }
        std::optional<std::string_view> name;
        if (facts && facts->exe) name = *facts->exe;
        note_reach(*press, landing, name, now);
    }
    system_->sendinput_apply(event);
}

base::Result<void> InputBackend::device_path(FakerInputConnection& c, const protocol::InputMessage& event,
                                             const InputTarget& target, base::Instant now) {
    std::lock_guard lock(c.backend);
    HidBackendState& s = c.state;
    if (const InputTarget stored = target_of_binding(s); stored != target) {
        HLOG_DEBUG(kTarget, "queued input (game text and what waits behind it) goes to",
                   {"from", input_target_text(stored)}, {"to", input_target_text(target)});
        s.game_binding = binding_of(target);
        s.game_window = target.window;
    }
    const std::uint64_t queue_before = s.queue_changes;
    const std::uint64_t watch_before = s.watch.changes;
    const TypingWorkerParts& parts = typing_parts();
    DeviceRoute route{s, *system_, *handles_.cursor_sync, *parts_.cursor, parts.repeat, parts.press_windows, &parts_.sleep};
    const auto input_waits = [&s] { return std::any_of(s.queue.begin(), s.queue.end(), [](const QueuedInput& q) { return !is_text(q); }); };
    base::Result<void> result;
    bool queued = false;
    const auto queue_rule = [&] {
        if (s.queue.size() > kQueueFlushAbove) {
            flush_queued_input(route, now, "the typing queue is full");
            result = route_device_event(route, event, now);
            return;
        }
        s.queue.push_back(QueuedInput{event, std::nullopt, now});
        ++s.queue_changes;
        queued = true;
        HLOG_TRACE(kTarget, "input waits behind queued input", {"kind", event_kind(event)}, {"queued", s.queue.size()});
    };
    std::visit(base::Overload{
                   [&](const in::Move&) {
                       if (input_waits()) {
                           queue_rule();
                       } else {
                           result = route_device_event(route, event, now);
                       }
                   },
                   [&](const in::Rel& rel) {
                       if (input_waits()) {
                           queue_rule();
                           if (queued && rel.s) handles_.cursor_sync->enqueue_waiting_move(*rel.s, now);
                       } else {
                           result = route_device_event(route, event, now);
                       }
                   },
                   [&](const in::Wheel& w) {
                       if (input_waits()) {
                           queue_rule();
                       } else if (!s.held_wheels.empty() ||
                                  (!s.queue.empty() && s.queue.front().job && s.queue.front().job->holding)) {
                           // The message being typed holds keys, or wheels already wait for it: this one
                           // waits for its modifiers to go up.
                           hold_wheel(s, w);
                           ++s.queue_changes;
                       } else {
                           result = route_device_event(route, event, now);
                       }
                   },
                   [&](const in::Text& t) {
                       if (t.game.value_or(false)) {
                           game_text_path(c, route, t, now);
                       } else if (s.queue.empty()) {
                           result = route_device_event(route, event, now);
                       } else {
                           queue_rule();
                       }
                   },
                   [&](const auto&) {
                       if (s.queue.empty()) {
                           result = route_device_event(route, event, now);
                       } else {
                           queue_rule();
                       }
                   },
               },
               event);
    if (!result) log_rejected_input(limits_, result.error(), now);
    wake_typing_worker(c, parts, queue_before, watch_before);
    return result;
}

void InputBackend::game_text_path(FakerInputConnection& c, DeviceRoute& route, const in::Text& text,
                                  base::Instant now) {
    HidBackendState& s = c.state;
    recover_after_write_failure(s, now);
    std::optional<std::string_view> reason;
    if (s.unusable) {
        reason = "the device is unusable";
    } else {
        switch (refresh_hid_target(s, now).verdict) {
            case HidVerdict::Allowed: break;
            case HidVerdict::Blocked: reason = "HID target blocked"; break;
            case HidVerdict::Unknown: reason = "HID target unknown"; break;
        }
    }
    if (reason) {
        note_text_path(s, *reason);
        system_->sendinput_apply(text);
        return;
    }
    const CleanText clean = clean_game_text(text.text);
    if (clean.chars.empty()) {
        HLOG_TRACE(kTyping, "game text: nothing left to type after normalisation",
                   {"newlines_dropped", clean.newlines_dropped});
        return;
    }
    if (s.queue.size() > kQueueFlushAbove) flush_queued_input(route, now, "the typing queue is full");
    std::size_t waiting = 0;
    for (const QueuedInput& q : s.queue) {
        if (q.job) {
            waiting += q.job->untyped();
        } else if (const auto* t = std::get_if<in::Text>(&q.event)) {
            waiting += utf8_chars(t->text);
        }
    }
    const std::string cleaned = base::utf32_to_utf8_lossy(clean.chars);
    if (clean.chars.size() + waiting > kTypedCharsLimit) {
        HLOG_DEBUG(kTarget, "game text over the typing queue's limit: it goes by Unicode, in its turn",
                   {"chars", clean.chars.size()}, {"queued", waiting}, {"limit", kTypedCharsLimit});
        s.queue.push_back(QueuedInput{in::Text{cleaned, std::nullopt}, std::nullopt, now, nullptr, true});
    } else {
        ++s.account.messages;
        s.account.chars += static_cast<std::uint32_t>(clean.chars.size());
        HLOG_TRACE(kTyping, "game text queued", {"chars", clean.chars.size()},
                   {"newlines_dropped", clean.newlines_dropped}, {"replaced", clean.replaced},
                   {"queued", s.queue.size()});
        s.queue.push_back(QueuedInput{in::Text{cleaned, std::nullopt}, std::nullopt, now,
                                      std::make_unique<TypingJob>(clean.chars, now)});
    }
    ++s.queue_changes;
}

void InputBackend::activation_click(const ActivationClick& click, FakerInputConnection* device, base::Instant now) {
    std::string path = "driver";
    std::optional<std::string> why;
    bool through_sendinput = device == nullptr;
    if (device) {
        why = driver_click(*device, click, now);
        if (why == "the device is unusable") through_sendinput = true;
    }
    if (through_sendinput) {
        path = "sendinput";
        why = sendinput_click(click, now);
    }
    if (!why) {
        HLOG_DEBUG(kTarget, "game input: activation click made", {"button", click.button}, {"px", click.px},
                   {"py", click.py}, {"path", path}, {"game", capture::hwnd_text(click.game)});
    } else {
        HLOG_DEBUG(kTarget, "game input: activation click not made", {"button", click.button}, {"px", click.px},
                   {"py", click.py}, {"path", path}, {"game", capture::hwnd_text(click.game)}, {"why", *why});
    }
}

std::optional<std::string> InputBackend::driver_click(FakerInputConnection& c, const ActivationClick& click,
                                                      base::Instant now) {
    std::lock_guard lock(c.backend);
    HidBackendState& s = c.state;
    const std::uint64_t queue_before = s.queue_changes;
    const std::uint64_t watch_before = s.watch.changes;
    std::optional<std::string> why;
    const auto attempt = [&]() -> std::optional<std::string> {
        if (s.unusable) return "the device is unusable";
        if (!s.queue.empty()) return "input is queued on the device";
        if (s.device.held_buttons != 0) return "a mouse button is held on the device";
        s.target_at.reset();
        if (refresh_hid_target(s, now).verdict != HidVerdict::Allowed) return "the driver may not drive this desktop now";
        if (click.screen_width <= 0 || click.screen_height <= 0) {
            recover_after_write_failure(s, now);
            return "the absolute report failed (primary screen size unavailable)";
        }
        if (auto r = write_absolute_report(s, click.px, click.py, click.screen_width, click.screen_height, now); !r) {
            recover_after_write_failure(s, now);
            return fmt::format("the absolute report failed ({})", r.error().display());
        }
        const base::Instant deadline = parts_.clock->now() + kClickCursorWait;
        while (true) {
            const auto cursor = parts_.cursor->cursor();
            if (cursor && cursor->x == click.px && cursor->y == click.py) break;
            const base::Instant t = parts_.clock->now();
            if (t >= deadline) {
                if (!cursor) return fmt::format("the cursor is unreadable ({})", cursor.error().display());
                return fmt::format("the cursor did not show {},{} within {} ms (it is at {},{})", click.px, click.py, 8,
                                   cursor->x, cursor->y);
            }
            parts_.sleep(std::min<base::Duration>(deadline - t, kClickCursorStep));
        }
        auto pressed = write_button_report(s, click.button, true, now);
        auto released = pressed ? write_button_report(s, click.button, false, now) : base::Result<void>{};
        if (!pressed || !released) {
            const base::Error& e = !pressed ? pressed.error() : released.error();
            const std::uint8_t before = s.device.held_buttons;
            recover_after_write_failure(s, now);
            return fmt::format(
                "a button report failed ({}); the usual recovery ran (buttons held before it: {:#04b}, after: {:#04b}, "
                "device unusable: {})",
                e.display(), before, s.device.held_buttons, s.unusable);
        }
        return std::nullopt;
    };
    why = attempt();
    wake_typing_worker(c, typing_parts(), queue_before, watch_before);
    return why;
}

std::optional<std::string> InputBackend::sendinput_click(const ActivationClick& click, base::Instant now) {
    const WindowProcessFacts facts = window_process_info(*parts_.processes, click.game);
    if (facts.elevated && *facts.elevated && !(facts.agent_elevated && *facts.agent_elevated)) {
        return "the game runs elevated and the agent does not: SendInput would be dropped (UIPI)";
    }
    handles_.cursor_sync->watch_foreground(now);
    handles_.cursor_sync->refresh_pointer_settings(now);
    namespace mf = platform::mouse_flag;
    std::uint32_t down = 0, up = 0;
    switch (click.button) {
        case 0: down = mf::kLeftDown; up = mf::kLeftUp; break;
        case 1: down = mf::kMiddleDown; up = mf::kMiddleUp; break;
        case 2: down = mf::kRightDown; up = mf::kRightUp; break;
        default: return fmt::format("button {} has no SendInput flag", click.button);
    }
    const platform::InputRecord records[3] = {
        platform::MouseRecord{absolute_coordinate(click.px, click.screen_width),
                              absolute_coordinate(click.py, click.screen_height), 0, mf::kMove | mf::kAbsolute},
        platform::MouseRecord{0, 0, 0, down},
        platform::MouseRecord{0, 0, 0, up},
    };
    const platform::SendOutcome out = system_->send_counted(records);
    if (out.inserted == 3) return std::nullopt;
    if (out.inserted == 2) {
        const platform::InputRecord release[1] = {records[2]};
        const bool went_in = system_->send_counted(release).inserted == 1;
        HLOG_WARN("halvern_input",
                  "activation click: SendInput took the press and not its release; the release sent once more",
                  {"went_in", went_in});
        if (went_in) return std::nullopt;
        return "SendInput took the press and not its release, twice: the button stays down until the next release";
    }
    return fmt::format("SendInput took {} of the move, the press and the release: no click", out.inserted);
}

GameFocus InputBackend::game_window_focus(const std::optional<GameTarget>& target) {
    const base::Instant now = parts_.clock->now();
    std::lock_guard slot(session_mutex_);
    LookUpdate look;
    bool covered = false;
    {
        std::lock_guard guard(guard_mutex_);
        GuardEnv& env = guard_env(device_ != nullptr);
        guard_.flush_if_second(now);
        look = guard_.update_game_look(target, env, now);
        covered = guard_.covered();
    }
    if (look.released) {
        if (device_) release_all_and_signal(*device_, *parts_.clock);
        system_->release_held_input();
    }
    switch (look.look.look) {
        case Look::focused: return covered ? GameFocus::unfocused : GameFocus::focused;
        case Look::unfocused: return GameFocus::unfocused;
        case Look::not_shown: return GameFocus::not_shown;
        case Look::desktop: return GameFocus::unknown;
    }
    return GameFocus::unknown;
}

ReachState InputBackend::input_reach_state() {
    const base::Instant now = parts_.clock->now();
    bool open = false;
    {
        std::lock_guard slot(session_mutex_);
        open = device_ != nullptr;
    }
    std::lock_guard lock(reach_mutex_);
    reach_.check_reach_unblocked(now);
    reach_.flush_if_second(now);
    ReachState r;
    r.lost = reach_.totals().lost;
    r.delivered = reach_.totals().delivered;
    r.episodes = reach_.totals().episodes;
    r.driver = open ? core::input_reach::Driver::open : core::input_reach::Driver::missing;
    r.blocked = reach_.blocked_now();
    return r;
}

std::optional<PressWindow> InputBackend::window_under_press(bool at_press_point) {
    if (!at_press_point) {
        const auto front = parts_.windows->foreground_window();
        if (!front) return std::nullopt;
        const std::uint32_t pid = parts_.processes->window_process_id(*front);
        if (pid == 0) return std::nullopt;
        return PressWindow{*front, pid, false};
    }
    const auto point = landing_point(parts_.clock->now());
    if (!point) return std::nullopt;
    const auto at = parts_.windows->window_from_point(point->first, point->second);
    if (!at || at->window == 0) {
        HLOG_TRACE(kTarget,
                   fmt::format("window owner: nothing read under the press: WindowFromPoint({}, {}): no window there",
                               point->first, point->second),
                   {"x", point->first}, {"y", point->second});
        return std::nullopt;
    }
    const platform::WindowId top = at->top_level != 0 ? at->top_level : at->window;
    platform::WindowId window = top;
    std::uint32_t pid = parts_.processes->window_process_id(top);
    if (pid == 0) {
        window = at->window;
        pid = parts_.processes->window_process_id(at->window);
    }
    if (pid == 0) return std::nullopt;
    return PressWindow{window, pid, parts_.windows->no_activate(window)};
}

std::optional<bool> InputBackend::mouse_keys_on() {
    auto on = parts_.windows->mouse_keys_on();
    if (!on) {
        HLOG_DEBUG(kTarget, fmt::format("Mouse Keys not read: {}", on.error().display()));
        return std::nullopt;
    }
    return *on;
}

std::uint64_t InputBackend::sessions() const {
    std::lock_guard lock(session_mutex_);
    return sessions_;
}

bool InputBackend::device_open() const {
    std::lock_guard lock(session_mutex_);
    return device_ != nullptr;
}

void InputBackend::with_device(const std::function<void(FakerInputConnection*)>& fn) {
    std::lock_guard lock(session_mutex_);
    fn(device_.get());
}

void InputBackend::with_guard(const std::function<void(GameGuard&)>& fn) {
    std::lock_guard lock(guard_mutex_);
    fn(guard_);
}

}  // namespace halvern::input
