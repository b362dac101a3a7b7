#include "app/src/game_helper/frame.hpp"

#include <fmt/format.h>

#include "app/src/commands/dispatcher.hpp"
#include "app/src/commands/inputs.hpp"
#include "app/src/game_helper/handle.hpp"
#include "app/src/game_helper/switch.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking_pool.hpp"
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

void register_game_helper_commands(commands::Dispatcher& d, base::rt::BlockingPool& pool) {
    using commands::Answer;
    using commands::CallInputs;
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
