#pragma once
// A headless application holding the managed states the commands look up,
// the orchestrator's handle from a real `new_agent` (its command channel
// read by the test), and calls whose answers are kept.

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/ground/access_cache/access_cache.hpp"
#include "app/src/ground/capture_guard/capture_guard.hpp"
#include "app/src/ground/commands/build_commands.hpp"
#include "app/src/ground/commands/dispatcher.hpp"
#include "app/src/ground/window_state/window_state.hpp"
#include "app/src/owner/commands/owner.hpp"
#include "app/src/owner/pair_prompt/prompt.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/build_info.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::commands {

// A dispatcher with the owner and build commands.
inline std::shared_ptr<const Dispatcher> owner_and_build_commands() {
    auto d = std::make_shared<Dispatcher>();
    register_owner_commands(*d);
    register_build_commands(*d);
    return d;
}

}  // namespace halvern::app::commands

namespace halvern::app::commands::testing {

// The answers one call got, in order (exactly one is expected).
struct Answers {
    std::vector<std::string> got;
};

inline platform::shell::CommandCall make_call(std::string command, std::string args, std::shared_ptr<Answers> into,
                                              std::string window = "main") {
    platform::shell::CommandCall call;
    call.command = std::move(command);
    call.args = std::move(args);
    call.window = std::move(window);
    call.reply = platform::shell::CommandReply([into](std::string a) { into->got.push_back(std::move(a)); });
    return call;
}

struct States {
    std::optional<core::agent::NewAgent> agent;
    std::shared_ptr<core::agent::AgentControl> control;
    std::shared_ptr<capture_guard::CaptureGuard> capture = std::make_shared<capture_guard::CaptureGuard>();
    std::shared_ptr<pair_prompt::PairPrompt> prompt;
    std::optional<pair_prompt::WakeReceiver> prompt_rx;
    std::shared_ptr<core::build_info::BuildInfo> build = std::make_shared<core::build_info::BuildInfo>();
    base::ManualClock clock;

    States() {
        agent.emplace(core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{}));
        control = std::make_shared<core::agent::AgentControl>(agent->control);
        capture->clock = &clock;
        capture->read_windows_build = []() -> std::expected<std::uint32_t, std::string> {
            return std::unexpected(std::string("not Windows"));
        };
        auto [tx, rx] = base::rt::unbounded_channel<std::string_view>();
        prompt = std::make_shared<pair_prompt::PairPrompt>(std::move(tx));
        prompt_rx.emplace(std::move(rx));
    }

    // The reasons the prompt thread was woken with, oldest first.
    std::vector<std::string> wakes() {
        std::vector<std::string> out;
        while (auto why = prompt_rx->try_recv()) out.emplace_back(*why);
        return out;
    }

    // The commands the orchestrator would take, in order.
    std::vector<core::agent::AgentCommand> taken() {
        std::vector<core::agent::AgentCommand> out;
        while (auto c = agent->agent.commands.try_recv()) out.push_back(std::move(*c));
        return out;
    }
};

// A headless shell with `states` registered (only those set); with
// `windows`, its "main" and "pair-request" windows made at once.
inline platform::shell::App headless_app(States& s, bool with_control = true, bool windows = false) {
    ::setenv("HALVERN_SHELL", "headless", 1);
    platform::shell::Builder builder;
    if (with_control) builder.manage(s.control);
    builder.manage(s.capture);
    builder.manage(s.prompt);
    builder.manage(s.build);
    platform::shell::Context context;
    if (windows) {
        for (const char* label : {"main", "pair-request"}) {
            platform::shell::WindowConfig w;
            w.label = label;
            context.windows.push_back(w);
        }
    }
    auto app = builder.build(std::move(context));
    if (!app) throw std::runtime_error(app.error().display());
    if (windows) app->open_for_tests();
    return std::move(*app);
}

}  // namespace halvern::app::commands::testing
