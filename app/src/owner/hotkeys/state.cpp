#include "app/src/owner/hotkeys/state.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "platform/hotkeys.hpp"

namespace halvern::app::hotkeys {

namespace oh = core::owner_hotkeys;

namespace {

constexpr auto kAnswerWait = std::chrono::milliseconds(500);

Binding first_binding(const core::config::HotkeySetting& entry, HotkeyAction action) {
    using State = core::config::HotkeySetting::State;
    if (entry.state == State::Off) return std::nullopt;
    if (entry.state == State::Absent) return oh::default_hotkey(action);
    if (auto combo = oh::parse_combo(entry.combination)) return combo;
    return oh::default_hotkey(action);
}

}  // namespace

std::shared_ptr<Hotkeys> build_hotkeys(std::shared_ptr<core::input_session::OwnerHotkeys> owner,
                                       const core::config::HotkeysConfig& stored) {
    using State = core::config::HotkeySetting::State;
    const std::pair<HotkeyAction, const core::config::HotkeySetting*> entries[] = {
        {HotkeyAction::EndSession, &stored.end_session}, {HotkeyAction::Pause, &stored.pause}};
    for (const auto& [action, entry] : entries) {
        if (entry->state == State::Set && !oh::parse_combo(entry->combination)) {
            HLOG_WARN(kTarget,
                      "hotkeys: config.json has a combination this build cannot read; the default is used until the "
                      "owner sets one",
                      {"action", oh::hotkey_action_name(action)});
        }
    }
    auto hotkeys = std::make_shared<Hotkeys>();
    hotkeys->owner = std::move(owner);
    hotkeys->thread = std::make_shared<HotkeyThreadHandle>();
    hotkeys->thread->pending.end_session = first_binding(stored.end_session, HotkeyAction::EndSession);
    hotkeys->thread->pending.pause = first_binding(stored.pause, HotkeyAction::Pause);
    return hotkeys;
}

std::optional<std::uint16_t> virtual_key_for(const Hotkeys& hotkeys, std::string_view code) {
    if (!hotkeys.owner || !hotkeys.owner->key_lookup) return std::nullopt;
    return hotkeys.owner->key_lookup->virtual_key_of_code(code);
}

void apply_hotkeys(HotkeyThreadHandle& handle, std::optional<BindingPair> bindings, Capture capture,
                   std::string_view why, bool wait) {
    auto [tx, rx] = base::rt::oneshot<bool>();
    std::optional<base::rt::OneshotSender<bool>> older;
    {
        std::lock_guard lock(handle.pending_mutex);
        if (bindings) {
            handle.pending.end_session = std::move(bindings->end_session);
            handle.pending.pause = std::move(bindings->pause);
        }
        if (capture != Capture::Unchanged) handle.pending.capture = capture == Capture::On;
        older = std::move(handle.pending.answer);
        handle.pending.answer.reset();
        if (wait) handle.pending.answer.emplace(std::move(tx));
    }
    older.reset();  // an older waiter stops waiting now
    const std::uint32_t thread = handle.thread_id.load();
    if (thread == 0) {
        HLOG_DEBUG(kTarget, "hotkeys: the thread has not started; it applies this as it starts", {"why", why});
        return;
    }
    if (auto posted = platform::hotkeys::post_to_thread(thread, platform::hotkeys::PostKind::Apply); !posted) {
        HLOG_WARN(kTarget, fmt::format("hotkeys: the change was not handed to the hotkey thread: {}", posted.error().text),
                  {"why", why});
        return;
    }
    if (!wait) return;
    auto answer = rx.blocking_recv_for(kAnswerWait);
    if (answer) {
        HLOG_DEBUG(kTarget, "hotkeys: applied by the hotkey thread", {"why", why});
        return;
    }
    const char* reason = answer.error() == base::rt::RecvError::timed_out ? "timed out" : "closed";
    HLOG_WARN(kTarget,
              fmt::format("hotkeys: the hotkey thread did not confirm the change ({}); the answer says the last known "
                          "registration",
                          reason),
              {"why", why}, {"wait_ms", static_cast<std::int64_t>(kAnswerWait.count())});
}

void end_capture_on_hide(Hotkeys& hotkeys) {
    if (!hotkeys.thread) return;
    bool capturing = false;
    {
        std::lock_guard lock(hotkeys.thread->pending_mutex);
        capturing = hotkeys.thread->pending.capture;
    }
    if (!capturing) return;
    HLOG_DEBUG(kTarget, "hotkeys: capture ended by itself: the window was hidden");
    apply_hotkeys(*hotkeys.thread, std::nullopt, Capture::Off, "window hidden during a capture", false);
}

}  // namespace halvern::app::hotkeys
