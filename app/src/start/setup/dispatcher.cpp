#include "app/src/start/setup/dispatcher.hpp"

#include "app/src/ground/commands/build_commands.hpp"
#include "app/src/helper/fakerinput_setup/commands.hpp"
#include "app/src/logs/log_route/router.hpp"
#include "app/src/owner/commands/owner.hpp"
#include "app/src/owner/hotkeys/commands.hpp"
#include "app/src/updater/start/commands.hpp"
#include "app/src/window/game_only/picker_command.hpp"
#include "app/src/window/home/autostart.hpp"
#include "app/src/window/home/logging_commands.hpp"
#include "app/src/window/home/settings_commands.hpp"
#include "app/src/window/home/status.hpp"
#include "app/src/window/home/trusted_view.hpp"
#include "app/src/window/trusted/trusted_commands.hpp"
#include "app/src/window/window_fit/ratio_command.hpp"
#include "base/runtime/timers.hpp"

#include <mutex>
#include <set>

#include "base/log/log.hpp"

namespace halvern::app::setup {

std::shared_ptr<const commands::Dispatcher> standard_dispatcher(std::optional<base::rt::Executor> executor,
                                                                base::rt::BlockingPool* blocking,
                                                                std::optional<diagnostics::SendLogsServices> reports,
                                                                const std::function<void(commands::Dispatcher&)>& more) {
    auto d = std::make_shared<commands::Dispatcher>(std::move(executor));
    commands::register_owner_commands(*d);
    commands::register_build_commands(*d);
    home::register_home_commands(*d);
    home::register_trusted_view_command(*d);
    home::register_logging_commands(*d);
    home::register_settings_commands(*d, [] { return log_route::logs_dir(); });
    home::register_autostart_commands(*d);
    updater::register_update_commands(*d);
    game_only::register_game_picker_command(*d);
    fakerinput_setup::register_fakerinput_commands(*d);
    trusted::register_trusted_commands(*d, base::rt::system_timers());
    hotkeys::register_hotkey_commands(*d, blocking);
    window_fit::register_ratio_command(*d, [] { return platform::shell::read_text_scale_percent(); });
    if (reports) diagnostics::register_send_logs(*d, std::move(*reports));
    if (more) more(*d);
    return d;
}

platform::shell::CallHandler call_handler(std::shared_ptr<const commands::Dispatcher> dispatcher) {
    // The first call of each command in the run is noted; the page polls
    // some every second.
    auto seen = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
    return [dispatcher, seen](platform::shell::AppHandle& app, platform::shell::CommandCall& call) {
        bool first = false;
        {
            std::lock_guard lock(seen->first);
            first = seen->second.insert(call.command).second;
        }
        if (first) {
            HLOG_DEBUG("halvern_app_lib::commands", "page command", {"command", call.command}, {"window", call.window},
                       {"states", app.state_count()});
        }
        return dispatcher->dispatch_command(app, call);
    };
}

}  // namespace halvern::app::setup
