#include "app/src/helper/game_helper/frame.hpp"

#include <fmt/format.h>

#include "app/src/ground/commands/dispatcher.hpp"
#include "app/src/ground/commands/inputs.hpp"
#include "app/src/ground/window_state/window_state.hpp"
#include "app/src/helper/game_helper/buttons.hpp"
#include "app/src/helper/game_helper/handle.hpp"
#include "app/src/helper/game_helper/launch_choice.hpp"
#include "app/src/helper/game_helper/switch.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::game_helper {

bool require_main_window(const std::string& label) {
    if (label == "main") return true;
    HLOG_WARN(kTarget, "game helper: a change asked from another window, refused", {"window", label});
    return false;
}

std::optional<std::uintptr_t> main_window_handle(platform::shell::AppHandle* app, const std::string& label) {
    auto* window = app ? app->get_window(label) : nullptr;
    if (!window) {
        HLOG_DEBUG(kTarget, fmt::format("game helper: the main window's handle unknown: {}", "no such window"));
        return std::nullopt;
    }
    auto handle = window->native_handle();
    if (!handle) {
        HLOG_DEBUG(kTarget, fmt::format("game helper: the main window's handle unknown: {}", handle.error().display()));
        return std::nullopt;
    }
    return static_cast<std::uintptr_t>(*handle);
}

namespace {

using commands::Answer;
using commands::CallInputs;

Answer view_answer(const std::expected<GameOnlyView, std::string>& view) {
    if (!view) return std::unexpected(view.error());
    return game_only_view_json(*view);
}

void register_button(commands::Dispatcher& d, base::rt::BlockingPool& pool, std::string_view name, HelperAsk ask) {
    d.async(name, [p = &pool, ask](CallInputs in) -> base::rt::Awaitable<Answer> {
        auto control = in.state<core::agent::AgentControl>("control");
        if (!control) co_return Answer(std::unexpected(control.error()));
        auto helper = in.state<GameHelperHandle>("helper");
        if (!helper) co_return Answer(std::unexpected(helper.error()));
        if (!require_main_window(in.caller())) co_return Answer(std::unexpected(std::string("failed")));
        auto owner = main_window_handle(in.app(), in.caller());
        auto job = [handle = *helper, owner, ask] { return press_helper_button(owner, *handle, ask); };
        auto done = co_await base::rt::spawn_blocking(*p, std::string(helper_ask_text(ask)), std::move(job));
        if (!done) {
            HLOG_WARN(kTarget, fmt::format("game helper: {} did not finish: {}", helper_ask_text(ask), done.error().display()));
            co_return Answer(std::unexpected(std::string("failed")));
        }
        co_return view_answer(*done);
    });
}

}  // namespace

void register_game_helper_commands(commands::Dispatcher& d, base::rt::BlockingPool& pool, FileDialogOpener dialogs) {
    register_button(d, pool, "update_game_helper", HelperAsk::Update);
    register_button(d, pool, "apply_found_launch", HelperAsk::ApplyFound);
    d.async("choose_game_launch", [p = &pool, dialogs](CallInputs in) -> base::rt::Awaitable<Answer> {
        auto control = in.state<core::agent::AgentControl>("control");
        if (!control) co_return Answer(std::unexpected(control.error()));
        auto helper = in.state<GameHelperHandle>("helper");
        if (!helper) co_return Answer(std::unexpected(helper.error()));
        auto locale = in.state<desktop::LocaleState>("locale");
        if (!locale) co_return Answer(std::unexpected(locale.error()));
        if (!require_main_window(in.caller())) co_return Answer(std::unexpected(std::string("failed")));
        auto owner = main_window_handle(in.app(), in.caller());
        auto dialog = dialogs(*in.app());
        auto job = [handle = *helper, owner, language = (*locale)->locale, dialog] {
            return choose_launch_exe(owner, *handle, language, *dialog);
        };
        auto done = co_await base::rt::spawn_blocking(*p, "the launch exe's choice", std::move(job));
        if (!done) {
            HLOG_WARN(kTarget, fmt::format("game helper: the choice of file did not finish: {}", done.error().display()));
            co_return Answer(std::unexpected(std::string("failed")));
        }
        co_return view_answer(*done);
    });
    d.async("set_game_helper", [p = &pool](CallInputs in) -> base::rt::Awaitable<Answer> {
        auto enabled = in.flag("enabled");
        if (!enabled) co_return Answer(std::unexpected(enabled.error()));
        auto helper = in.state<GameHelperHandle>("helper");
        if (!helper) co_return Answer(std::unexpected(helper.error()));
        if (!require_main_window(in.caller())) co_return Answer(std::unexpected(std::string("failed")));
        auto owner = main_window_handle(in.app(), in.caller());
        auto job = [handle = *helper, on = *enabled, owner] { return switch_game_helper(*handle, on, owner); };
        auto done = co_await base::rt::spawn_blocking(*p, "the game helper's switch", std::move(job));
        if (!done) {
            HLOG_WARN(kTarget, fmt::format("game helper: the switch did not finish: {}", done.error().display()));
            co_return Answer(std::unexpected(std::string("failed")));
        }
        co_return Answer(std::move(*done));
    });
}

}  // namespace halvern::app::game_helper
