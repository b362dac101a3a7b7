#include "app/src/owner/hotkeys/commands.hpp"

#include <fmt/format.h>

#include "app/src/owner/hotkeys/view.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "core/state/config/settings_writer.hpp"

namespace halvern::app::hotkeys {

namespace oh = core::owner_hotkeys;
using commands::Answer;
using commands::CallInputs;

namespace {

std::optional<HotkeyAction> action_named(std::string_view text) {
    if (text == "end_session") return HotkeyAction::EndSession;
    if (text == "pause") return HotkeyAction::Pause;
    return std::nullopt;
}

core::config::HotkeySetting& entry_of(core::config::HotkeysConfig& config, HotkeyAction action) {
    return action == HotkeyAction::EndSession ? config.end_session : config.pause;
}

core::config::HotkeysConfig copy_entries(core::agent::SharedSettings& settings) {
    std::lock_guard lock(settings.mutex);
    return settings.settings.config.hotkeys;
}

// The refusal of a combination, if any; runs under the settings lock.
std::optional<std::string_view> refusal_of(const Hotkeys& hotkeys, const core::config::HotkeysConfig& entries,
                                           HotkeyAction action, const KeyCombo& combo) {
    if (auto check = oh::check_combo(combo); check != oh::HotkeyCheck::Valid) return oh::hotkey_check_code(check);
    auto vk = virtual_key_for(hotkeys, combo.code);
    if (!vk) return "unknown_key";
    const HotkeyAction other = action == HotkeyAction::EndSession ? HotkeyAction::Pause : HotkeyAction::EndSession;
    if (auto theirs = oh::hotkey_binding(entries, other)) {
        // One virtual key under the layout of the moment, whatever the codes say.
        auto their_vk = virtual_key_for(hotkeys, theirs->code);
        if (their_vk && *their_vk == *vk && oh::modifier_bits(*theirs) == oh::modifier_bits(combo)) return "duplicate";
    }
    return std::nullopt;
}

struct Looked {
    std::shared_ptr<core::agent::AgentControl> control;
    std::shared_ptr<Hotkeys> hotkeys;
};
std::optional<Looked> look_up(platform::shell::AppHandle& app, std::string_view what) {
    Looked found{app.state<core::agent::AgentControl>(), app.state<Hotkeys>()};
    if (!found.control || !found.hotkeys || !found.hotkeys->thread) {
        HLOG_WARN(kTarget, "hotkeys: a command before the agent is managed; refused", {"what", what});
        return std::nullopt;
    }
    return found;
}

using Body = std::function<std::expected<std::string, std::string>()>;

// Runs `body` on the pool; a body that ended without a result is "failed".
base::rt::Awaitable<Answer> on_pool(base::rt::BlockingPool* pool, std::string what, Body body) {
    if (!pool) co_return Answer(std::unexpected(std::string("failed")));
    auto job = base::rt::spawn_blocking(*pool, "hotkeys " + what, std::move(body));
    auto done = co_await std::move(job);
    if (!done) {
        HLOG_WARN(kTarget, fmt::format("hotkeys: the command did not finish: {}", done.error().display()),
                  {"what", what});
        co_return Answer(std::unexpected(std::string("failed")));
    }
    co_return Answer(std::move(*done));
}

}  // namespace

std::expected<std::string, std::string> change_hotkey(core::agent::SharedSettings& settings, Hotkeys& hotkeys,
                                                      HotkeyAction action, std::optional<KeyCombo> combo,
                                                      std::string_view why) {
    const auto name = oh::hotkey_action_name(action);
    BindingPair pair;
    {
        std::lock_guard lock(settings.mutex);
        auto& config = settings.settings.config;
        if (combo) {
            if (auto refusal = refusal_of(hotkeys, config.hotkeys, action, *combo)) {
                HLOG_DEBUG(kTarget, "hotkeys: combination refused; the binding stays as it was", {"action", name},
                           {"why", why}, {"refusal", *refusal});
                return std::unexpected(std::string(*refusal));
            }
        }
        auto& entry = entry_of(config.hotkeys, action);
        if (why == "reset") {
            entry = {};
        } else if (!combo) {
            entry = core::config::HotkeySetting::off();
        } else if (*combo == oh::default_hotkey(action)) {
            entry = {};
        } else {
            entry = core::config::HotkeySetting::set(oh::combo_text(*combo));
        }
        const bool off = !oh::hotkey_binding(config.hotkeys, action).has_value();
        const bool is_default = oh::is_default_hotkey(config.hotkeys, action);
        if (settings.settings.path) {
            if (auto written = core::config::write_config(config, *settings.settings.path); !written) {
                HLOG_WARN(kTarget,
                          fmt::format("hotkeys: the change holds for this run but was not saved to config.json: {}",
                                      written.error().display()),
                          {"action", name});
            }
        }
        HLOG_INFO(kTarget, "hotkeys: the owner changed a combination", {"action", name}, {"why", why}, {"off", off},
                  {"default", is_default});
        pair.end_session = oh::hotkey_binding(config.hotkeys, HotkeyAction::EndSession);
        pair.pause = oh::hotkey_binding(config.hotkeys, HotkeyAction::Pause);
    }
    apply_hotkeys(*hotkeys.thread, std::move(pair), Capture::Unchanged, why, true);
    return hotkey_view(hotkeys, copy_entries(settings));
}

std::expected<std::string, std::string> set_hotkey_capture(platform::shell::AppHandle& app, bool active) {
    auto found = look_up(app, "capture");
    if (!found) return std::unexpected(std::string("not_ready"));
    HLOG_DEBUG(kTarget,
               fmt::format("hotkeys: capture {} in Settings",
                           active ? "begins: registrations lifted" : "ends: registrations back"),
               {"active", active}, {"limit_s", std::int64_t{60}});
    apply_hotkeys(*found->hotkeys->thread, std::nullopt, active ? Capture::On : Capture::Off, "capture", true);
    return hotkey_view(*found->hotkeys, copy_entries(*found->control->settings));
}

std::expected<std::string, std::string> get_hotkeys_body(platform::shell::AppHandle& app) {
    auto found = look_up(app, "get");
    if (!found) return std::unexpected(std::string("not_ready"));
    const auto entries = copy_entries(*found->control->settings);
    HotkeyThreadHandle& thread = *found->hotkeys->thread;
    HotkeyThreadHandle::Status status;
    {
        std::lock_guard lock(thread.status_mutex);
        status = thread.status;
    }
    bool capture = false;
    {
        std::lock_guard lock(thread.pending_mutex);
        capture = thread.pending.capture;
    }
    using State = core::config::HotkeySetting::State;
    const bool retry = ((status.end_session_in_use && entries.end_session.state != State::Off) ||
                        (status.pause_in_use && entries.pause.state != State::Off)) &&
                       !capture;
    if (retry) apply_hotkeys(thread, std::nullopt, Capture::Unchanged, "retry in use", true);
    return hotkey_view(*found->hotkeys, entries);
}

static base::rt::Awaitable<Answer> change_command(base::rt::BlockingPool* pool, CallInputs in, bool reset) {
    auto action_text = in.text("action");
    if (!action_text) co_return Answer(std::unexpected(action_text.error()));
    std::optional<commands::Combo> combo;
    if (!reset) {
        auto got = in.opt_combo("combo");
        if (!got) co_return Answer(std::unexpected(got.error()));
        combo = std::move(*got);
    }
    auto action = action_named(*action_text);
    if (!action) {
        HLOG_DEBUG(kTarget, "hotkeys: a command for an action this build does not have; refused");
        co_return Answer(std::unexpected(std::string("unknown_action")));
    }
    std::optional<KeyCombo> wanted;
    std::string why;
    if (reset) {
        wanted = oh::default_hotkey(*action);
        why = "reset";
    } else if (combo) {
        wanted = KeyCombo{combo->code, combo->ctrl, combo->alt, combo->shift, combo->win};
        why = "set";
    } else {
        why = "clear";
    }
    platform::shell::AppHandle* app = in.app();
    // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
    Body body = [app, a = *action, wanted, why]() -> std::expected<std::string, std::string> {
        auto found = app ? look_up(*app, why) : std::nullopt;
        if (!found) return std::unexpected(std::string("not_ready"));
        return change_hotkey(*found->control->settings, *found->hotkeys, a, wanted, why);
    };
    auto task = on_pool(pool, why, std::move(body));
    co_return co_await std::move(task);
}

void register_hotkey_commands(commands::Dispatcher& d, base::rt::BlockingPool* pool) {
    d.async("get_hotkeys", [pool](CallInputs in) -> base::rt::Awaitable<Answer> {
        platform::shell::AppHandle* app = in.app();
        Body body = [app]() -> std::expected<std::string, std::string> {
            if (!app) return std::unexpected(std::string("not_ready"));
            return get_hotkeys_body(*app);
        };
        auto task = on_pool(pool, "get", std::move(body));
        co_return co_await std::move(task);
    });
    d.async("hotkey_capture", [pool](CallInputs in) -> base::rt::Awaitable<Answer> {
        auto active = in.flag("active");
        if (!active) co_return Answer(std::unexpected(active.error()));
        platform::shell::AppHandle* app = in.app();
        Body body = [app, on = *active]() -> std::expected<std::string, std::string> {
            if (!app) return std::unexpected(std::string("not_ready"));
            return set_hotkey_capture(*app, on);
        };
        auto task = on_pool(pool, "capture", std::move(body));
        co_return co_await std::move(task);
    });
    d.async("set_hotkey", [pool](CallInputs in) { return change_command(pool, std::move(in), false); });
    d.async("reset_hotkey", [pool](CallInputs in) { return change_command(pool, std::move(in), true); });
}

}  // namespace halvern::app::hotkeys
