#include "app/src/window/game_only/settings/commands.hpp"

#include <fmt/format.h>

#include "app/src/ground/commands/dispatcher.hpp"
#include "app/src/window/game_only/settings/game_choice.hpp"
#include "app/src/window/game_only/settings/settings_view.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::game_only {

using commands::Answer;
using commands::CallInputs;
using core::agent::AgentControl;

void register_game_only_commands(commands::Dispatcher& d, base::rt::BlockingPool& pool) {
    d.plain("set_game_only", [](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<AgentControl>("control"));
        HLV_TRY(helper, in.state<GameHelperHandle>("helper"));
        HLV_TRY(enabled, in.flag("enabled"));
        HLV_TRY(from, in.opt_text("from"));
        return game_helper::game_only_view_json(set_game_only(*control->game_access, *helper, enabled, from));
    });
    d.plain("set_game_window", [](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<AgentControl>("control"));
        HLV_TRY(helper, in.state<GameHelperHandle>("helper"));
        HLV_TRY(exe_path, in.text("exePath"));
        HLV_TRY(window_class, in.text("windowClass"));
        HLV_TRY(enable, in.opt_flag("enable"));
        HLV_TRY(from, in.opt_text("from"));
        auto view = apply_game_choice(*control->game_access, *helper, exe_path, window_class, enable, from);
        if (!view) return std::unexpected(view.error());
        return game_helper::game_only_view_json(*view);
    });
    d.plain("set_game_only_for_guests", [](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<AgentControl>("control"));
        HLV_TRY(helper, in.state<GameHelperHandle>("helper"));
        HLV_TRY(enabled, in.flag("enabled"));
        return game_helper::game_only_view_json(set_game_only_for_guests(*control->game_access, *helper, enabled));
    });
    d.async("get_game_only", [p = &pool](CallInputs in) -> base::rt::Awaitable<Answer> {
        auto control = in.state<AgentControl>("control");
        if (!control) co_return Answer(std::unexpected(control.error()));
        auto helper = in.state<GameHelperHandle>("helper");
        if (!helper) co_return Answer(std::unexpected(helper.error()));
        auto job = [handle = *helper] { return load_game_only_view(*handle); };
        auto done = co_await base::rt::spawn_blocking(*p, "the game-only view", std::move(job));
        if (!done) {
            auto error = done.error().display();
            HLOG_WARN(kSystemTarget, fmt::format("game-only state not read: {}", error));
            co_return Answer(std::unexpected(error));
        }
        co_return Answer(game_helper::game_only_view_json(*done));
    });
}

}  // namespace halvern::app::game_only
