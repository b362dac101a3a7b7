#include "input/lib/backend.hpp"

#include "base/log/log.hpp"
#include "input/fakerinput/button_watch.hpp"

namespace halvern::input {
namespace {

constexpr const char* kTarget = "halvern_input::fakerinput";

}  // namespace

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
    if (!parts_.repeat_settings) parts_.repeat_settings = [] { return repeat_settings_from({1, 31, {}, {}}); };
    // The repeat's press goes through the system injection made next; the
    // backend lives as long as the process.
    handles_.repeat = std::make_shared<KeyRepeat>(
        [this](std::uint16_t vk, bool ext) { return system_ && system_->press_if_held(vk, ext); },
        parts_.repeat_settings, *parts_.clock, parts_.repeat_thread);
    system_ = std::make_unique<SystemInjection>(*parts_.system, *parts_.clock, handles_.held, handles_.carry,
                                                handles_.repeat, handles_.cursor_sync.get());
}

InputBackend::~InputBackend() {
    std::unique_ptr<FakerInputConnection> device;
    {
        std::lock_guard lock(session_mutex_);
        device = std::move(device_);
    }
    close_fakerinput_device(std::move(device), *parts_.clock);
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
    handles_.cursor_sync->refresh_pointer_settings(now);
    (void)handles_.cursor_sync->watch_foreground_forced(now);
    if (parts_.reset_game_guard) parts_.reset_game_guard("first session", now);
    if (parts_.reset_input_reach_watch) parts_.reset_input_reach_watch("first session", now);
    notice_marks_ = {};
    no_driver_wheel_reason_.reset();
    ProbeOutcome outcome = parts_.find_fakerinput_device ? parts_.find_fakerinput_device(handles_) : NoDevice{};
    if (auto* error = std::get_if<base::Error>(&outcome)) {
        HLOG_WARN(kTarget, "FakerInput probe failed", {"error", error->display()});
        HLOG_INFO(kTarget, "input backend for session: FakerInput probe failed, using SendInput",
                  {"backend", "sendinput"}, {"reason", "probe_error"});
    } else if (auto* connection = std::get_if<std::unique_ptr<FakerInputConnection>>(&outcome)) {
        if (device_) close_fakerinput_device(std::move(device_), *parts_.clock);
        device_ = std::move(*connection);
        HLOG_INFO(kTarget, "input backend for session: compatible HID driver found and opened",
                  {"backend", "fakerinput"});
    } else {
        HLOG_INFO(kTarget, "input backend for session: FakerInput is not installed", {"backend", "sendinput"},
                  {"reason", "driver_not_installed"});
    }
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
    if (parts_.reset_game_guard) parts_.reset_game_guard("last session ended", now);
    if (parts_.reset_input_reach_watch) parts_.reset_input_reach_watch("last session ended", now);
    notice_marks_ = {};
    no_driver_wheel_reason_.reset();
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
        if (parts_.forget_guard_held) parts_.forget_guard_held();
    }
    system_->release_held_input();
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

}  // namespace halvern::input
