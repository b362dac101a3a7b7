#include "app/src/owner/hotkeys/thread.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "app/src/ground/toast/toast.hpp"
#include "app/src/owner/commands/owner.hpp"
#include "base/log/log.hpp"

namespace halvern::app::hotkeys {

namespace oh = core::owner_hotkeys;
namespace ph = platform::hotkeys;

namespace {

constexpr auto kCaptureLimit = std::chrono::milliseconds(60'000);

// HRESULT_FROM_WIN32 as a signed number; 0 when there was no error code.
std::int64_t hresult_of(std::uint32_t code) {
    if (code == 0) return 0;
    return static_cast<std::int32_t>(0x80070000u | (code & 0xFFFFu));
}

struct Registration {
    HotkeyAction action;
    std::uint32_t id;
};
constexpr Registration kActions[] = {{HotkeyAction::EndSession, kEndSessionId}, {HotkeyAction::Pause, kPauseId}};

// What the thread keeps for itself.
struct ThreadOwn {
    std::uint32_t timer = 0;
    bool registered[2] = {false, false};
};

void unregister_hotkeys(const Hotkeys& hotkeys, ph::HotkeyQueue& queue, ThreadOwn& own, std::string_view why) {
    for (std::size_t i = 0; i < 2; ++i) {
        if (!own.registered[i]) continue;
        own.registered[i] = false;
        if (auto done = queue.unregister_hotkey(kActions[i].id); !done) {
            HLOG_WARN(kWinTarget, fmt::format("hotkeys: UnregisterHotKey failed: {}", done.error().text),
                      {"action", oh::hotkey_action_name(kActions[i].action)}, {"why", why});
        }
    }
    if (hotkeys.owner) oh::apply_owner_hotkeys(hotkeys.owner->bindings, {});
}

void register_hotkeys(const Hotkeys& hotkeys, ph::HotkeyQueue& queue, ThreadOwn& own, std::string_view why) {
    HotkeyThreadHandle& handle = *hotkeys.thread;
    Binding bindings[2];
    bool capture = false;
    std::optional<base::rt::OneshotSender<bool>> answer;
    {
        std::lock_guard lock(handle.pending_mutex);
        bindings[0] = handle.pending.end_session;
        bindings[1] = handle.pending.pause;
        capture = handle.pending.capture;
        answer = std::move(handle.pending.answer);
        handle.pending.answer.reset();
    }
    unregister_hotkeys(hotkeys, queue, own, why);
    if (capture) {
        if (own.timer == 0) {
            if (auto timer = queue.set_timer(kCaptureLimit)) {
                own.timer = *timer;
            } else {
                HLOG_WARN(kWinTarget,
                          fmt::format("hotkeys: the capture's timer was not set ({}); the hotkeys come back when the "
                                      "capture ends or the window hides",
                                      timer.error().text));
            }
        }
        HLOG_DEBUG(kWinTarget, "hotkeys: lifted for a capture in Settings", {"why", why});
    } else {
        if (own.timer != 0) {
            const std::uint32_t timer = own.timer;
            own.timer = 0;
            if (auto killed = queue.kill_timer(timer); !killed) {
                HLOG_DEBUG(kWinTarget, fmt::format("hotkeys: the capture's timer was not killed: {}", killed.error().text));
            }
        }
        bool in_use[2] = {false, false};
        std::vector<oh::HeldHotkey> wanted;
        for (std::size_t i = 0; i < 2; ++i) {
            const auto name = oh::hotkey_action_name(kActions[i].action);
            if (!bindings[i]) {
                HLOG_DEBUG(kWinTarget, "hotkeys: off; not registered", {"action", name}, {"why", why});
                continue;
            }
            auto vk = virtual_key_for(hotkeys, bindings[i]->code);
            if (!vk) {
                HLOG_WARN(kWinTarget, "hotkeys: the combination's key has no virtual key; not registered",
                          {"action", name});
                in_use[i] = true;
                continue;
            }
            wanted.push_back({kActions[i].action, oh::modifier_bits(*bindings[i]), *vk});
        }
        if (hotkeys.owner) oh::apply_owner_hotkeys(hotkeys.owner->bindings, wanted);
        std::vector<oh::HeldHotkey> registered;
        for (const auto& entry : wanted) {
            const std::size_t i = entry.action == HotkeyAction::EndSession ? 0 : 1;
            const auto name = oh::hotkey_action_name(entry.action);
            auto done = queue.register_hotkey(kActions[i].id, entry.modifiers | ph::kModNoRepeat, entry.virtual_key);
            if (done) {
                own.registered[i] = true;
                registered.push_back(entry);
                HLOG_DEBUG(kWinTarget, "hotkeys: registered", {"action", name}, {"why", why});
            } else {
                in_use[i] = true;
                HLOG_WARN(kWinTarget,
                          fmt::format("hotkeys: Windows refused the combination ({}): another program or Windows holds "
                                      "it; Settings says «Сочетание уже используется»",
                                      done.error().text),
                          {"action", name}, {"why", why}, {"hresult", hresult_of(done.error().code)});
            }
        }
        if (hotkeys.owner) oh::apply_owner_hotkeys(hotkeys.owner->bindings, registered);
        std::lock_guard lock(handle.status_mutex);
        handle.status.end_session_in_use = in_use[0];
        handle.status.pause_in_use = in_use[1];
    }
    if (answer) (void)answer->send(true);
}

void press(HotkeyAction action, const PressOutlets& outlets, i18n::Locale locale) {
    const auto name = oh::hotkey_action_name(action);
    auto control = outlets.agent ? outlets.agent() : nullptr;
    if (!control) {
        HLOG_WARN(kTarget, "hotkey: fired, but the agent is not running", {"action", name});
        return;
    }
    std::int64_t live = 0, connected = 0;
    bool paused = false;
    {
        std::lock_guard lock(control->status->mutex);
        const auto& status = control->status->status;
        live = static_cast<std::int64_t>(status.live_sessions.size());
        for (const auto& row : status.live_sessions) connected += row.receiving ? 1 : 0;
        paused = status.paused;
    }
    HotkeyOutcome outcome;
    if (action == HotkeyAction::EndSession) {
        outcome = connected == 0 ? HotkeyOutcome::NothingToEnd : HotkeyOutcome::EndSessions;
    } else {
        outcome = paused ? HotkeyOutcome::AlreadyPaused : HotkeyOutcome::Pause;
    }
    HLOG_INFO(kTarget, "hotkey pressed", {"action", name}, {"live", live}, {"connected", connected}, {"paused", paused},
              {"outcome", outcome_name(outcome)});
    using core::agent::AgentCommand;
    std::optional<i18n::NativeTextId> toast;
    switch (outcome) {
        case HotkeyOutcome::EndSessions:
            commands::send_owner_command(*control, AgentCommand{AgentCommand::EndSessions{}}, "hotkey");
            break;
        case HotkeyOutcome::NothingToEnd:
            // It still ends sessions that are not connected yet, and pending requests.
            commands::send_owner_command(*control, AgentCommand{AgentCommand::EndSessions{}}, "hotkey");
            toast = i18n::NativeTextId::NotifyNoSessions;
            break;
        case HotkeyOutcome::Pause:
            commands::send_owner_command(*control, AgentCommand{AgentCommand::KillSwitch{}}, "hotkey");
            toast = i18n::NativeTextId::NotifyPaused;
            break;
        case HotkeyOutcome::AlreadyPaused: toast = i18n::NativeTextId::NotifyAlreadyPaused; break;
    }
    if (!toast) return;
    auto text = i18n::native_text(*toast, locale);
    const std::string bold = text.title;
    if (outlets.toast) outlets.toast(std::move(text.title), std::move(text.body));
    HLOG_DEBUG(kTarget, "hotkey toast handed to Windows", {"action", name}, {"bold", bold});
}

}  // namespace

std::string_view outcome_name(HotkeyOutcome outcome) {
    switch (outcome) {
        case HotkeyOutcome::EndSessions: return "EndSessions";
        case HotkeyOutcome::NothingToEnd: return "NothingToEnd";
        case HotkeyOutcome::Pause: return "Pause";
        case HotkeyOutcome::AlreadyPaused: return "AlreadyPaused";
    }
    return "EndSessions";
}

PressOutlets app_outlets(platform::shell::AppHandle& app) {
    PressOutlets out;
    out.agent = [&app] { return app.state<core::agent::AgentControl>(); };
    out.toast = [&app](std::string title, std::optional<std::string> body) {
        (void)toast::show_toast(app, std::move(title), std::move(body));
    };
    return out;
}

QueueOpener x11_queue_opener() {
    return [] { return ph::open_x11_hotkey_queue(); };
}

void hotkey_thread(const Hotkeys& hotkeys, const PressOutlets& outlets, i18n::Locale locale, ph::HotkeyQueue& queue) {
    (void)hotkeys.thread->thread_id.exchange(queue.thread_id());
    ThreadOwn own;
    register_hotkeys(hotkeys, queue, own, "start");
    HLOG_INFO(kWinTarget, "hotkeys: listening (window open, hidden or in the tray)");
    for (;;) {
        const ph::QueueMessage m = queue.get();
        switch (m.kind) {
            case ph::QueueMessage::Kind::Failure:
                HLOG_WARN(kWinTarget,
                          fmt::format("hotkeys: GetMessageW failed ({}); the hotkey thread ends, no hotkeys", m.error));
                unregister_hotkeys(hotkeys, queue, own, "the thread fails");
                return;
            case ph::QueueMessage::Kind::Quit:
                HLOG_DEBUG(kWinTarget, "hotkeys: WM_QUIT; the hotkey thread ends");
                unregister_hotkeys(hotkeys, queue, own, "the thread ends");
                return;
            case ph::QueueMessage::Kind::Timer:
                if (own.timer != 0 && m.id == own.timer) {
                    HLOG_INFO(kWinTarget, "hotkeys: a capture in Settings ran past its limit; the hotkeys are back",
                              {"limit_s", std::int64_t{60}});
                    {
                        std::lock_guard lock(hotkeys.thread->pending_mutex);
                        hotkeys.thread->pending.capture = false;
                    }
                    register_hotkeys(hotkeys, queue, own, "capture limit");
                } else {
                    HLOG_TRACE(kWinTarget, "hotkeys: another thread message", {"message", std::int64_t{0x0113}});
                }
                break;
            case ph::QueueMessage::Kind::Hotkey:
                if (m.id == kEndSessionId) {
                    press(HotkeyAction::EndSession, outlets, locale);
                } else if (m.id == kPauseId) {
                    press(HotkeyAction::Pause, outlets, locale);
                } else {
                    HLOG_DEBUG(kWinTarget, "hotkeys: WM_HOTKEY for no id of ours", {"id", static_cast<std::int64_t>(m.id)});
                }
                break;
            case ph::QueueMessage::Kind::Apply: register_hotkeys(hotkeys, queue, own, "window"); break;
        }
    }
}

void start_hotkey_thread(std::shared_ptr<Hotkeys> hotkeys, PressOutlets outlets, i18n::Locale locale,
                         QueueOpener open, const base::ThreadStarter& starter) {
    auto body = [hotkeys, outlets = std::move(outlets), locale, open = std::move(open)] {
        auto queue = open();
        if (!queue) {
            HLOG_WARN(kTarget, fmt::format("hotkeys: the hotkey thread did not start ({}): no hotkeys this run",
                                           queue.error().display()));
            return;
        }
        hotkey_thread(*hotkeys, outlets, locale, **queue);
    };
    if (auto started = starter("halvern-hotkeys", std::move(body)); !started) {
        HLOG_WARN(kTarget, fmt::format("hotkeys: the hotkey thread did not start ({}): no hotkeys this run",
                                       started.error().display()));
    }
}

}  // namespace halvern::app::hotkeys
